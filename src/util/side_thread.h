// Work on a piece of bytes done on a thread of its own while the caller's
// thread does other work on the same piece (a write beside a digest): the
// two costs of a large copy overlap. One piece at a time: Start hands it
// over, Wait returns once the work on it is done; the bytes must stay as
// they are until then.
#pragma once

#include <functional>
#include <semaphore>
#include <string_view>
#include <thread>

namespace kestrel {

class SideThread {
 public:
  explicit SideThread(std::function<void(std::string_view)> work)
      : work_(std::move(work)), thread_([this] { Loop(); }) {}
  ~SideThread() {
    stop_ = true;
    go_.release();
    thread_.join();
  }
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  void Start(std::string_view piece) {
    piece_ = piece;
    go_.release();
  }
  void Wait() { done_.acquire(); }

 private:
  void Loop() {
    for (;;) {
      go_.acquire();
      if (stop_) return;
      work_(piece_);
      done_.release();
    }
  }

  std::function<void(std::string_view)> work_;
  std::string_view piece_;
  bool stop_ = false;
  std::binary_semaphore go_{0}, done_{0};
  std::thread thread_;
};

}  // namespace kestrel
