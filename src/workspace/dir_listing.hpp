#pragma once
// dir.list's walks: the flat listing of one folder and the recursive one
// of everything beneath it. A listing is walked twice: measured first (what
// its reply costs is counted, no name kept), then built within the room
// reserved for what was measured, so that a reply never holds more than
// its room. A tree grown past that room in between ends the listing with
// an error, never with a cut reply.
//
// The recursive walk goes depth first, the folder found last read next;
// each folder is entered once (by device and inode), a link whose target
// lies outside the listed folder is listed but never entered, and
// everything is opened beneath the listed folder. Whatever the depth, it
// holds at most kHeldFolders folders open besides the listed one: a folder
// left open for its pending sub-folders is closed when others are needed,
// and opened again from the folder that holds it, no link followed where
// none was, and must then still be the folder it was (device and inode).
// A folder that is gone or cannot be read is passed over; what the walk
// itself cannot do (no descriptors left, no memory, a path past the
// system's limit) ends the listing with its error, never with a part of
// it as if it were whole.
//
// Names are the entries' paths relative to the listed folder,
// "/"-separated, made valid UTF-8.
//
// Thread rules: blocking; for the blocking pool.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/confined_dir.hpp"
#include "runtime/error.hpp"
#include "runtime/json.hpp"

namespace vt::workspace {

// What a listing gathers before it stops with an error: entries, and bytes
// of the names it holds, so that neither many names nor long ones take
// memory without end.
inline constexpr std::size_t kMaxListEntries = 200000;
inline constexpr std::size_t kMaxListNameBytes = std::size_t{64} << 20;
// Folders the recursive walk keeps open at once besides the listed one;
// far below the usual 1024 descriptors a process may hold.
inline constexpr std::size_t kHeldFolders = 16;

enum class ListDepth { Flat, Recursive };

// A measured listing: its two lists' lengths and the room its reply takes
// while built and sent (with a little room for the tree to grow by).
struct ListingPlan {
  std::size_t dirs = 0;
  std::size_t files = 0;
  std::size_t dir_bytes = 0;  // their names as found, each with its end
  std::size_t file_bytes = 0;
  std::size_t room = 0;
};

// A listing's names as the walk found them, held compactly (a few large
// blocks) until they are made into the reply.
class FoundNames {
 public:
  void add(std::string_view name, bool dir);
  // The reply {"dirs": [...], "files": [...]}, each list in the order its
  // names were found. Made where the reply is written, so that its many
  // small blocks come from that thread's memory rather than a pool
  // thread's, where they would stay once freed.
  [[nodiscard]] json::Json take_reply();
  void reserve(const ListingPlan& plan);

 private:
  std::string dirs_;  // names, each ended by a NUL
  std::string files_;
  std::size_t dir_count_ = 0;
  std::size_t file_count_ = 0;
};

// Walks `folder` counting; the error is the ready-to-show text.
[[nodiscard]] Result<ListingPlan> measure_listing(const platform::ConfinedDir& folder, ListDepth depth);

// The names of the listing, within `plan`'s room when given (a tree grown
// past it fails); the error is the ready-to-show text.
[[nodiscard]] Result<FoundNames> build_listing(const platform::ConfinedDir& folder, ListDepth depth,
                                               const ListingPlan* plan = nullptr);

}  // namespace vt::workspace
