#include "shell/gtk/main_queue.hpp"

#include <glib.h>

#include "shell/gtk/gobject.hpp"

namespace vt::shell::gtk {

void MainQueue::post(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      // `fn` is destroyed after the lock is released: its captures may post.
    } else {
      queue_.push_back(std::move(fn));
      schedule = !std::exchange(scheduled_, true);
    }
  }
  if (!schedule) return;
  // One idle source drains everything queued until it runs; attaching a
  // source is thread-safe and wakes the main context.
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  using Owner = GlibOwned<std::shared_ptr<MainQueue>>;
  g_source_set_callback(src, &MainQueue::drain,
                        Owner::give(std::make_unique<std::shared_ptr<MainQueue>>(shared_from_this())), &Owner::destroy);
  g_source_attach(src, g_main_context_default());
  g_source_unref(src);
}

int MainQueue::drain(void* self) {
  (*static_cast<std::shared_ptr<MainQueue>*>(self))->run_batch();
  return G_SOURCE_REMOVE;
}

void MainQueue::run_batch() {
  std::deque<std::function<void()>> batch;
  bool closed = false;
  {
    std::lock_guard lk(mu_);
    batch.swap(queue_);
    scheduled_ = false;
    closed = closed_;
  }
  if (closed) return;  // `batch` is dropped outside the lock
  for (auto& fn : batch) fn();
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // Destroyed here, outside the lock: a dropped Resolver rejects and posts.
}

}  // namespace vt::shell::gtk
