// The real client with its GTK window against a fake control plane: after a
// session whose page address carries the access token, nothing the web
// engine keeps on disk holds that token, in any of the forms a cache,
// storage or record would write it, and the engine data an earlier run
// left is gone while the token key beside it stays.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "platform/data_protect.hpp"
#include "runtime/base64.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// "+" and "/" make the percent-encoded form differ from the clear one.
constexpr std::string_view kToken = "tok.AtRest+E2E/9Qx7zW";

// Cacheable on purpose, and it stores what it was given wherever a page can.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>control plane</title><script src="/app.js"></script></head>
<body><p>control plane page</p>
<script>
window.addEventListener('load', function () {
  var t = new URLSearchParams(location.search).get('token') || '';
  try { localStorage.setItem('t', t); localStorage.setItem('href', location.href); } catch (e) {}
  try { sessionStorage.setItem('t', t); } catch (e) {}
  document.cookie = 'c=' + encodeURIComponent(t) + '; max-age=86400; path=/';
  fetch('/data.json?token=' + encodeURIComponent(t)).then(function () {
    return fetch('/report?stored');
  });
});
</script></body></html>)HTML";

// Every run of `token`'s bytes as base64 would write it, at each of the three
// alignments it can have inside a longer text (only the characters the token
// alone decides).
std::vector<std::string> base64_forms(std::string_view token) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < 3; ++k) {
    std::string text = base64::encode(std::string(k, '\0') + std::string(token));
    std::size_t from = (k * 8 + 5) / 6;
    std::size_t to = ((k + token.size()) * 8) / 6;
    std::string core = text.substr(from, to - from);
    out.push_back(core);
    std::string url_safe = core;
    for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    out.push_back(url_safe);
  }
  return out;
}

std::string percent_encoded(std::string_view token, bool upper) {
  static constexpr char kHex[] = "0123456789ABCDEF0123456789abcdef";
  std::string out;
  for (unsigned char c : token) {
    if (std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[(c >> 4) + (upper ? 0 : 16)];
      out += kHex[(c & 15) + (upper ? 0 : 16)];
    }
  }
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Finding {
  fs::path file;
  std::string form;
};

// Files under `home` holding any of `forms` (UTF-16 copies included, as a
// database may keep text), apart from `skip`.
std::vector<Finding> files_holding(const fs::path& home, const std::vector<std::string>& forms,
                                   const std::vector<fs::path>& skip) {
  std::vector<Finding> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) continue;
    const std::string data = read_all(it->path());
    for (const std::string& f : forms) {
      std::string wide;
      for (char c : f) {
        wide += c;
        wide += '\0';
      }
      if (data.find(f) != std::string::npos || data.find(wide) != std::string::npos) {
        found.push_back({it->path(), f});
        break;
      }
    }
  }
  return found;
}

std::string listing(const fs::path& root) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    out += it->path().string() + "\n";
  }
  return out;
}

TEST(EngineData, NoTokenAtRestAfterASessionAndTheOldEngineDataIsGone) {
  test::TempHome home;
  const fs::path cache = home.path() / ".cache" / "veltrano-client";
  const fs::path data = home.path() / ".local" / "share" / "veltrano-client";

  // What an earlier release's engine left: its disk cache and web storage.
  const fs::path old_record = cache / "WebKitCache" / "Version 16" / "Records" / "A1" / "Resource" / "B2";
  const fs::path old_storage = data / "localstorage" / "http_127.0.0.1_1.localstorage";
  test::write_text(old_record, "GET http://127.0.0.1:1/index.html?token=" + std::string(kToken));
  test::write_text(old_storage, std::string(kToken));

  // The stored token in its protected form, under a key that must survive.
  const fs::path key = data / "token.key";
  auto protector = platform::protect::DataProtector::open_or_create(key);
  ASSERT_TRUE(protector) << protector.error();
  auto sealed = protector->protect(kToken);
  ASSERT_TRUE(sealed) << sealed.error();
  const std::string key_bytes = read_all(key);

  test::FakeControlPlane cp;
  cp.on_http("/api/health", test::HttpReply(204));
  const test::Headers html{{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "max-age=86400"}};
  cp.on_http("/index.html", test::HttpReply(200, kPage, html));
  cp.on_http("/app.js", test::HttpReply(200, "window.appLoaded = true;",
                                        {{"Content-Type", "text/javascript"}, {"Cache-Control", "max-age=86400"}}));
  cp.on_http("/data.json", test::HttpReply(200, "{\"ok\":true}",
                                           {{"Content-Type", "application/json"}, {"Cache-Control", "max-age=86400"}}));
  cp.on_http("/report", test::HttpReply(204));
  const fs::path config = test::write_client_config(home.path(), cp.ws_url(), *sealed);
  {
    test::ClientProcess p(VT_CLIENT_BINARY, {}, test::window_client_env(home.path()));
    auto stored = [&] {
      for (const auto& r : cp.http_requests()) {
        if (r.target == "/report?stored") return true;
      }
      return false;
    };
    ASSERT_TRUE(test::eventually(stored, 60s)) << test::client_log(home.path());
    // The page really had the token to store.
    bool token_seen = false;
    for (const auto& r : cp.http_requests()) token_seen = token_seen || r.target.find("token=") != std::string::npos;
    EXPECT_TRUE(token_seen);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(20s), 0);
  }

  std::vector<std::string> forms{std::string(kToken), percent_encoded(kToken, true), percent_encoded(kToken, false)};
  for (auto& f : base64_forms(kToken)) forms.push_back(std::move(f));
  std::vector<fs::path> skip{config};
  for (const auto& r : fs::recursive_directory_iterator(home.path())) {
    if (r.path().filename() == "exec_host.token") skip.push_back(r.path());
  }
  for (const Finding& f : files_holding(home.path(), forms, skip)) {
    ADD_FAILURE() << f.file << " holds the token as `" << f.form << "`";
  }

  EXPECT_FALSE(fs::exists(old_record)) << listing(home.path());
  EXPECT_FALSE(fs::exists(old_storage)) << listing(home.path());
  EXPECT_EQ(read_all(key), key_bytes);
  // The engine kept nothing of this run either: only the key is left.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(cache, ec)) ADD_FAILURE() << "left by the engine: " << e.path();
  for (const auto& e : fs::directory_iterator(data)) {
    if (e.path() != key) ADD_FAILURE() << "left by the engine: " << e.path();
  }
}

}  // namespace
}  // namespace vt
