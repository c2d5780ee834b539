#pragma once
// The client's WebSocket session against a test control plane, answering
// with the application's own method table for `app`: the road a
// control-plane request takes in the client, from the frame to the reply.
//
// The session runs on a runtime of its own and ends with the object (the
// destructor stops it and waits, bounded).
#include <future>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"
#include "shell/core/app.hpp"

namespace vt::link {
class WsClient;
}

namespace vt::test {

class ClientSession {
 public:
  // Connects to `ws_url` with a fixed token; no refresh.
  ClientSession(std::string ws_url, shell::AppHandle app);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

 private:
  Runtime rt_{2, 2};
  std::shared_ptr<link::WsClient> client_;
  std::future<void> done_;
};

}  // namespace vt::test
