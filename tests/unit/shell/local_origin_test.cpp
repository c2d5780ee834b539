// The embedded start page and how the local origin serves it.
#include <gtest/gtest.h>

#include "shell/core/assets.hpp"

namespace vt::app {
shell::EmbeddedAssetData embedded_asset_data();
}

namespace vt::shell {
namespace {

class LocalOrigin : public ::testing::Test {
 protected:
  EmbeddedAssets assets{app::embedded_asset_data()};
};

TEST_F(LocalOrigin, LookupOrderServesThePageForEveryUnknownPath) {
  auto doc = assets.get("/index.html");
  auto script = assets.get("/assets/index-BoN-CrwL.js");
  ASSERT_TRUE(doc && script);
  struct Case {
    const char* path;
    const char* mime;
    const std::string* body;
  } cases[] = {
      {"", "text/html", &*doc},
      {"/", "text/html", &*doc},
      {"/index.html", "text/html", &*doc},
      {"/%69ndex.html", "text/html", &*doc},
      {"/index", "text/html", &*doc},
      {"/assets", "text/html", &*doc},
      {"/assets/", "text/html", &*doc},
      {"/nothing/here.png", "text/html", &*doc},
      {"/assets/index-BoN-CrwL.js", "text/javascript", &*script},
      {"/assets/index-BoN-CrwL.js?v=1", "text/javascript", &*script},
      {"/assets/index-BoN-CrwL.js#top", "text/javascript", &*script},
      {"/assets/INDEX-BoN-CrwL.js", "text/html", &*doc},
  };
  for (const auto& c : cases) {
    AssetResponse r = serve_local_origin(assets, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.mime, c.mime) << c.path;
    EXPECT_EQ(r.body, *c.body) << c.path;
  }
}

TEST_F(LocalOrigin, DocumentLoadsOnlyItsOneModuleScript) {
  EXPECT_EQ(app::embedded_asset_data().files.size(), 2u);
  std::string doc = *assets.get("/index.html");
  EXPECT_EQ(doc.rfind("\xEF\xBB\xBF", 0), std::string::npos);
  EXPECT_NE(doc.find("<script type=\"module\" crossorigin src=\"/assets/index-BoN-CrwL.js\"></script>"),
            std::string::npos);
}

TEST(LocalOriginBroken, UndecodableStreamsAreAbsentAndTheLastResortIs500) {
  static const std::uint8_t junk[] = {1, 2, 3, 4, 5};
  static const EmbeddedFile files[] = {{"/index.html", junk}};
  // Perfect hash over one key: a single slot.
  static const std::int16_t slots[] = {0};
  EmbeddedAssets broken(EmbeddedAssetData{files, slots, 0});
  EXPECT_FALSE(broken.get("/index.html"));
  EXPECT_FALSE(broken.get("/other"));
  AssetResponse r = serve_local_origin(broken, "/");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.mime, "text/plain");
}

}  // namespace
}  // namespace vt::shell
