#pragma once
// Work beneath a folder that was judged. The caller opens the folder it
// judged once (a workspace root, a granted folder, a folder of the client's
// own) and then opens, reads, lists, creates, renames and deletes relative
// to that handle: nothing a name leads to can lie outside it, so a folder
// swapped for a link after the judgement makes the operation fail instead
// of leading out. Links inside the folder that stay inside still resolve
// where the system can confine the resolution; where it cannot, no link is
// followed at all.
//
// Files are read only when they are regular files: a FIFO, a device or a
// folder fails at once (EINVAL, EISDIR) and no read blocks. Whole files are
// written by a temporary file in the same folder renamed over the name, so
// a link planted at the name is replaced, never written through.
//
// Relative names are "/"-separated; "" names the folder itself. ".." may
// not climb above the folder (EXDEV).
//
// Thread rules: a ConfinedDir is owned by one thread at a time; its
// operations block for as long as the file system takes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "runtime/error.hpp"

namespace vt::platform {

enum class ItemKind { File, Folder, Link, Other };

struct ItemInfo {
  ItemKind kind = ItemKind::Other;
  std::uint64_t size = 0;
  std::int64_t mtime_secs = 0;  // last write, seconds since 1970
  std::uint64_t device = 0;     // device and inode name the item itself
  std::uint64_t inode = 0;
  std::uint32_t perms = 0;  // permission bits
};

// How open_for_write opens a file.
struct WriteOpen {
  bool append = false;     // every write goes to the end
  bool truncate = false;   // emptied when opened
  bool create = false;     // made when missing (0666 less the umask)
  bool exclusive = false;  // made, and refused when it exists (EEXIST)
};

// Where a file read in pieces goes.
class PieceSink {
 public:
  // The size the opened file reports, before its first byte.
  virtual void expect(std::uint64_t reported_size) = 0;
  // The next bytes of the file, in order.
  virtual void take(std::string_view bytes) = 0;

 protected:
  ~PieceSink() = default;
};

// One entry as the folder's listing gives it: its name and its type without
// any link followed, none where the file system does not say. False stops
// the listing.
using EntryVisit = std::function<bool(std::string_view name, std::optional<ItemKind> type)>;

// What a whole-file replace does with a link at the name.
enum class LinkAtName { Replace, Refuse };

// How links on the way to a name are treated.
enum class LinkRule {
  Inside,  // followed while they stay inside the folder
  None,    // never followed: what was judged had none
};

class ConfinedDir {
 public:
  // The folder at `path`, links on the way followed: a folder of the
  // client's own whose path the client chose. Names beneath it are
  // resolved by `rule`.
  [[nodiscard]] static SysResult<ConfinedDir> open(const std::filesystem::path& path, LinkRule rule = LinkRule::Inside);
  // A folder judged by its canonical path: no link may lie on the way, and
  // names beneath it are resolved by `rule`. A link found anywhere on the
  // path means it changed since it was judged (ELOOP).
  [[nodiscard]] static SysResult<ConfinedDir> open_exact(const std::string& canonical,
                                                         LinkRule rule = LinkRule::Inside);

  // A folder judged by its canonical path, as open_exact, that must still be
  // the folder of `device` and `inode`: another folder put in its place
  // fails (ESTALE).
  [[nodiscard]] static SysResult<ConfinedDir> open_identified(const std::string& canonical, std::uint64_t device,
                                                              std::uint64_t inode, LinkRule rule = LinkRule::Inside);

