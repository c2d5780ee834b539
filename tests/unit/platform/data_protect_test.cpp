#include "platform/data_protect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using vt::platform::protect::DataProtector;
using vt::test::mode_of;
using vt::test::read_text;
using vt::test::TempDir;

TEST(DataProtect, RoundTripsAndNeverShowsThePlainText) {
  TempDir d{"vt-protect-"};
  auto p = DataProtector::open_or_create(d.path() / "k" / "token.key");
  ASSERT_TRUE(p) << p.error();
  for (const std::string& plain : {std::string(), std::string("eyJhbGciOi.secret-token"), std::string("令牌 ✓"),
                                   std::string(4096, 'z'), std::string("vtp1:looks-protected")}) {
    auto sealed = p->protect(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(sealed->starts_with("vtp1:"));
    if (plain.size() > 3) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = p->unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce per call.
  EXPECT_NE(*p->protect("same"), *p->protect("same"));
}

TEST(DataProtect, RefusesValuesThatDoNotAuthenticate) {
  TempDir d{"vt-protect-"};
  auto p = DataProtector::open_or_create(d.path() / "a.key");
  auto other = DataProtector::open_or_create(d.path() / "b.key");
  ASSERT_TRUE(p && other);
  std::string sealed = *p->protect("secret-token-value");
  std::string b64 = sealed.substr(5);

  auto flip = [&](std::size_t at) {
    std::string s = b64;
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return "vtp1:" + s;
  };
  struct Case {
    const char* what;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"no prefix", b64},
      {"another key", sealed},
      {"not base64", "vtp1:@@@@"},
      {"base64 with trailing junk", sealed + "!"},
      {"shorter than nonce and tag", "vtp1:AAAA"},
      {"nonce changed", flip(2)},
      {"ciphertext changed", flip(b64.size() / 2)},
      {"tag changed", flip(b64.size() - 4)},
      {"truncated", sealed.substr(0, sealed.size() - 4)},
  };
  for (const Case& c : cases) {
    const DataProtector& with = std::string_view(c.what) == "another key" ? *other : *p;
    auto r = with.unprotect(c.value);
    EXPECT_FALSE(r) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().find("secret-token-value"), std::string::npos) << c.what;
    }
  }
}

TEST(DataProtect, KeyFileIsOwnerOnlyAndOnlyCreatedWhenAsked) {
  TempDir d{"vt-protect-"};
  fs::path key = d.path() / "data" / "veltrano-client" / "token.key";
  auto missing = DataProtector::open_existing(key);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(fs::exists(key.parent_path()));

  auto p = DataProtector::open_or_create(key);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(fs::file_size(key), vt::platform::protect::kKeyBytes);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);

  // The same key opens again, so values survive a restart.
  std::string sealed = *p->protect("t");
  auto again = DataProtector::open_existing(key);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->unprotect(sealed), "t");
}

TEST(DataProtect, MalformedKeyFileIsRefusedAndNeverReplaced) {
  TempDir d{"vt-protect-"};
  for (const std::string& bad : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
    fs::path key = d.path() / ("bad" + std::to_string(bad.size()) + ".key");
    std::ofstream(key, std::ios::binary) << bad;
    EXPECT_FALSE(DataProtector::open_existing(key)) << bad.size();
    EXPECT_FALSE(DataProtector::open_or_create(key)) << bad.size();
    EXPECT_EQ(read_text(key), bad);
  }
}

TEST(DataProtect, RacingFirstUsersShareOneKey) {
  TempDir d{"vt-protect-"};
  fs::path key = d.path() / "veltrano-client" / "token.key";
  constexpr int kRacers = 8;
  std::vector<pid_t> pids;
  for (int i = 0; i < kRacers; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto p = DataProtector::open_or_create(key);
      if (!p) ::_exit(2);
      auto sealed = p->protect("token-" + std::to_string(i));
      std::ofstream(d.path() / ("out" + std::to_string(i))) << *sealed;
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto p = DataProtector::open_existing(key);
  ASSERT_TRUE(p);
  for (int i = 0; i < kRacers; ++i) {
    auto opened = p->unprotect(read_text(d.path() / ("out" + std::to_string(i))));
    ASSERT_TRUE(opened) << "racer " << i << " used a key that did not survive";
    EXPECT_EQ(*opened, "token-" + std::to_string(i));
  }
  // Only the key remains beside the outputs: no temporary leaked.
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
