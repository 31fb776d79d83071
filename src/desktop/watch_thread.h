// The thread a desktop watcher reads its news on, ended through a pipe that its loop polls
// beside the desktop's own connection.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace qv {

class WatchThread {
 public:
  WatchThread() = default;
  WatchThread(const WatchThread&) = delete;
  WatchThread& operator=(const WatchThread&) = delete;
  ~WatchThread() { stop(); }

  // Runs `loop` on the thread; false when it runs already or no pipe can be made.
  bool start(std::function<void()> loop) {
    if (thread_.joinable() || ::pipe2(pipe_, O_CLOEXEC) != 0) return false;
    thread_ = std::thread(std::move(loop));
    return true;
  }

  // Readable once stop() is called: the loop returns then.
  int stopFd() const { return pipe_[0]; }

  // Ends the loop and waits for it (not when called from the loop itself, which is left to
  // finish). Call before tearing down what the loop reads.
  void stop() {
    if (!thread_.joinable()) return;
    const char stop = 1;
    (void)!::write(pipe_[1], &stop, 1);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    pipe_[0] = pipe_[1] = -1;
  }

 private:
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace qv
