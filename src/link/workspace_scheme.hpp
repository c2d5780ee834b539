#pragma once
// The `vtws` scheme: a page asks for "{base}{token}/{second}/{selector}/{file}"
// and gets the control plane's raw workspace file, fetched with exactly two
// headers of the client's own (Authorization, X-VT-Client) and marked
// no-store. Nothing is logged: the first segment is a bearer token.
//
// Every reply, errors included, carries kWorkspaceContentPolicy and
// "X-Content-Type-Options: nosniff": workspace content is shown (images,
// text, styles), never run and never sending. An HTML file shows without
// its scripts, in an opaque origin of its own; its forms do not submit, and
// it reaches nothing but `vtws` (no ping, preload, outside image, style,
// font, medium, frame or plug-in, no base address elsewhere).
//
// The body is streamed: the page gets it as the upstream sends it, at the
// page's pace, with bounded memory; the 30 s limit covers the whole exchange.
//
// Thread rules: the handler runs on the async runtime (the shell spawns it);
// the upstream transfer runs on the streamer's thread. Neither runs on, nor
// blocks, the main thread.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "shell/core/app.hpp"
#include "src/net/http_stream.hpp"

namespace vt::link {

inline constexpr std::string_view kWorkspaceScheme = "vtws";
// Sent with every reply. `sandbox` keeps scripts, forms, popups and the
// top window out of the content's reach; the fetch directives keep every
// request it makes on `vtws` itself (the address of a page of ours carries
// the token: a ping, a preload or an outside image would hand it on), and
// refuse those a script-free document has no use for to show itself
// (pings and fetches, plug-ins, a base address elsewhere).
inline constexpr std::string_view kWorkspaceContentPolicy =
    "sandbox; default-src 'none'; img-src vtws: data:; style-src vtws: 'unsafe-inline'; font-src vtws: data:; "
    "media-src vtws:; frame-src vtws:; child-src vtws:; object-src 'none'; script-src 'none'; worker-src 'none'; "
    "connect-src 'none'; manifest-src 'none'; form-action 'none'; base-uri 'none'";
// The only bound of one upstream exchange.
inline constexpr std::chrono::milliseconds kWorkspaceUpstreamTimeout{30000};

struct WorkspaceSchemeOptions {
  std::string origin;  // the upstream origin; empty: production_origin()
  std::chrono::milliseconds timeout = kWorkspaceUpstreamTimeout;
  std::string extra_ca_file;  // tests only
};

// The four segments of a request path, used exactly as they appear.
struct WorkspaceTarget {
  std::string token;
  std::string second;
  std::string selector;  // "-": none
  std::string file;      // may hold further "/"
};

// The raw path of a scheme URL: after the authority, before "?" or "#".
std::string_view scheme_url_path(std::string_view url);

// Splits a raw path (leading "/" removed). Refused with 400
// "bad vtws path: {path without leading slashes}": a missing or empty
// segment, a "." or ".." segment (raw or percent-encoded), a selector
// holding "&", "#" or "?".
[[nodiscard]] Result<WorkspaceTarget> parse_workspace_path(std::string_view path);

// "{origin}/api/v1/workspace/raw/{second}/{file}", plus "ws={selector}".
std::string workspace_upstream_url(std::string_view origin, const WorkspaceTarget& t);

// Status, the message as UTF-8 text/plain, no-store, the content guard.
shell::SchemeResponse workspace_scheme_error(int status, std::string_view message);

boost::asio::awaitable<shell::SchemeResponse> handle_workspace_scheme(shell::SchemeRequest request,
                                                                      WorkspaceSchemeOptions options,
                                                                      std::shared_ptr<net::HttpStreamer> streamer);

// The handler to register: builder.register_uri_scheme("vtws", workspace_scheme_handler()).
// It holds one streamer for all its requests.
shell::SchemeHandler workspace_scheme_handler(WorkspaceSchemeOptions options = {});

}  // namespace vt::link
