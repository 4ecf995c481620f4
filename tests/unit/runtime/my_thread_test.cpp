// CMyThread: one run of the stored work per start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "CMyThread.h"

namespace {

struct Work {
  std::atomic<bool> started{false};
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> release{true};
  std::thread::id thread;
  std::atomic<pid_t> tid{0};  // the kernel's id of the thread that ran it
};

int countRun(void* argument) {
  auto* work = static_cast<Work*>(argument);
  work->thread = std::this_thread::get_id();
  work->tid.store(::gettid());
  work->started.store(true);
  while (!work->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  work->runs.fetch_add(1);
  work->finished.store(true);
  return 0;
}

TEST(MyThread, RunsTheWorkOncePerStartOnItsOwnThread) {
  Work work;
  CMyThread thread;
  thread.setWork(&countRun, &work);
  EXPECT_EQ(work.runs.load(), 0) << "setWork must not start the thread";
  for (int i = 1; i <= 3; ++i) {
    thread.start(QThread::InheritPriority);
    ASSERT_TRUE(thread.wait(5000));
    EXPECT_EQ(work.runs.load(), i);
  }
  EXPECT_NE(work.thread, std::this_thread::get_id());
}

TEST(MyThread, StartWhileRunningDoesNothing) {
  Work work;
  work.release = false;
  CMyThread thread;
  thread.setWork(&countRun, &work);
  thread.start();
  thread.start();
  EXPECT_TRUE(thread.isRunning());
  work.release = true;
  ASSERT_TRUE(thread.wait(5000));
  EXPECT_EQ(work.runs.load(), 1);
}

TEST(MyThread, WithoutWorkRunReturnsAtOnce) {
  CMyThread thread;
  thread.start();
  EXPECT_TRUE(thread.wait(5000));
}

// Idle: its work has returned. Destroying it leaves no thread behind in the process.
TEST(MyThread, DestroyedIdleEndsCleanly) {
  Work work;
  auto thread = std::make_unique<CMyThread>();
  thread->setWork(&countRun, &work);
  thread->start();
  for (int i = 0; i < 5000 && !work.finished.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(work.finished.load());
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(work.tid.load());
  thread.reset();
  // Qt's threads are detached: the kernel's task goes a moment after the join.
  for (int i = 0; i < 5000 && std::filesystem::exists(task); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(std::filesystem::exists(task)) << "the thread is still alive";
  EXPECT_EQ(work.runs.load(), 1);
}

TEST(MyThread, DestroyWhileBusyWaitsForTheWork) {
  Work work;
  work.release = false;
  auto thread = std::make_unique<CMyThread>();
  thread->setWork(&countRun, &work);
  thread->start();
  while (!work.started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    work.release = true;
  });
  thread.reset();  // must not free the object under its running work
  EXPECT_TRUE(work.finished.load());
  releaser.join();
}

TEST(MyThread, MetaObjectName) {
  CMyThread thread;
  EXPECT_STREQ(thread.metaObject()->className(), "CMyThread");
  EXPECT_EQ(thread.qt_metacast("CMyThread"), static_cast<void*>(&thread));
  EXPECT_NE(thread.qt_metacast("QThread"), nullptr);
}

}  // namespace
