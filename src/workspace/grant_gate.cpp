#include "src/workspace/grant_gate.hpp"

namespace vt::app {

boost::asio::awaitable<Result<std::string>> resolve_target_path(const GrantGate& gate, std::string root,
                                                                std::string path, host::GrantOp op) {
  host::GrantRequest req;
  req.root = std::move(root);
  req.target = std::move(path);
  req.extra = gate.env->sandbox_rules();
  req.op = op;
  auto asked = host::request_grant(*gate.store, gate.env, std::move(req));
  co_return co_await std::move(asked);
}

}  // namespace vt::app
