// The path checks every grant decision rests on: inside the workspace, a
// session grant or an extra root, judged on canonical paths.
#include <string>

#include "platform/path_model.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "zph_local_host/grants.hpp"

namespace vt::host {

Result<NormalizedTarget> normalize_target_path(std::string_view text) {
  auto c = platform::canonicalize_path(text);
  if (!c) return fail("路径无法访问: " + text::visible_text(text));
  return NormalizedTarget{std::move(c->path), c->existed};
}

bool extra_roots_cover(std::string_view path, const std::vector<std::string>& extra) {
  for (const auto& root : extra) {
    // A root that has disappeared grants nothing.
    auto real = platform::canonical_existing(root);
    if (real && platform::path_inside(path, *real)) return true;
  }
  return false;
}

Result<std::string> resolve_grant_path(const GrantStore& store, std::string_view root, std::string_view target,
                                       const std::vector<std::string>& extra, std::uint8_t bit, RootForm form) {
  auto real_root =
      form == RootForm::Held ? SysResult<std::string>(std::string(root)) : platform::canonical_existing(root);
  if (!real_root) return fail("工作区路径无效: " + text::visible_text(root));
  std::string t = platform::incoming_slashes(target);
  std::string candidate = !t.empty() && t.front() == '/' ? t : platform::join_lexical(*real_root, t);
  auto real = normalize_target_path(candidate);
  if (!real) return fail("路径不存在或无法访问: " + text::visible_text(target));
  if (platform::path_inside(real->path, *real_root)) return std::move(real->path);
  if (store.session_grant_covers(real->path, bit)) {
    log::info(kGrantsLogTarget, "[grant] 命中会话授权：{}", text::visible_text(real->path));
    return std::move(real->path);
  }
  if (extra_roots_cover(real->path, extra)) {
    log::info(kGrantsLogTarget, "[grant] 命中 extra_write_roots：{}", text::visible_text(real->path));
    return std::move(real->path);
  }
  return fail("路径超出工作区范围: " + text::visible_text(target));
}

}  // namespace vt::host
