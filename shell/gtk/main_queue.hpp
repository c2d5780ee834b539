#pragma once
// Functions queued for the GLib main context from any thread.
//
// Thread rules: post() from any thread; close() on the main thread when the
// loop has ended. After close() queued and newly posted functions are dropped
// (destroyed without running) on the thread that drops them.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vt::shell::gtk {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  void post(std::function<void()> fn);
  void close();

 private:
  static int drain(void* self);
  void run_batch();

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace vt::shell::gtk
