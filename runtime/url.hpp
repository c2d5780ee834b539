#pragma once
// The one strict URL parser. Every URL the client connects to or judges goes
// through it: absolute URIs only (RFC 3986 via Boost.URL), no backslashes, no
// control characters or blanks. Scheme and host come out lower-cased.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace vt {

struct Url {
  std::string scheme;          // "https"
  std::string host;            // "example.com", "127.0.0.1", "::1" (no brackets)
  bool host_is_ipv6 = false;
  bool has_authority = false;
  bool has_userinfo = false;
  std::optional<std::uint16_t> port;  // as written; none when absent
  std::string path;            // encoded, "" or "/..."
  std::optional<std::string> query;     // encoded, without "?"
  std::optional<std::string> fragment;  // encoded, without "#"

  // Port as written, else the scheme's default (http/ws 80, https/wss 443).
  std::optional<std::uint16_t> effective_port() const;
  // Host as written in a URL: IPv6 in brackets.
  std::string host_for_url() const;
  // Path with "?query" and "#fragment" as they were written.
  std::string path_and_rest() const;
};

Result<Url> parse_url(std::string_view text);

}  // namespace vt
