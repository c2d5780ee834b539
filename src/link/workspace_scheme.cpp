#include "src/link/workspace_scheme.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "src/client/config.hpp"
#include "src/net/http_stream.hpp"

namespace vt::link {

namespace {

constexpr std::string_view kRawPrefix = "/api/v1/workspace/raw/";

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hi = hex_value(s[i + 1]);
      auto lo = hex_value(s[i + 2]);
      if (hi && lo) {
        out.push_back(static_cast<char>(*hi * 16 + *lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// "." or "..", as written or as the upstream would read it after one
// decoding (an encoded "/" or "\" inside a segment splits it there).
bool is_dot_segment(std::string_view raw) {
  std::string d = percent_decoded(raw);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= d.size(); ++i) {
    if (i == d.size() || d[i] == '/' || d[i] == '\\') {
      std::string_view piece(d.data() + start, i - start);
      if (piece == "." || piece == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The web view leaves "[", "]", "|", "^" and the like raw in an address;
// RFC 3986 forbids them in a path or query, so they are encoded before the
// upstream request. Encoded bytes ("%XX") pass as they are; a "%" that
// starts no such triple is itself encoded.
std::string encode_for_upstream(std::string_view s) {
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    bool escape = c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) && hex_value(s[i + 2]);
    bool plain = escape || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Workspace content is shown, never run: no script and an opaque origin,
// so a file cannot read its own address (the token is in its path), and no
// type guessed from the bytes.
void add_content_guard(shell::SchemeResponse::Headers& headers) {
  headers.emplace_back("Content-Security-Policy", std::string(kWorkspaceContentPolicy));
  headers.emplace_back("X-Content-Type-Options", "nosniff");
}

// The page's end of an upstream body. Its failure texts are not logged: the
// shell only cuts the body short.
class UpstreamBody final : public shell::BodyStream {
 public:
  explicit UpstreamBody(std::unique_ptr<net::HttpBody> body) : body_(std::move(body)) {}
  boost::asio::awaitable<Result<std::string>> next() override { return body_->next(); }

 private:
  std::unique_ptr<net::HttpBody> body_;
};

}  // namespace

std::string_view scheme_url_path(std::string_view url) {
  std::size_t start = 0;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    start = url.find('/', sep + 3);
    if (start == std::string_view::npos) return {};
  }
  std::string_view path = url.substr(start);
  return path.substr(0, path.find_first_of("?#"));
}

Result<WorkspaceTarget> parse_workspace_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string bad = fmt::format("bad vtws path: {}", path);
  std::string_view rest = path;
  std::string_view seg[4];
  for (int i = 0; i < 3; ++i) {
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return fail(bad);
    seg[i] = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
  }
  seg[3] = rest;
  for (auto s : seg) {
    if (s.empty()) return fail(bad);
  }
  // Every "/"-separated piece, the file path's included.
  for (std::size_t start = 0, i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (is_dot_segment(path.substr(start, i - start))) return fail(bad);
      start = i + 1;
    }
  }
  if (seg[2].find_first_of("&#?") != std::string_view::npos) return fail(bad);
  return WorkspaceTarget{std::string(seg[0]), std::string(seg[1]), std::string(seg[2]), std::string(seg[3])};
}

std::string workspace_upstream_url(std::string_view origin, const WorkspaceTarget& t) {
  std::string url =
      fmt::format("{}{}{}/{}", origin, kRawPrefix, encode_for_upstream(t.second), encode_for_upstream(t.file));
  if (t.selector != "-") {
    url += url.find('?') == std::string::npos ? "?" : "&";
    url += "ws=" + encode_for_upstream(t.selector);
  }
  return url;
}

shell::SchemeResponse workspace_scheme_error(int status, std::string_view message) {
  constexpr std::string_view kType = "text/plain; charset=utf-8";
  shell::SchemeResponse r;
  r.status = status;
  r.mime = std::string(kType);
  r.headers = {{"Content-Type", std::string(kType)}, {"Cache-Control", "no-store"}};
  add_content_guard(r.headers);
  r.body = std::string(message);
  return r;
}

boost::asio::awaitable<shell::SchemeResponse> handle_workspace_scheme(shell::SchemeRequest request,
                                                                      WorkspaceSchemeOptions options,
                                                                      std::shared_ptr<net::HttpStreamer> streamer) {
  auto target = parse_workspace_path(scheme_url_path(request.url));
  if (!target) co_return workspace_scheme_error(400, target.error());
  if (has_control(target->token)) {
    co_return workspace_scheme_error(502, "proxy: invalid Authorization header value (control character in token)");
  }

  net::HttpRequest up;
  up.method = "GET";
  up.url = workspace_upstream_url(options.origin.empty() ? client::production_origin() : options.origin, *target);
  up.headers = {{"Authorization", "Bearer " + target->token}, {"X-VT-Client", "1"}};
  up.suppress_default_headers = true;
  up.timeout = options.timeout;
  up.extra_ca_file = options.extra_ca_file;

  net::StreamedResult r = co_await streamer->open(std::move(up));
  if (!r) co_return workspace_scheme_error(502, fmt::format("proxy: {}", r.error().text));

  std::string mime;
  shell::SchemeResponse::Headers headers{{"Cache-Control", "no-store"}};
  if (auto type = r->head.header("Content-Type"); type && !type->empty()) {
    mime = std::string(*type);
    headers.emplace_back("Content-Type", mime);
  }
  add_content_guard(headers);
  auto body = std::make_shared<UpstreamBody>(std::move(r->body));
  co_return shell::SchemeResponse::streamed(static_cast<int>(r->head.status), std::move(mime), std::move(body),
                                            r->length, std::move(headers));
}

shell::SchemeHandler workspace_scheme_handler(WorkspaceSchemeOptions options) {
  auto streamer = std::make_shared<net::HttpStreamer>();
  return [options = std::move(options), streamer](shell::AppHandle, shell::SchemeRequest req) {
    return handle_workspace_scheme(std::move(req), options, streamer);
  };
}

}  // namespace vt::link
