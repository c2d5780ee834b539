#include "src/records/status_holders.hpp"

#include <utility>

namespace vt::records {

using json::Json;

Json unchecked_status() { return Json{{"checked", false}}; }

StatusHolder::StatusHolder() : value_(unchecked_status()) {}

Json StatusHolder::get() const {
  std::lock_guard hold(mu_);
  return value_;
}

void StatusHolder::store(Json value) {
  std::lock_guard hold(mu_);
  value_ = std::move(value);
}

StatusHolder& compat_status_holder() {
  static StatusHolder holder;
  return holder;
}

StatusHolder& update_check_status_holder() {
  static StatusHolder holder;
  return holder;
}

Json compat_status() { return compat_status_holder().get(); }
void store_compat_status(Json value) { compat_status_holder().store(std::move(value)); }
Json update_check_status() { return update_check_status_holder().get(); }
void store_update_status(Json value) { update_check_status_holder().store(std::move(value)); }

}  // namespace vt::records
