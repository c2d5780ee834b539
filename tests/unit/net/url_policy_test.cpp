#include "src/net/url_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(UrlPolicy, LoopbackFollowsItsOwnAlgorithm) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ws://127.0.0.1:8080/ws", true},
      {"WSS://LOCALHOST/ws", true},
      {"  http://localhost  ", true},
      {"http://user:p@ss@localhost:3000/", true},
      {"https://[::1]:8443/", true},
      {"https://[::1", true},
      {"ws://localhost?x", true},
      {"ws://localhost#x", true},
      {"ws://127.0.0.2/", false},
      {"localhost:8080", false},
      {"ftp://localhost/", false},
      {"ws://localhost2/", false},
      {"ws://localhost.evil.com/", false},
      {"ws://evil.com/@localhost", false},
      {"ws://[::2]/", false},
      {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(vt::net::is_loopback_url(url), want) << url;
}

TEST(UrlPolicy, LoggableFormDropsWhatMayHoldASecret) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://cp.example/index.html?token=abc#x", "https://cp.example/index.html"},
      {"wss://user:pw@cp.example:8443/ws?token=abc", "wss://cp.example:8443/ws"},
      {"http://a@b@cp.example/p", "http://cp.example/p"},
      {"vtws://localhost/SECRET-TOKEN/file.md", "vtws://localhost/…"},
      {"VTWS://localhost/SECRET-TOKEN/file.md?x", "VTWS://localhost/…"},
      {"vtws://localhost", "vtws://localhost"},
      {"data:text/html,secret", "data:"},
      // A "://" later on is data, not an authority.
      {"data:text/html,<a href=https://cp.example/SECRET>x</a>", "data:"},
      {"data:,x://user:pw@cp.example/SECRET", "data:"},
      {"blob:https://cp.example/SECRET-UUID", "blob:"},
      {"javascript:fetch('https://cp.example/'+SECRET)", "javascript:"},
      {"mailto:someone@cp.example", "mailto:"},
      {"bad scheme://user:pw@cp.example/SECRET", "bad scheme:"},
      {"https:cp.example/SECRET", "https:"},
      {"not a url ?token=abc", "not a url "},
      {"", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(vt::net::loggable_url(raw), want) << raw;
}

}  // namespace
