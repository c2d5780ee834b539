// The path checks every grant decision rests on: inside the workspace, a
// session grant or an extra root, judged on canonical paths.
#include <fmt/format.h>
#include <limits.h>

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

std::optional<std::string> extra_root_folder(std::string_view path, const std::vector<std::string>& extra) {
  for (const auto& root : extra) {
    // A root that has disappeared grants nothing.
    auto real = platform::canonical_existing(root);
    if (real && platform::path_inside(path, *real)) return std::move(*real);
  }
  return std::nullopt;
}

bool extra_roots_cover(std::string_view path, const std::vector<std::string>& extra) {
  return extra_root_folder(path, extra).has_value();
}

Result<GrantPass> resolve_grant_path(const GrantStore& store, std::string_view root, std::string_view target,
                                     const std::vector<std::string>& extra, std::uint8_t bit, RootForm form) {
  auto real_root =
      form != RootForm::Resolve ? SysResult<std::string>(std::string(root)) : platform::canonical_existing(root);
  if (!real_root) return fail("工作区路径无效: " + text::visible_text(root));
  std::string t = platform::incoming_slashes(target);
  std::string candidate = !t.empty() && t.front() == '/' ? t : platform::join_lexical(*real_root, t);
  // Beneath a held root the act is confined to it, so the text alone decides.
  if (form == RootForm::Held) {
    std::string lexical = platform::lexical_normalize(candidate);
    if (platform::path_inside(lexical, *real_root)) {
      return GrantPass{std::move(lexical), *real_root, GrantBasis::Root, true};
    }
  }
  auto real = normalize_target_path(candidate);
  if (!real) return fail("路径不存在或无法访问: " + text::visible_text(target));
  if (platform::path_inside(real->path, *real_root)) {
    return GrantPass{std::move(real->path), *real_root, GrantBasis::Root};
  }
  if (auto folder = store.session_grant_folder(real->path, bit)) {
    log::info(kGrantsLogTarget, "[grant] 命中会话授权：{}", text::visible_text(real->path));
    return GrantPass{std::move(real->path), std::move(*folder), GrantBasis::SessionGrant};
  }
  if (auto folder = extra_root_folder(real->path, extra)) {
    log::info(kGrantsLogTarget, "[grant] 命中 extra_write_roots：{}", text::visible_text(real->path));
    return GrantPass{std::move(real->path), std::move(*folder), GrantBasis::ExtraRoot};
  }
  return fail("路径超出工作区范围: " + text::visible_text(target));
}

namespace {

// A long path as a line can show it: its start and its end, the middle
// left out at character boundaries.
std::string shortened(std::string_view path) {
  constexpr std::size_t kHead = 96;
  constexpr std::size_t kTail = 64;
  if (path.size() <= kHead + kTail) return text::visible_text(path);
  const std::size_t head = text::boundary_at_or_after(path, kHead);
  const std::size_t tail = text::boundary_at_or_after(path, path.size() - kTail);
  if (tail <= head) return text::visible_text(path);
  return text::visible_text(path.substr(0, head)) + "…" + text::visible_text(path.substr(tail));
}

}  // namespace

std::optional<std::string> too_long_text(std::string_view path) {
  if (path.size() > PATH_MAX - 1) {
    return fmt::format("路径过长（{} 字节，系统最多 {} 字节），无法访问：{}", path.size(), PATH_MAX - 1,
                       shortened(path));
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end - start > NAME_MAX) {
      return fmt::format("名称过长（{} 字节，文件系统最多 {} 字节），无法访问：{}", end - start, NAME_MAX,
                         shortened(path));
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace vt::host
