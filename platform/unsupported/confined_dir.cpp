// No folder is ever opened here, so nothing reads how its names would
// resolve: to clang the header's rule_ is unused in this file (built
// outside the unity batches, so the pragma meets the header first).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-private-field"
#endif
#include "platform/confined_dir.hpp"
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

SysResult<ConfinedDir> ConfinedDir::open(const std::filesystem::path& path, LinkRule) {
  return unsupported::sys("open", path.string());
}

SysResult<ConfinedDir> ConfinedDir::open_exact(const std::string& canonical, LinkRule) {
  return unsupported::sys("open", canonical);
}

SysResult<ConfinedDir> ConfinedDir::open_identified(const std::string& canonical, std::uint64_t, std::uint64_t,
                                                    LinkRule) {
  return unsupported::sys("open", canonical);
}

SysResult<ConfinedDir> ConfinedDir::open_dir(std::string_view rel) const {
  return unsupported::sys("open", std::string(rel));
}

SysResult<ItemInfo> ConfinedDir::info(std::string_view rel, bool) const {
  return unsupported::sys("stat", std::string(rel));
}

SysResult<std::string> ConfinedDir::read_file(std::string_view rel, std::size_t) const {
  return unsupported::sys("read", std::string(rel));
}

SysResult<std::vector<std::uint8_t>> ConfinedDir::read_bytes(std::string_view rel, std::size_t) const {
  return unsupported::sys("read", std::string(rel));
}

SysResult<UniqueFd> ConfinedDir::open_for_write(std::string_view rel, WriteOpen) const {
  return unsupported::sys("open", std::string(rel));
}

SysResult<UniqueFd> ConfinedDir::open_read(std::string_view rel) const {
  return unsupported::sys("open", std::string(rel));
}

SysResult<void> ConfinedDir::append(std::string_view rel, std::string_view, std::filesystem::perms) const {
  return unsupported::sys("write", std::string(rel));
}

SysResult<std::uint64_t> ConfinedDir::read_pieces(std::string_view rel, std::size_t, PieceSink&) const {
  return unsupported::sys("read", std::string(rel));
}

SysResult<ConfinedDir::OpenedFile> ConfinedDir::open_pieces(std::string_view rel) const {
  return unsupported::sys("open", std::string(rel));
}

SysResult<std::uint64_t> ConfinedDir::read_opened(const OpenedFile& file, std::size_t, PieceSink&) {
  return unsupported::sys("read", file.label);
}

SysResult<ItemInfo> ConfinedDir::describe_entry(const std::string& name) const {
  return unsupported::sys("stat", name);
}

SysResult<ItemInfo> ConfinedDir::describe_entry_itself(const std::string& name) const {
  return unsupported::sys("stat", name);
}

SysResult<ConfinedDir::Entry> ConfinedDir::entry_exact(std::string_view rel) const {
  return unsupported::sys("open", std::string(rel));
}

SysResult<void> ConfinedDir::each_entry(const EntryVisit&) const { return unsupported::sys("readdir"); }

SysResult<void> ConfinedDir::replace_file(std::string_view rel, std::string_view, std::optional<std::filesystem::perms>,
                                          LinkAtName) const {
  return unsupported::sys("write", std::string(rel));
}

SysResult<void> ConfinedDir::make_dirs(std::string_view rel, std::filesystem::perms) const {
  return unsupported::sys("mkdir", std::string(rel));
}

SysResult<std::vector<std::string>> ConfinedDir::names() const { return unsupported::sys("readdir"); }

SysResult<void> ConfinedDir::rename(std::string_view from, std::string_view) const {
  return unsupported::sys("rename", std::string(from));
}

SysResult<void> ConfinedDir::move_to(std::string_view from, const ConfinedDir&, std::string_view) const {
  return unsupported::sys("rename", std::string(from));
}

SysResult<void> ConfinedDir::remove(std::string_view rel) const { return unsupported::sys("remove", std::string(rel)); }

SysResult<void> ConfinedDir::remove_file(std::string_view rel) const {
  return unsupported::sys("remove", std::string(rel));
}

SysResult<void> ConfinedDir::remove_tree(std::string_view rel) const {
  return unsupported::sys("remove", std::string(rel));
}

void ConfinedDir::sync() const {}

SysResult<ItemInfo> path_info(const std::filesystem::path& path, bool) {
  return unsupported::sys("stat", path.string());
}

}  // namespace vt::platform
