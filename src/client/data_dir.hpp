#pragma once
// The data folder: the one owner of the data root and the folders beneath
// it (logs/, history/, usage/, runtime/ and runtime/updates/). The root is
// opened once per use and every name beneath it is opened or made without
// following a link, so a link planted at a subfolder's name is refused
// (ELOOP or ENOTDIR) and nothing outside the data folder is read, written
// or deleted through it. Writers, pruners and cleaners take the folder it
// hands out, never a path text to open again.
//
// The path leading to the data root is the user's own layout and is
// followed as it stands; the root's own name is not followed.
//
// Thread rules: any thread; a DataDir and the folders it gives are owned by
// one thread at a time. Every call blocks for as long as the file system
// takes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/confined_dir.hpp"
#include "runtime/error.hpp"

namespace vt::client {

inline constexpr std::string_view kLogsFolder = "logs";
inline constexpr std::string_view kHistoryFolder = "history";
inline constexpr std::string_view kUsageFolder = "usage";
inline constexpr std::string_view kRuntimeFolder = "runtime";
inline constexpr std::string_view kUpdatesFolder = "runtime/updates";

class DataDir {
 public:
  // The data root at `root`; with `create` it and any missing parent are
  // made (0700). A link at the root's own name fails (ELOOP).
  [[nodiscard]] static SysResult<DataDir> open(const std::filesystem::path& root, bool create);
  // The same at data_root().
  [[nodiscard]] static SysResult<DataDir> open_current(bool create);

  // The folder `rel` beneath the root ("/"-separated names), each name
  // opened without following a link and, with `create`, made (0700) when
  // missing. Whatever else stands at a name fails: a link (ELOOP), a file
  // (ENOTDIR).
  [[nodiscard]] SysResult<platform::ConfinedDir> folder(std::string_view rel, bool create) const;

  [[nodiscard]] const platform::ConfinedDir& root() const { return root_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  DataDir(platform::ConfinedDir root, std::filesystem::path path) : root_(std::move(root)), path_(std::move(path)) {}

  platform::ConfinedDir root_;
  std::filesystem::path path_;
};

// Whether `error` is the refusal of a name that is not a folder of the data
// folder's own (a link, a file) rather than a missing or unreachable one.
[[nodiscard]] bool is_data_folder_refusal(const SysError& error);

// For a refusal (is_data_folder_refusal) of the folder `rel` beneath
// `root` ("" the root itself): data_folder_refusal, logged as a warning;
// none for any other failure, which the caller words as before. Not for
// the log's own folder.
[[nodiscard]] std::optional<std::string> refused_data_folder(const std::filesystem::path& root, std::string_view rel,
                                                             const SysError& error);

// Removes the temporaries a killed writer of `name` left in `dir`
// (".<name>.XXXXXX.tmp", as a whole-file replacement names them), each
// removed itself, never followed. Call it before this process writes `name`.
void remove_stale_temporaries(const platform::ConfinedDir& dir, std::string_view name);

// "数据目录 {path} 无法使用（不是文件夹或是链接，已拒绝）：{error}" for the
// folder `rel` beneath `root` ("" the root itself).
[[nodiscard]] std::string data_folder_refusal(const std::filesystem::path& root, std::string_view rel,
                                              const SysError& error);

}  // namespace vt::client
