#include "src/workspace/grant_gate.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "platform/path_model.hpp"
#include "runtime/text.hpp"

namespace vt::workspace {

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

namespace {

struct OpenRoot {
  client::HeldRoot held;
  platform::ConfinedDir dir;
};

Result<OpenRoot> open_held_root(const client::PageRoot& root) {
  if (!root.held) {
    return fail(fmt::format("工作区目录无法打开：{}（不存在、不是目录或路径中含链接）", text::visible_text(root.text)));
  }
  auto dir = platform::ConfinedDir::open_identified(root.held->canonical, root.held->device, root.held->inode);
  if (!dir) return fail(held_root_refusal(root.text, dir.error().err));
  return OpenRoot{*root.held, std::move(*dir)};
}

std::string rel_below(const std::string& target, const std::string& folder) {
  return target.size() > folder.size() ? target.substr(folder.size() + (folder.size() > 1 ? 1 : 0)) : "";
}

// The verdict's basis opened: the root already held for the request, any
// other folder by its canonical path with no link on the way.
Result<Judged> open_basis(OpenRoot root, host::GrantPass pass) {
  if (!platform::path_inside(pass.target, pass.folder)) {
    return fail(fmt::format("目标所在目录无法打开：{}（{}）", text::visible_text(pass.target), os_error_text(EXDEV)));
  }
  std::string rel = rel_below(pass.target, pass.folder);
  if (platform::path_equals(pass.folder, root.held.canonical)) {
    return Judged{std::move(pass.target), pass.basis, JudgedTarget{std::move(root.dir), std::move(rel)}, pass.on_text};
  }
  auto base = platform::ConfinedDir::open_exact(pass.folder);
  if (!base) {
    return fail(fmt::format("目标所在目录无法打开：{}（{}）", text::visible_text(pass.target),
                            os_error_text(base.error().err)));
  }
  return Judged{std::move(pass.target), pass.basis, JudgedTarget{std::move(*base), std::move(rel)}};
}

host::RootForm form_of(JudgeOn on) {
  return on == JudgeOn::Canonical ? host::RootForm::HeldCanonical : host::RootForm::Held;
}

// An absolute path as the flow should judge it when its links count: its
// canonical form, so that the question, the throttle and a yes are about
// where it leads. A relative path, or one that cannot be resolved, is left
// for the flow to judge and refuse in its own words.
std::string canonical_text(std::string path) {
  auto abs = platform::absolute_path_text(path);
  if (!abs) return path;
  auto canonical = platform::canonicalize_path(*abs);
  return canonical ? std::move(canonical->path) : path;
}

}  // namespace

Result<client::HeldRoot> check_held_root(const client::PageRoot& root) {
  OpenRoot open = VT_TRY(open_held_root(root));
  return std::move(open.held);
}

Result<Judged> judge_root(const client::PageRoot& entry) {
  OpenRoot root = VT_TRY(open_held_root(entry));
  std::string target = root.held.canonical;
  return Judged{std::move(target), host::GrantBasis::Root, JudgedTarget{std::move(root.dir), std::string()}};
}

boost::asio::awaitable<Result<Judged>> judge(const GrantGate& gate, const client::PageRoot& entry, std::string path,
                                             host::GrantOp op, JudgeOn on) {
  VT_CO_TRY(OpenRoot root, open_held_root(entry));
  host::GrantRequest req;
  req.root = root.held.canonical;
  req.root_form = form_of(on);
  req.target = on == JudgeOn::Canonical ? canonical_text(std::move(path)) : std::move(path);
  req.extra = gate.env->sandbox_rules();
  req.op = op;
  auto asked = host::request_grant(*gate.store, gate.env, std::move(req));
  VT_CO_TRY(host::GrantPass pass, co_await std::move(asked));
  co_return open_basis(std::move(root), std::move(pass));
}

Result<Judged> judge_without_asking(const GrantGate& gate, const client::PageRoot& entry, std::string_view path,
                                    JudgeOn on) {
  OpenRoot root = VT_TRY(open_held_root(entry));
  host::GrantPass pass = VT_TRY(
      host::resolve_grant_path(*gate.store, root.held.canonical, path, gate.env->sandbox_rules(), 0, form_of(on)));
  return open_basis(std::move(root), std::move(pass));
}

bool needs_canonical(const Judged& judged, bool link_at_name) {
  if (!judged.on_text) return false;
  const JudgedTarget& t = judged.at;
  if (link_at_name) {
    auto self = t.base.info(t.rel, false);
    if (self && self->kind == platform::ItemKind::Link) return true;
  }
  auto there = t.base.info(t.rel, true);
  return !there && (there.error().err == EXDEV || there.error().err == ELOOP);
}

}  // namespace vt::workspace
