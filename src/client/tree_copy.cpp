#include "src/client/tree_copy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vt::client {

SysResult<void> copy_file_beneath(const platform::ConfinedDir& from, const platform::ConfinedDir& to,
                                  const std::string& name) {
  platform::UniqueFd in = VT_TRY(from.open_read(name));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(SysError::last("stat", name));
  platform::UniqueFd out = VT_TRY(to.open_for_write(name, platform::WriteOpen{.truncate = true, .create = true}));
  // The source's bits before any byte lands, so a private file is never
  // readable by others on its way over.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return std::unexpected(SysError::last("chmod", name));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError::last("read", name));
    if (n == 0) return {};
    if (!platform::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) {
      return std::unexpected(SysError::last("write", name));
    }
  }
}

SysResult<void> copy_tree(const platform::ConfinedDir& from, const platform::ConfinedDir& to) {
  const std::vector<std::string> names = VT_TRY(from.names());
  for (const std::string& name : names) {
    const platform::ItemInfo item = VT_TRY(from.describe_entry_itself(name));
    if (item.kind == platform::ItemKind::Folder) {
      platform::ConfinedDir sub_from = VT_TRY(from.open_dir(name));
      VT_TRY(to.make_dirs(name));
      platform::ConfinedDir sub_to = VT_TRY(to.open_dir(name));
      VT_TRY(copy_tree(sub_from, sub_to));
    } else if (item.kind == platform::ItemKind::File) {
      VT_TRY(copy_file_beneath(from, to, name));
    }
  }
  return {};
}

}  // namespace vt::client
