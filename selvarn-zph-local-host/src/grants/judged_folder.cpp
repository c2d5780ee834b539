// Making a folder the user allowed as a whole, beneath what was judged.
#include <filesystem>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/confined_dir.hpp"
#include "zph_local_host/grants.hpp"

namespace vt::host {

namespace fs = std::filesystem;

SysResult<void> make_judged_folder(const std::string& judged) {
  // The deepest part that exists: a link counts as existing, so one planted
  // at a missing name is opened below, and refused there.
  fs::path base(judged);
  std::error_code ec;
  while (base.has_relative_path() && fs::symlink_status(base, ec).type() == fs::file_type::not_found) {
    base = base.parent_path();
  }
  auto dir = VT_TRY(platform::ConfinedDir::open_exact(base.string(), platform::LinkRule::None));
  const std::string rel = fs::path(judged).lexically_relative(base).generic_string();
  if (rel.empty() || rel == ".") return {};
  return dir.make_dirs(rel, platform::kOwnerOnlyDir);
}

}  // namespace vt::host
