#include "src/workspace/grant_gate.hpp"

#include <optional>
#include <vector>

#include "platform/path_model.hpp"

namespace vt::workspace {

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

namespace {

// The innermost of the folders that hold `target`.
std::optional<std::string> judged_folder(const GrantGate& gate, const std::string& root, const std::string& target,
                                         host::GrantOp op) {
  std::optional<std::string> best;
  auto consider = [&](const std::string& folder) {
    if (!platform::path_inside(target, folder)) return;
    if (!best || folder.size() > best->size()) best = folder;
  };
  if (auto r = platform::canonical_existing(root)) consider(*r);
  const std::uint8_t bit = host::op_bit(op);
  for (const auto& g : gate.store->list_session_grants()) {
    const auto ops = g.value("ops", 0U);
    if ((ops & bit) != 0 && g.contains("path") && g["path"].is_string()) consider(g["path"].get<std::string>());
  }
  for (const auto& extra : gate.env->sandbox_rules()) {
    if (auto r = platform::canonical_existing(extra)) consider(*r);
  }
  return best;
}

}  // namespace

SysResult<JudgedTarget> open_judged(const GrantGate& gate, const std::string& root, const std::string& target,
                                    host::GrantOp op) {
  if (auto folder = judged_folder(gate, root, target, op)) {
    auto base = platform::ConfinedDir::open_exact(*folder);
    if (!base) return std::unexpected(std::move(base.error()));
    std::string rel =
        target.size() > folder->size() ? target.substr(folder->size() + (folder->size() > 1 ? 1 : 0)) : "";
    return JudgedTarget{std::move(*base), std::move(rel)};
  }
  auto base = platform::ConfinedDir::open_exact("/", platform::LinkRule::None);
  if (!base) return std::unexpected(std::move(base.error()));
  return JudgedTarget{std::move(*base), target.size() > 1 ? target.substr(1) : ""};
}

}  // namespace vt::workspace
