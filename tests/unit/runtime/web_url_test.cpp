// Addresses as the web view and pages hand them (WHATWG forms).
#include <gtest/gtest.h>

#include <string>

#include "runtime/url.hpp"

namespace vt {
namespace {

using namespace std::string_literals;

TEST(WebUrl, ReadsWhatTheBrowserReads) {
  struct Case {
    std::string in;
    const char* scheme;
    const char* host;
    bool ipv6;
    int port;  // as kept, -1 when none
    bool userinfo;
    const char* path;
    const char* query;     // nullptr when none
    const char* fragment;  // nullptr when none
  } cases[] = {
      // Raw in WHATWG's canonical form, forbidden by RFC 3986.
      {"https://www.example.org/?a[]=1", "https", "www.example.org", false, -1, false, "/", "a%5B%5D=1", nullptr},
      {"https://www.example.org/a|b", "https", "www.example.org", false, -1, false, "/a%7Cb", nullptr, nullptr},
      {"https://www.example.org/a[1]^x", "https", "www.example.org", false, -1, false, "/a%5B1%5D%5Ex", nullptr,
       nullptr},
      {"https://www.example.org/?q=a^b", "https", "www.example.org", false, -1, false, "/", "q=a%5Eb", nullptr},
      {"https://x.org/?q={`}", "https", "x.org", false, -1, false, "/", "q=%7B%60%7D", nullptr},
      {"https://x.org/?q=a\\b|c", "https", "x.org", false, -1, false, "/", "q=a%5Cb%7Cc", nullptr},
      {"https://x.org/?it's", "https", "x.org", false, -1, false, "/", "it%27s", nullptr},
      {"https://x.org/?a=%zz&b=%41", "https", "x.org", false, -1, false, "/", "a=%25zz&b=%41", nullptr},
      {"https://x.org/p#a#b[c]{`}", "https", "x.org", false, -1, false, "/p", nullptr, "a%23b%5Bc%5D%7B%60%7D"},
      {"https://x.org/p?#", "https", "x.org", false, -1, false, "/p", "", ""},
      {"https://x.org/\xE6\x96\x87?\xE6\x96\x87", "https", "x.org", false, -1, false, "/%E6%96%87", "%E6%96%87",
       nullptr},
      // User information is flagged, never kept; "@" alone is none.
      {"https://user:pw@www.example.org/", "https", "www.example.org", false, -1, true, "/", nullptr, nullptr},
      {"https://user@www.example.org/", "https", "www.example.org", false, -1, true, "/", nullptr, nullptr},
      {"http://a@b@c.org/", "http", "c.org", false, -1, true, "/", nullptr, nullptr},
      {"https://@www.example.org/", "https", "www.example.org", false, -1, false, "/", nullptr, nullptr},
      {"https://:@www.example.org/", "https", "www.example.org", false, -1, false, "/", nullptr, nullptr},
      {"https://x.org/?u@h", "https", "x.org", false, -1, false, "/", "u@h", nullptr},
      // IPv6 in its WHATWG serialisation, without brackets.
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http", "::1", true, 8080, false, "/", nullptr, nullptr},
      {"http://[::FFFF:1.2.3.4]/", "http", "::ffff:102:304", true, -1, false, "/", nullptr, nullptr},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http", "2001:db8::1:0:0:1", true, -1, false, "/", nullptr, nullptr},
      {"http://[1:0:2:3:4:5:6:7]/", "http", "1:0:2:3:4:5:6:7", true, -1, false, "/", nullptr, nullptr},
      {"http://[::]/", "http", "::", true, -1, false, "/", nullptr, nullptr},
      // Case, trailing dot, escapes in the host.
      {"HTTPS://WWW.Example.ORG/Path", "https", "www.example.org", false, -1, false, "/Path", nullptr, nullptr},
      {"https://www.example.org./", "https", "www.example.org.", false, -1, false, "/", nullptr, nullptr},
      {"https://www.%65xample.org/", "https", "www.example.org", false, -1, false, "/", nullptr, nullptr},
      {"https://%57%57%57.example.org", "https", "www.example.org", false, -1, false, "/", nullptr, nullptr},
      // IPv4 in every spelling WHATWG takes.
      {"http://0x7f.1/", "http", "127.0.0.1", false, -1, false, "/", nullptr, nullptr},
      {"http://2130706433/", "http", "127.0.0.1", false, -1, false, "/", nullptr, nullptr},
      {"http://0177.0.0.1/", "http", "127.0.0.1", false, -1, false, "/", nullptr, nullptr},
      {"http://127.0.0.1./", "http", "127.0.0.1", false, -1, false, "/", nullptr, nullptr},
      {"http://0x7F.0.0.0x/", "http", "127.0.0.0", false, -1, false, "/", nullptr, nullptr},
      {"http://%31%32%37.1/", "http", "127.0.0.1", false, -1, false, "/", nullptr, nullptr},
      // Default ports go, others stay; leading zeros are read.
      {"https://www.example.org:443/", "https", "www.example.org", false, -1, false, "/", nullptr, nullptr},
      {"http://x.org:80/", "http", "x.org", false, -1, false, "/", nullptr, nullptr},
      {"wss://x.org:443/ws", "wss", "x.org", false, -1, false, "/ws", nullptr, nullptr},
      {"ws://x.org:00080/ws", "ws", "x.org", false, -1, false, "/ws", nullptr, nullptr},
      {"https://x.org:80/", "https", "x.org", false, 80, false, "/", nullptr, nullptr},
      {"http://x.org:08080/", "http", "x.org", false, 8080, false, "/", nullptr, nullptr},
      {"http://x.org:/", "http", "x.org", false, -1, false, "/", nullptr, nullptr},
      // Paths as WHATWG builds them.
      {"https://x.org", "https", "x.org", false, -1, false, "/", nullptr, nullptr},
      {"https://x.org/a/../b/./c", "https", "x.org", false, -1, false, "/b/c", nullptr, nullptr},
      {"https://x.org/a/%2e%2E/b/%2e", "https", "x.org", false, -1, false, "/b/", nullptr, nullptr},
      {"https://x.org/../../", "https", "x.org", false, -1, false, "/", nullptr, nullptr},
      {"https:x.org/p", "https", "x.org", false, -1, false, "/p", nullptr, nullptr},
      {"https:///x.org/p", "https", "x.org", false, -1, false, "/p", nullptr, nullptr},
      // Our own schemes: opaque hosts, kept as written.
      {"vtws://localhost/tok/a[1].md", "vtws", "localhost", false, -1, false, "/tok/a%5B1%5D.md", nullptr, nullptr},
      {"vtws://localhost/tok/a\\b", "vtws", "localhost", false, -1, false, "/tok/a%5Cb", nullptr, nullptr},
      {"vtapp://localhost/index.html?x=1#f", "vtapp", "localhost", false, -1, false, "/index.html", "x=1", "f"},
      {"VTAPP://LocalHost/", "vtapp", "LocalHost", false, -1, false, "/", nullptr, nullptr},
      {"vtapp://localhost", "vtapp", "localhost", false, -1, false, "", nullptr, nullptr},
      {"vtapp://localhost:443/", "vtapp", "localhost", false, 443, false, "/", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse_web_url(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->host_is_ipv6, c.ipv6) << c.in;
    EXPECT_TRUE(u->has_authority) << c.in;
    EXPECT_EQ(u->port ? int(*u->port) : -1, c.port) << c.in;
    EXPECT_EQ(u->has_userinfo, c.userinfo) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->query, c.query ? std::optional<std::string>(c.query) : std::nullopt) << c.in;
    EXPECT_EQ(u->fragment, c.fragment ? std::optional<std::string>(c.fragment) : std::nullopt) << c.in;
  }
}

TEST(WebUrl, RefusesWhatItCannotReadExactly) {
  std::string cases[] = {
      // Blanks, control characters, NUL, bytes that are not UTF-8.
      "https://x.org/a b",
      " https://x.org/",
      "https://x.org/\t",
      "https://x.org/\n",
      "https://x.org/\x7F",
      "https://x.org/\0a"s,
      "https://x.org/\xFF",
      // A backslash before the query of a special scheme.
      "https://x.org/a\\b",
      "https://x.org\\@evil.org/",
      "http:\\\\x.org/",
      // Hosts.
      "https://ex%zzample.org/",
      "https://ex%00ample.org/",
      "https://%E4%BE%8B.org/",
      "https://\xE4\xBE\x8B.org/",
      "https://a^b.org/",
      "https://a|b.org/",
      "https://a%2Fb.org/",
      "https://[::1/",
      "https://[::1]x/",
      "https://[::1%25eth0]/",
      "https://%5B::1%5D/",
      "http://1.2.3.256/",
      "http://example.1/",
      "http://0x100000000/",
      "http://1.2.3.4.5/",
      "http://1..2/",
      "https:///",
      "https://",
      "https://u@/",
      "https://:443/",
      // A name that begins like an IPv4 address (found by fuzzing: the path came out wrong).
      "http:127.0.0.1trol.example.comom//",
      "http://1.2.3.4x/",
      "vtws://lo%41/",
      "vtapp:///index.html",
      "vtapp://lo^calhost/",
      // Ports.
      "https://x.org:65536/",
      "https://x.org:8a/",
      "https://x.org:-1/",
      "https://x.org:1:2/",
      // Schemes we do not read, and no scheme.
      "ftp://x.org/",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "about:blank",
      "data:text/html,x",
      "vtapp:index.html",
      "vtapp:/index.html",
      "/relative",
      "x.org/p",
      "",
      "1http://x.org/",
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_web_url(c)) << c;
  }
}

TEST(WebUrl, OriginAsTheBrowserSerialisesIt) {
  struct Case {
    const char* in;
    const char* origin;
  } cases[] = {
      {"https://X.org:443/a?b", "https://x.org"},
      {"http://x.org:8080/", "http://x.org:8080"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"wss://x.org/ws", "wss://x.org"},
      {"vtapp://localhost/index.html", "vtapp://localhost"},
  };
  for (const auto& c : cases) {
    auto web = parse_web_url(c.in);
    ASSERT_TRUE(web) << c.in;
    EXPECT_EQ(web->origin(), c.origin) << c.in;
    // The strict reader keeps ":443" as written; its origin drops it too.
    auto strict = parse_url(c.in);
    ASSERT_TRUE(strict) << c.in;
    EXPECT_EQ(strict->origin(), c.origin) << c.in;
  }
}

TEST(WebUrl, SchemeOfAnAddressThatMayNotParse) {
  struct Case {
    const char* in;
    const char* scheme;
  } cases[] = {
      {"HTTPS://x.org/a b", "https"},
      {" http://x", "http"},
      {"ht\ttp://x", "http"},
      {"vtws://localhost/", "vtws"},
      {"no-colon", ""},
      {"1ab://x", ""},
      {"a b://x", ""},
      {"://x", ""},
      {"c++.x-y:z", "c++.x-y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_scheme(c.in), c.scheme) << c.in;
  }
}

}  // namespace
}  // namespace vt
