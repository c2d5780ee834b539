// The web-view address parser and the navigation guard on top of it: what
// parses comes out the same when its own form is parsed again, and the guard
// never keeps in the window an address that a second parse would send out.
#include "runtime/url.hpp"
#include "src/net/url_policy.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  const std::string_view text = fuzz::text_of(data, size);
  const net::NavRules rules{"control.example.com", false, std::string("http://127.0.0.1:8080")};
  const net::NavVerdict verdict = net::navigation_verdict(text, rules);

  auto u = parse_web_url(text);
  if (!u) {
    const std::string scheme = url_scheme(text);
    fuzz::must(verdict != net::NavVerdict::Browser, "an address that does not parse is never opened outside");
    if (scheme == "http" || scheme == "https") {
      fuzz::must(verdict == net::NavVerdict::Block, "an unreadable web page never gets the window");
    }
    return 0;
  }
  const std::string written = u->origin() + u->path_and_rest();
  auto again = parse_web_url(written);
  fuzz::must(again.has_value(), "the parsed form parses again");
  fuzz::must(again->scheme == u->scheme && again->host == u->host && again->port == u->port &&
                 again->host_is_ipv6 == u->host_is_ipv6,
             "scheme, host and port are stable");
  fuzz::must(again->path == u->path && again->query == u->query && again->fragment == u->fragment,
             "path, query and fragment are stable");
  fuzz::must(!again->has_userinfo, "the written form carries no user information");
  if (verdict == net::NavVerdict::Window && (u->scheme == "http" || u->scheme == "https")) {
    fuzz::must(net::navigation_verdict(written, rules) == net::NavVerdict::Window,
               "an address kept in the window stays there when parsed again");
  }
  return 0;
}
