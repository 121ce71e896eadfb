#include "app/renderer_launch_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace kivo::app {
namespace {

class LaunchThread {
 public:
  LaunchThread() {
    // Detached and never joined: it must outlast every other thread of the
    // service, and only the end of the process ends it.
    std::thread([this] { run(); }).detach();
  }

  void Run(const std::function<void()>& fn) {
    Job job{&fn};
    std::unique_lock lk(mu_);
    jobs_.push_back(&job);
    wake_.notify_all();
    done_.wait(lk, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lk.unlock();
      (*job->fn)();
      lk.lock();
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;
};

}  // namespace

void RunOnRendererLaunchThread(const std::function<void()>& fork_fn) {
  // Never destroyed, for the reason above. A process forked from this one
  // without an exec has none of its parent's threads: it starts its own.
  static std::mutex mu;
  static LaunchThread* thread = nullptr;
  static pid_t owner = 0;
  LaunchThread* current = nullptr;
  {
    std::lock_guard lk(mu);
    if (thread == nullptr || owner != ::getpid()) {
      thread = new LaunchThread;
      owner = ::getpid();
    }
    current = thread;
  }
  current->Run(fork_fn);
}

}  // namespace kivo::app