  // The sub-folder `rel`, itself confined to what it holds.
  [[nodiscard]] SysResult<ConfinedDir> open_dir(std::string_view rel) const;
  // Metadata of `rel`; `follow` follows a last name that is a link (while
  // it stays inside), else the link itself is described.
  [[nodiscard]] SysResult<ItemInfo> info(std::string_view rel, bool follow = true) const;
  // The bytes of the regular file `rel`; a file over `max_bytes` fails
  // with EFBIG before anything is read.
  [[nodiscard]] SysResult<std::string> read_file(std::string_view rel, std::size_t max_bytes) const;
  // The same as bytes, for replies that carry them as a binary value.
  [[nodiscard]] SysResult<std::vector<std::uint8_t>> read_bytes(std::string_view rel, std::size_t max_bytes) const;
  // The file `rel` open for writing, its last name never followed: a link
  // planted there fails (ELOOP) instead of being written through. Only a
  // regular file (or a missing one, when `how` creates it) is opened: a
  // FIFO or device is refused (EINVAL; a FIFO without a reader ENXIO) and a
  // folder (EISDIR), and opening never blocks.
  [[nodiscard]] SysResult<UniqueFd> open_for_write(std::string_view rel, WriteOpen how) const;
  // The regular file `rel` open for reading, for a caller that reads it in
  // pieces. A link at the last name is not followed (ELOOP); a FIFO or
  // device is refused (EINVAL) and a folder (EISDIR) before a read could
  // block.
  [[nodiscard]] SysResult<UniqueFd> open_read(std::string_view rel) const;
  // Appends `bytes` to the regular file `rel` (created with `mode` when
  // missing) in one O_APPEND write loop. Neither a link at the last name
  // (ELOOP) nor anything but a regular file (EINVAL, EISDIR; a FIFO without
  // a reader ENXIO) is ever written through, and opening never blocks.
  [[nodiscard]] SysResult<void> append(std::string_view rel, std::string_view bytes,
                                       std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                     std::filesystem::perms::owner_write) const;
  // The regular file `rel` read as `read_bytes` reads it, handed to `sink`
  // in pieces instead of held whole; the number of bytes read. A failure
  // of `sink` to hold what it is given fails the read with ENOMEM.
  [[nodiscard]] SysResult<std::uint64_t> read_pieces(std::string_view rel, std::size_t max_bytes,
                                                     PieceSink& sink) const;
  // The same in two steps, for a caller that waits between them: the file
  // opened as read_pieces opens it, with what was seen of it on the way
  // (size, time), then read from that descriptor.
  struct OpenedFile {
    UniqueFd fd;
    ItemInfo info;
    std::string label;
  };
  [[nodiscard]] SysResult<OpenedFile> open_pieces(std::string_view rel) const;
  [[nodiscard]] static SysResult<std::uint64_t> read_opened(const OpenedFile& file, std::size_t max_bytes,
                                                            PieceSink& sink);
  // Metadata of the entry `name` of this folder with its link followed
  // wherever it leads: the type a listing shows for the entry. Nothing is
  // opened and nothing outside is entered.
  [[nodiscard]] SysResult<ItemInfo> describe_entry(const std::string& name) const;
  // Metadata of the entry `name` itself: a link is described, not followed.
  [[nodiscard]] SysResult<ItemInfo> describe_entry_itself(const std::string& name) const;
  // Replaces `rel` whole: temporary file, flushed, renamed over the name.
  // `mode` unset keeps an existing file's permission bits (a new file gets
  // 0666 less the umask). A folder, FIFO or device at the name is refused
  // (EISDIR, EINVAL), so is an existing file the caller may not write. A
  // link at the name is replaced, or with LinkAtName::Refuse fails (ELOOP)
  // for a caller that must judge where it leads first.
  [[nodiscard]] SysResult<void> replace_file(std::string_view rel, std::string_view bytes,
                                             std::optional<std::filesystem::perms> mode = std::nullopt,
                                             LinkAtName at_link = LinkAtName::Replace) const;
  // Creates `rel` with every missing parent; an existing folder is no error.
  [[nodiscard]] SysResult<void> make_dirs(std::string_view rel,
                                          std::filesystem::perms mode = std::filesystem::perms::all) const;
  // Entry names in the order the system lists them, without "." and "..".
  // A failure after the first entries ends the list with what was read.
  [[nodiscard]] SysResult<std::vector<std::string>> names() const;
  // The folder holding the last name of `rel`, reached without following
  // any link (what was judged had none), and that name. "", "." or a last
  // ".." name no entry (EINVAL).
  struct Entry;
  [[nodiscard]] SysResult<Entry> entry_exact(std::string_view rel) const;
  // The entries as names() lists them, each handed to `visit` with the type
  // the listing gives (nothing is looked up per entry), until it says stop.
  // A failure to read further fails with its errno after the entries read.
  [[nodiscard]] SysResult<void> each_entry(const EntryVisit& visit) const;
  // Renames `from` to `to`, both beneath this folder; the last names are
  // never followed.
  [[nodiscard]] SysResult<void> rename(std::string_view from, std::string_view to) const;
  // Moves `from` beneath this folder to `to` beneath `dest`.
  [[nodiscard]] SysResult<void> move_to(std::string_view from, const ConfinedDir& dest, std::string_view to) const;
  // Removes a file, a link (itself) or an empty folder.
  [[nodiscard]] SysResult<void> remove(std::string_view rel) const;
  // Removes a file or a link (itself), never a folder (EISDIR).
  [[nodiscard]] SysResult<void> remove_file(std::string_view rel) const;
  // Removes `rel` and, when it is a folder, all it holds, never following a
  // link: a link inside is removed as a link.
  [[nodiscard]] SysResult<void> remove_tree(std::string_view rel) const;
  // Flushes the folder itself (after a rename that must survive a crash).
  void sync() const;

  // Only for code in platform/.
  [[nodiscard]] int native() const { return fd_.get(); }

 private:
  ConfinedDir(UniqueFd fd, LinkRule rule) : fd_(std::move(fd)), rule_(rule) {}

  UniqueFd fd_;
  LinkRule rule_ = LinkRule::Inside;
};

struct ConfinedDir::Entry {
  ConfinedDir parent;
  std::string name;
};

// Metadata of a path the client was handed, links followed unless
// `follow` is false.
[[nodiscard]] SysResult<ItemInfo> path_info(const std::filesystem::path& path, bool follow = true);

}  // namespace vt::platform
