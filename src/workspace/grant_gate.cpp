#include "src/workspace/grant_gate.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/path_model.hpp"
#include "runtime/text.hpp"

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

boost::asio::awaitable<Result<std::string>> resolve_target_path(const GrantGate& gate, const client::HeldRoot& root,
                                                                std::string path, host::GrantOp op) {
  host::GrantRequest req;
  req.root = root.canonical;
  req.root_form = host::RootForm::Held;
  req.target = std::move(path);
  req.extra = gate.env->sandbox_rules();
  req.op = op;
  auto asked = host::request_grant(*gate.store, gate.env, std::move(req));
  co_return co_await std::move(asked);
}

std::string held_root_refusal(std::string_view root_text, int err) {
  const std::string shown = text::visible_text(root_text);
  switch (err) {
    case ELOOP:
    case ESTALE:
    case ENOENT:
    case ENOTDIR:
      return fmt::format("工作区目录已被替换或移走：{} 已不是设置时的目录，不会跟随访问；请重新设置工作区", shown);
    default:
      return fmt::format("工作区目录无法打开：{}（{}）", shown, os_error_text(err));
  }
}

Result<client::HeldRoot> check_held_root(const client::PageRoot& root) {
  if (!root.held) {
    return fail(fmt::format("工作区目录无法打开：{}（不存在、不是目录或路径中含链接）", text::visible_text(root.text)));
  }
  auto dir = platform::ConfinedDir::open_identified(root.held->canonical, root.held->device, root.held->inode);
  if (dir) return *root.held;
  return fail(held_root_refusal(root.text, dir.error().err));
}

namespace {

// The innermost of the folders that hold `target`: the root (canonical),
// a session grant for `bit` (any grant for 0), an extra root.
std::optional<std::string> judged_folder(const GrantGate& gate, const std::optional<std::string>& root,
                                         const std::string& target, std::uint8_t bit) {
  std::optional<std::string> best;
  auto consider = [&](const std::string& folder) {
    if (!platform::path_inside(target, folder)) return;
    if (!best || folder.size() > best->size()) best = folder;
  };
  if (root) consider(*root);
  for (const auto& g : gate.store->list_session_grants()) {
    const auto ops = g.value("ops", 0U);
    if ((bit == 0 || (ops & bit) != 0) && g.contains("path") && g["path"].is_string()) {
      consider(g["path"].get<std::string>());
    }
  }
  for (const auto& extra : gate.env->sandbox_rules()) {
    if (auto r = platform::canonical_existing(extra)) consider(*r);
  }
  return best;
}

std::string rel_below(const std::string& target, const std::string& folder) {
  return target.size() > folder.size() ? target.substr(folder.size() + (folder.size() > 1 ? 1 : 0)) : "";
}

}  // namespace

SysResult<JudgedTarget> open_exactly(const std::string& target) {
  if (!target.starts_with('/')) return std::unexpected(SysError{"open", EINVAL, target});
  auto base = platform::ConfinedDir::open_exact("/", platform::LinkRule::None);
  if (!base) return std::unexpected(std::move(base.error()));
  return JudgedTarget{std::move(*base), target.substr(1)};
}

SysResult<JudgedTarget> open_judged(const GrantGate& gate, const std::string& root, const std::string& target,
                                    host::GrantOp op) {
  std::optional<std::string> canonical_root;
  if (auto r = platform::canonical_existing(root)) canonical_root = std::move(*r);
  if (auto folder = judged_folder(gate, canonical_root, target, host::op_bit(op))) {
    auto base = platform::ConfinedDir::open_exact(*folder);
    if (!base) return std::unexpected(std::move(base.error()));
    return JudgedTarget{std::move(*base), rel_below(target, *folder)};
  }
  return open_exactly(target);
}

SysResult<JudgedTarget> open_judged(const GrantGate& gate, const client::HeldRoot& root, const std::string& target,
                                    std::uint8_t bit) {
  if (auto folder = judged_folder(gate, root.canonical, target, bit)) {
    auto base = platform::path_equals(*folder, root.canonical)
                    ? platform::ConfinedDir::open_identified(root.canonical, root.device, root.inode)
                    : platform::ConfinedDir::open_exact(*folder);
    if (!base) return std::unexpected(std::move(base.error()));
    return JudgedTarget{std::move(*base), rel_below(target, *folder)};
  }
  return open_exactly(target);
}

boost::asio::awaitable<Result<Judged>> judge(const GrantGate& gate, const client::PageRoot& entry, std::string path,
                                             host::GrantOp op) {
  VT_CO_TRY(client::HeldRoot root, check_held_root(entry));
  VT_CO_TRY(std::string target, co_await resolve_target_path(gate, root, std::move(path), op));
  auto at = open_judged(gate, root, target, host::op_bit(op));
  if (!at)
    co_return fail(
        fmt::format("目标所在目录无法打开：{}（{}）", text::visible_text(target), os_error_text(at.error().err)));
  co_return Judged{std::move(target), std::move(*at)};
}

}  // namespace vt::workspace
