#pragma once
// Copying a folder of the client's own into another, both held open: what
// carries an earlier release's data folder over. Folders are made and files
// written beneath the target with no link followed at any name, so a link
// planted there fails the copy (ELOOP) instead of being written through.
// Links in the source are neither followed nor copied, nor is anything but
// a regular file or a folder: nothing outside the source is read.
//
// Thread rules: any thread; blocks for as long as the file system takes.
#include "platform/confined_dir.hpp"
#include "runtime/error.hpp"

namespace vt::client {

// Copies the tree of `from` into `to`, replacing files of the same name and
// keeping each file's permission bits. The first error ends the copy and is
// returned; what was copied so far stays.
[[nodiscard]] SysResult<void> copy_tree(const platform::ConfinedDir& from, const platform::ConfinedDir& to);

// The regular file `name` of `from` copied to `name` beneath `to`.
[[nodiscard]] SysResult<void> copy_file_beneath(const platform::ConfinedDir& from, const platform::ConfinedDir& to,
                                                const std::string& name);

}  // namespace vt::client
