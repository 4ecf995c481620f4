/*
 * Passes a function and its argument to the thread under one mutex; run copies both, then makes
 * the call without the lock.
 */
#include "CMyThread.h"

#include <QMutexLocker>

CMyThread::CMyThread(QObject* parent) : QThread(parent) {}

CMyThread::~CMyThread() {
  {
    QMutexLocker lock(&m_workMutex);
    // A started run that has not copied the work yet then does nothing.
    m_work = nullptr;
  }
  if (isRunning()) {
    exit(0);
    wait();
  }
}

void CMyThread::setWork(WorkFunction function, void* argument) {
  QMutexLocker lock(&m_workMutex);
  m_work = function;
  m_argument = argument;
}

void CMyThread::run() {
  WorkFunction work;
  void* argument;
  {
    QMutexLocker lock(&m_workMutex);
    work = m_work;
    argument = m_argument;
  }
  if (work) work(argument);
}
