// A worker thread that runs one stored work function with one argument each time it is
// started. The adapters run record searches, download monitoring and watchdogs on it.
#pragma once

#include <QMutex>
#include <QThread>

class CMyThread : public QThread {
  Q_OBJECT

 public:
  using WorkFunction = int (*)(void* argument);

  explicit CMyThread(QObject* parent = nullptr);
  // Waits for a busy work function to return: the object must outlive its run.
  ~CMyThread() override;

  // Stores the work; does not start the thread.
  void setWork(WorkFunction function, void* argument);

 protected:
  void run() override;

 private:
  QMutex m_workMutex;  // guards m_work and m_argument (set by the owner, read by run)
  WorkFunction m_work = nullptr;
  void* m_argument = nullptr;
};
