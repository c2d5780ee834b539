#pragma once
// Shared connection and pairing state: five cells, each behind its own
// async mutex, shared by reference counting. Nothing is persisted.
#include <memory>
#include <string>

#include "runtime/async_mutex.hpp"

namespace vt::app {

struct AppState {
  std::shared_ptr<AsyncCell<bool>> connected = std::make_shared<AsyncCell<bool>>(false);
  std::shared_ptr<AsyncCell<std::string>> user_uuid = std::make_shared<AsyncCell<std::string>>();
  std::shared_ptr<AsyncCell<bool>> pairing = std::make_shared<AsyncCell<bool>>(false);
  std::shared_ptr<AsyncCell<std::string>> pair_code = std::make_shared<AsyncCell<std::string>>();
  std::shared_ptr<AsyncCell<std::string>> pair_error = std::make_shared<AsyncCell<std::string>>();
};

}  // namespace vt::app
