#pragma once
// The two process-wide outcomes of the start-up tasks: the version
// handshake's CompatStatus and the start-up update check's
// UpdateCheckStatus. Each is one JSON object that begins as
// {"checked": false} and is replaced whole by its task's one result; it
// lives in memory only.
//
// Thread rules: any thread. Each holder has a mutex of its own, held only
// for one copy or one replacement, so a reader sees the old value or the
// new one, never a mix, and never holds both holders at once.
#include <mutex>

#include "runtime/json.hpp"

namespace vt::records {

class StatusHolder {
 public:
  StatusHolder();
  StatusHolder(const StatusHolder&) = delete;
  StatusHolder& operator=(const StatusHolder&) = delete;

  // A copy of the value now.
  [[nodiscard]] json::Json get() const;
  void store(json::Json value);

 private:
  mutable std::mutex mu_;
  json::Json value_;
};

// {"checked": false}: the value of both holders until their task stores.
[[nodiscard]] json::Json unchecked_status();

StatusHolder& compat_status_holder();
StatusHolder& update_check_status_holder();

[[nodiscard]] json::Json compat_status();
void store_compat_status(json::Json value);
[[nodiscard]] json::Json update_check_status();
void store_update_status(json::Json value);

}  // namespace vt::records
