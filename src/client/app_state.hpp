#pragma once
// Shared connection and pairing state: five cells, each behind its own
// async mutex, shared by reference counting. Nothing is persisted.
#include <memory>
#include <string>

#include "runtime/async_mutex.hpp"
#include "shell/core/app.hpp"

namespace vt::client {

struct AppState {
  std::shared_ptr<AsyncCell<bool>> connected = std::make_shared<AsyncCell<bool>>(false);
  std::shared_ptr<AsyncCell<std::string>> user_uuid = std::make_shared<AsyncCell<std::string>>();
  std::shared_ptr<AsyncCell<bool>> pairing = std::make_shared<AsyncCell<bool>>(false);
  std::shared_ptr<AsyncCell<std::string>> pair_code = std::make_shared<AsyncCell<std::string>>();
  std::shared_ptr<AsyncCell<std::string>> pair_error = std::make_shared<AsyncCell<std::string>>();
};

// The managed AppState of `app`; an app without one reports fresh cells.
inline std::shared_ptr<AppState> app_state_of(const shell::AppHandle& app) {
  auto s = app.state<AppState>();
  return s ? s : std::make_shared<AppState>();
}

}  // namespace vt::client
