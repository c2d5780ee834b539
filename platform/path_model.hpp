#pragma once
// The one path model of the client: how a path text from outside becomes the
// path that is judged and then acted on, and how paths are compared.
//
// On this system "/" alone separates names and a path is absolute when it
// begins with "/". Texts that arrive from the control plane may use "\" as a
// separator; `absolute_path_text` and `incoming_slashes` turn it into "/".
// Texts that leave (names, keys) are never rewritten.
//
// Canonical form: lexical normalisation first ("." and ".." resolved on the
// text, so ".." never climbs out through a link), then the real path of the
// longest existing prefix with the missing names appended. A link that points
// nowhere is followed to where it points (at most kMaxLinkHops links), never
// taken for a missing name that a later write would follow.
//
// Containment and equality are judged name by name, byte for byte, never by
// text prefix: "/ws2" is not inside "/ws".
//
// Thread rules: every function may be called from any thread. The
// canonicalising ones query the file system synchronously (they block for as
// long as the file system takes); the others are pure text operations.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace vt::platform {

// Links followed while canonicalising one path, as the kernel's own limit.
inline constexpr std::size_t kMaxLinkHops = 40;

// The trimmed text (Unicode white space) with every "\" turned into "/",
// when it begins with "/"; none for an empty or relative text. "C:\x" is a
// relative name here.
[[nodiscard]] std::optional<std::string> absolute_path_text(std::string_view text);

// The text begins with "/": absolute in this model, on every system.
[[nodiscard]] bool is_absolute_path_text(std::string_view text);

// Every "\" turned into "/": for incoming path texts only.
[[nodiscard]] std::string incoming_slashes(std::string_view text);

// "." and empty names dropped, ".." cutting back one name (and dropped at
// the root or at the start of a relative text), "/"-separated, no trailing
// "/". No file-system access. "/a/./b/../c" gives "/a/c", "/../x" gives "/x",
// "a/../../b" gives "b", "a/.." gives "".
[[nodiscard]] std::string lexical_normalize(std::string_view text);

// `relative` joined under `base` lexically: ".." never leaves `base`'s root.
[[nodiscard]] std::string join_lexical(std::string_view base, std::string_view relative);

struct CanonicalPath {
  std::string path;      // absolute, "/"-separated, no "." or ".." names
  bool existed = false;  // the whole path existed (no missing names appended)
};

// The canonical form of `text` (a relative text is taken from the current
// folder). Fails with EINVAL for a text holding NUL or another control
// character, ELOOP past kMaxLinkHops links, or the system's error when no
// prefix can be resolved or a name cannot be examined (anything but "does not
// exist" refuses rather than guesses).
[[nodiscard]] SysResult<CanonicalPath> canonicalize_path(std::string_view text);

// The canonical form of an existing file or folder; a missing or dangling
// path fails.
[[nodiscard]] SysResult<std::string> canonical_existing(std::string_view text);

// `path` lies inside `base` (or is `base`): base's names lead path's names,
// and both are absolute or both relative.
[[nodiscard]] bool path_inside(std::string_view path, std::string_view base);
// Same names in the same order, same absoluteness.
[[nodiscard]] bool path_equals(std::string_view a, std::string_view b);

// The text before the last "/" once trailing "/" are dropped; empty when
// there is none or it is the first character, so the parent is never "/".
[[nodiscard]] std::string parent_dir_of(std::string_view text);

// The folder a grant or a denial for `text` is about: its parent when the
// last name has an extension ("report.docx", "a.tar.gz"; not "..", not a
// leading-dot name such as ".ssh") and that parent is not empty, otherwise
// the text itself without trailing "/".
[[nodiscard]] std::string grant_root_of(std::string_view text);

}  // namespace vt::platform
