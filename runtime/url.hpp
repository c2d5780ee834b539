#pragma once
// URL parsing, in two entries.
//
// parse_url: the strict parser for what the client connects to (ws_url, the
// control plane's HTTP base): absolute URIs only (RFC 3986 via Boost.URL), no
// backslashes, no control characters or blanks. Scheme and host come out
// lower-cased, the port as written.
//
// parse_web_url: addresses that come from the web view or from a page. It
// takes what a WHATWG URL parser (the browser's) takes for http, https, ws,
// wss, vtapp and vtws, percent-encodes the characters RFC 3986 forbids where
// WHATWG leaves them raw (`[`, `]`, `|`, `^` and `\` of a vtapp/vtws path in
// paths; those and `{`, `}`, "`" and a second `#` in queries and fragments;
// non-ASCII text everywhere but the host), and hands the result to
// parse_url. Scheme, host and port come out as the browser sees them:
//   - scheme lower-cased; any other scheme is refused;
//   - http/https/ws/wss hosts: percent-decoded, lower-cased, IPv4 in every
//     WHATWG spelling (`0x7f.1`, `2130706433`, `127.0.0.1.`) as dotted
//     decimal; a trailing dot of a domain is kept, as the browser keeps it,
//     so "example.org." does not equal "example.org" (callers compare hosts
//     against patterns: the unusual spelling matches none, which fails
//     closed);
//   - vtapp/vtws hosts are opaque to WHATWG: kept as written (case too); one
//     holding '%' is refused;
//   - IPv6 without brackets in its WHATWG form ("::1", "::ffff:102:304"),
//     host_is_ipv6 set;
//   - the scheme's default port (http/ws 80, https/wss 443) is dropped, as
//     the browser drops it: `port` is empty then;
//   - user information only flagged (has_userinfo, as the browser's: `@` alone
//     gives none), never kept;
//   - the path with dot segments resolved, "/" for an empty http(s) path.
// Path, query and fragment are the browser's with those extra characters
// encoded; decoding either gives the same text.
//
// Refused (fail closed; callers take a refusal for "not ours"): control
// characters, blanks and NUL anywhere (the browser strips some of them; we do
// not guess), invalid UTF-8, a backslash before the query of an
// http/https/ws/wss address (WHATWG reads it as "/"), a host that is not
// ASCII after decoding (it would need IDNA), a host with characters outside
// RFC 3986's, no host, and a vtapp/vtws address without "//".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace vt {

struct Url {
  std::string scheme;  // "https"
  std::string host;    // "example.com", "127.0.0.1", "::1" (no brackets)
  bool host_is_ipv6 = false;
  bool has_authority = false;
  bool has_userinfo = false;
  std::optional<std::uint16_t> port;    // as written; none when absent
  std::string path;                     // encoded, "" or "/..."
  std::optional<std::string> query;     // encoded, without "?"
  std::optional<std::string> fragment;  // encoded, without "#"

  // Port as written, else the scheme's default (http/ws 80, https/wss 443).
  std::optional<std::uint16_t> effective_port() const;
  // Host as written in a URL: IPv6 in brackets.
  std::string host_for_url() const;
  // Path with "?query" and "#fragment" as they were written.
  std::string path_and_rest() const;
  // "scheme://host[:port]" with the port only when it is not the scheme's
  // default: the serialised origin a browser compares for http(s) and ws(s).
  std::string origin() const;
};

[[nodiscard]] Result<Url> parse_url(std::string_view text);

[[nodiscard]] Result<Url> parse_web_url(std::string_view text);

// The lower-cased scheme of `text` as a WHATWG parser reads it (leading C0
// controls and blanks skipped, tabs and newlines ignored), or "" when it has
// none. For deciding what to do with an address that does not parse: an
// "http" or "https" one is a web page even then.
std::string url_scheme(std::string_view text);

}  // namespace vt
