#include <algorithm>
#include <string_view>

#include "platform/known_folders.hpp"
#include "platform/path_model.hpp"
#include "runtime/text.hpp"
#include "src/workspace/sandbox.hpp"

namespace vt::workspace {

namespace {

// What the system and its packages own. Merged-/usr systems resolve /bin,
// /lib, ... into /usr; equal folders are kept once.
constexpr std::string_view kSystemFolders[] = {"/bin", "/boot", "/dev", "/etc",  "/lib", "/lib32", "/lib64", "/libx32",
                                               "/opt", "/proc", "/run", "/sbin", "/srv", "/sys",   "/usr",   "/var"};

std::string parent_of(const std::string& canonical) {
  std::string parent = std::filesystem::path(canonical).parent_path().string();
  return parent.empty() ? std::string("/") : parent;
}

bool equals_any(const std::vector<std::string>& list, std::string_view p) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& q) { return platform::path_equals(q, p); });
}

// The reason `canonical` may not be granted, empty when it may.
std::string_view refusal_reason(const std::string& canonical, const RootReferences& refs) {
  if (canonical == "/") return "（不允许盘根）";
  for (const std::string& s : refs.system) {
    if (platform::path_inside(canonical, s) || platform::path_inside(s, canonical)) return "（属系统目录范围）";
  }
  if (refs.users &&
      (platform::path_equals(canonical, *refs.users) || platform::path_equals(parent_of(canonical), *refs.users))) {
    return "（不允许整个用户目录，可指定其下的具体子目录）";
  }
  if (refs.profile && platform::path_equals(canonical, *refs.profile))
    return "（不允许用户主目录本身，可指定其子目录）";
  return {};
}

}  // namespace

RootReferences current_root_references() {
  RootReferences refs;
  for (std::string_view s : kSystemFolders) {
    auto c = platform::canonical_existing(s);
    if (c && !equals_any(refs.system, *c)) refs.system.push_back(*c);
  }
  if (auto home = platform::profile_dir()) {
    if (auto c = platform::canonical_existing(home->string())) {
      refs.profile = *c;
      refs.users = parent_of(*c);
    }
  }
  return refs;
}

host::RootCheck validate_sandbox_paths(const std::vector<std::string>& entries, const RootReferences& refs) {
  host::RootCheck out;
  for (const std::string& entry : entries) {
    std::string t(text::trim_unicode(entry));
    if (t.empty()) continue;
    auto abs = platform::absolute_path_text(t);
    if (!abs) {
      out.rejected.push_back(t + "（必须是绝对路径）");
      continue;
    }
    auto canonical = platform::canonical_existing(*abs);
    if (!canonical) {
      out.rejected.push_back(t + "（不存在或不可访问）");
      continue;
    }
    if (std::string_view reason = refusal_reason(*canonical, refs); !reason.empty()) {
      out.rejected.push_back(t + std::string(reason));
      continue;
    }
    if (!equals_any(out.accepted, *canonical)) out.accepted.push_back(*canonical);
  }
  return out;
}

host::RootCheck validate_sandbox_paths(const std::vector<std::string>& entries) {
  return validate_sandbox_paths(entries, current_root_references());
}

host::RootCheck validate_new_sandbox_root(const std::string& folder, const RootReferences& refs) {
  host::RootCheck out;
  std::string t(text::trim_unicode(folder));
  auto abs = platform::absolute_path_text(t);
  if (!abs) {
    out.rejected.push_back(t + "（必须是绝对路径）");
    return out;
  }
  auto canonical = platform::canonicalize_path(*abs);
  if (!canonical) {
    out.rejected.push_back(t + "（不存在或不可访问）");
    return out;
  }
  if (std::string_view reason = refusal_reason(canonical->path, refs); !reason.empty()) {
    out.rejected.push_back(t + std::string(reason));
    return out;
  }
  out.accepted.push_back(std::move(canonical->path));
  return out;
}

host::RootCheck validate_new_sandbox_root(const std::string& folder) {
  return validate_new_sandbox_root(folder, current_root_references());
}

}  // namespace vt::workspace
