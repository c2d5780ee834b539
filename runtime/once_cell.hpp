#pragma once
// A value settled once per process: the first writer wins, later writes are
// dropped. Readers after the fill take no lock.
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace vt {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or nullptr while empty.
  const T* get() const { return ptr_.load(std::memory_order_acquire); }

  // Stores `v` unless the cell is filled. Returns true when this call filled it.
  bool set(T v) {
    std::lock_guard lk(mu_);
    if (ptr_.load(std::memory_order_relaxed) != nullptr) return false;
    value_ = std::make_unique<T>(std::move(v));
    ptr_.store(value_.get(), std::memory_order_release);
    return true;
  }

  // Fills the cell with `init()` when empty; concurrent callers wait for the
  // first one. `init` runs at most once per cell.
  template <class F>
  const T& get_or_init(F&& init) {
    if (const T* p = get()) return *p;
    std::lock_guard lk(mu_);
    if (const T* p = ptr_.load(std::memory_order_relaxed)) return *p;
    value_ = std::make_unique<T>(std::forward<F>(init)());
    ptr_.store(value_.get(), std::memory_order_release);
    return *value_;
  }

 private:
  mutable std::mutex mu_;
  std::unique_ptr<T> value_;
  std::atomic<const T*> ptr_{nullptr};
};

}  // namespace vt
