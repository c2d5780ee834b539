#pragma once
// Small text helpers shared by every layer.
#include <filesystem>
#include <string>
#include <string_view>

namespace vt::text {

// Trims ASCII white space (space, \t, \n, \v, \f, \r) only.
std::string_view trim(std::string_view s);
// Trims Unicode white space from both ends of UTF-8 text: U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000. Bytes that are not valid UTF-8 are not white space and stop
// the trim; the middle is left as it is.
std::string_view trim_unicode(std::string_view s);
bool is_blank(std::string_view s);
bool valid_utf8(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view s);
// A text from a peer as it may be shown to the user or logged: every
// character that would not show as itself is written as its code point,
// "\u202E" (beyond U+FFFF "\U000E0001"), and every byte that is not valid
// UTF-8 as "\xFF". Escaped: C0 and C1 controls and DEL, line and paragraph
// separators, format characters (bidi embeddings, overrides and isolates,
// zero-width marks and joiners, the byte order mark, tags, ...) and the
// other default-ignorable characters (variation selectors, fillers), so a
// name can neither reorder what is shown after it nor forge a line of its
// own. White space other than U+0020 is escaped too ("\u3000"), and a run
// of two or more U+0020 is written as its count ("\u0020×180"), so no blank
// stretch can push text onto a line of its own. Other visible characters,
// single spaces and backslashes are kept, so a text already escaped comes
// back unchanged.
std::string visible_text(std::string_view s);
// `shown` (visible_text's output) cut in its middle to at most `max_chars`
// characters, "…" in place of what is left out; an escape is never split.
// Its start and its end stay.
std::string shortened(std::string_view shown, std::size_t max_chars);
// A path as valid UTF-8 text, for messages and JSON.
std::string path_text(const std::filesystem::path& p);
// Length of the valid prefix that ends on a character boundary at or after `at`.
std::size_t boundary_at_or_after(std::string_view s, std::size_t at);
// A URL cut before its first "?" or "#" (for logging URLs that may hold secrets).
std::string_view strip_query_fragment(std::string_view url);
// `s` without the "/" it ends with, if any (a base URL before a path is added).
std::string without_trailing_slashes(std::string_view s);
// Replaces every occurrence of `from` in `s`, left to right; the text put in
// is not searched again. An empty `from` changes nothing.
void replace_all(std::string& s, std::string_view from, std::string_view to);
// Parses an unsigned decimal with an optional leading "+"; no blanks, no sign-only.
bool parse_u64(std::string_view s, unsigned long long& out);

}  // namespace vt::text
