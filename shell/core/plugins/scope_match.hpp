#pragma once
// Matching of scope values against the targets of plugin commands.
//
// A scope value is a one-key JSON object: {"url": wildcard} or
// {"path": pattern}. Deny wins: a target is permitted only when no deny
// value matches and at least one allow value does.
//
// Pure functions except canonical_target and judge_scoped_path, which read
// the file system; all are safe on any thread.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/confined_dir.hpp"
#include "runtime/error.hpp"
#include "shell/core/acl.hpp"

namespace vt::shell::plugins {

// Whole-text wildcard, case-sensitive, byte by byte: "*" any run (also "/"
// and dots), "?" one byte, "[abc]", "[a-z]", "[!x]" one byte of (not of) the
// set. An unclosed "[" is a literal.
bool wildcard_match(std::string_view pattern, std::string_view text);

// Folders that a "$NAME" first segment of a path pattern stands for.
using PathVars = std::map<std::string, std::vector<std::filesystem::path>, std::less<>>;
// Called at call time, on any thread.
using PathVarsFn = std::function<PathVars()>;

// Path patterns, matched segment by segment on canonical absolute paths:
// "**" any number of segments (none included), other segments are
// wildcards within one segment. A first segment "$NAME" stands for each
// folder of vars[NAME], taken literally; an unknown or empty NAME matches
// nothing. "X/**" also matches X itself.
bool path_pattern_match(std::string_view pattern, const std::filesystem::path& target, const PathVars& vars);

// The first step of every path check: made absolute and normalised
// lexically ("a/../b" is "a"'s sibling "b"); no link is followed. Fails for
// an empty text or one holding a NUL byte.
[[nodiscard]] Result<std::filesystem::path> lexical_target(std::string_view text);

// The target as the checks see it: the lexical target, then the longest
// existing prefix resolved with its links and the missing names appended. A
// dangling link, a link loop or an unreadable component fails (such a path
// is never taken for a missing name).
[[nodiscard]] Result<std::filesystem::path> canonical_target(std::string_view text);

// The folders of `vars` in canonical form; folders that cannot be made
// canonical are left out.
PathVars canonical_vars(const PathVars& vars);

// A path the scopes permit, as it was judged: its canonical form, the
// folder it is acted on beneath (the innermost folder of a "$NAME" that an
// allow value matching it starts with and that holds it; "/" when no such
// folder does), that folder opened when it was judged (no link on the way)
// and the rest of the path below it ("" for the folder itself). The act
// works beneath `dir`, never looking the text up again.
struct ScopedPath {
  std::filesystem::path canonical;
  std::filesystem::path folder;
  platform::ConfinedDir dir;
  std::string rel;
};

// The judged path when `text` is permitted (deny first, then allow, over
// the "path" values). Refused, or not to be made canonical: an empty error;
// a folder that cannot be opened: the system's text. `vars` must hold
// canonical folders (canonical_vars).
[[nodiscard]] Result<ScopedPath> judge_scoped_path(const CallScopes& scopes, std::string_view text,
                                                   const PathVars& vars);

// Deny first, then allow, over the values of `key` in the call's scopes.
bool scope_permits_url(const CallScopes& scopes, std::string_view url);
bool scope_permits_path(const CallScopes& scopes, const std::filesystem::path& canonical, const PathVars& vars);

}  // namespace vt::shell::plugins
