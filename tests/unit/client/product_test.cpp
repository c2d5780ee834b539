#include "src/client/product.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "runtime/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using vt::client::ProductVariant;
using vt::log::Level;

using Captured = vt::test::LogCapture::Entry;
using vt::test::take_logs;
using vt::test::write_text;

class ProductLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vt-product-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    res_ = tmpl;
    ::unsetenv("VT_DEV");
    ::unsetenv("VT_SOURCE_DIR");
    take_logs();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(res_, ec);
    ::unsetenv("VT_DEV");
    ::unsetenv("VT_SOURCE_DIR");
  }
  fs::path res_;
};

void expect_same(const ProductVariant& a, const ProductVariant& b) {
  EXPECT_EQ(a.variant, b.variant);
  EXPECT_EQ(a.display_name, b.display_name);
  EXPECT_EQ(a.control_plane.ws_url, b.control_plane.ws_url);
  EXPECT_EQ(a.control_plane.api_base, b.control_plane.api_base);
  EXPECT_EQ(a.control_plane.allow_user_override, b.control_plane.allow_user_override);
  EXPECT_EQ(a.workspace_prefix, b.workspace_prefix);
  EXPECT_EQ(a.assets.delivery, b.assets.delivery);
  EXPECT_EQ(a.features.allow_local_exec, b.features.allow_local_exec);
  EXPECT_EQ(a.features.allow_cloud_fallback, b.features.allow_cloud_fallback);
  EXPECT_EQ(a.features.pairing_required, b.features.pairing_required);
}

TEST(ProductNormalizeVariant, MapsTheFivePrivateSpellingsAndEverythingElseToSaas) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"private", "private"},
      {"  Self-Hosted \t", "private"},
      {"SELFHOSTED", "private"},
      {"私有化", "private"},
      {"Private_Cloud", "private"},
      {"\nprivate\r\n", "private"},
      {"SaaS", "saas"},
      {"cloud", "saas"},
      {"", "saas"},
      {"private cloud", "saas"},
      {"self hosted", "saas"},
      {"privat", "saas"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(vt::client::normalize_variant(in), want) << '"' << in << '"';
}

TEST(ProductChooseVariantName, EnvironmentWinsOnlyWhenItHoldsText) {
  using vt::client::choose_variant_name;
  EXPECT_EQ(choose_variant_name(std::string("  Private  "), "saas"), "private");
  EXPECT_EQ(choose_variant_name(std::string("cloud"), "private"), "saas");
  EXPECT_EQ(choose_variant_name(std::string("   "), "private"), "private");
  EXPECT_EQ(choose_variant_name(std::string(""), "private"), "private");
  EXPECT_EQ(choose_variant_name(std::string("\xFFprivate"), "private"), "private");
  EXPECT_EQ(choose_variant_name(std::string("\xFF"), "saas"), "saas");
  EXPECT_EQ(choose_variant_name(std::nullopt, " self-hosted "), "private");
  EXPECT_EQ(choose_variant_name(std::nullopt, ""), "saas");
}

TEST(ProductParse, DefaultsDifferByLevel) {
  auto empty = vt::client::parse_product_variant("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->variant, "saas");
  EXPECT_EQ(empty->display_name, "");
  EXPECT_EQ(empty->control_plane.ws_url, "");
  EXPECT_EQ(empty->control_plane.api_base, "");
  EXPECT_FALSE(empty->control_plane.allow_user_override);
  EXPECT_EQ(empty->workspace_prefix, "veltrano");
  EXPECT_EQ(empty->assets.delivery, "");
  EXPECT_TRUE(empty->features.allow_local_exec);
  EXPECT_FALSE(empty->features.allow_cloud_fallback);
  EXPECT_TRUE(empty->features.pairing_required);

  auto present = vt::client::parse_product_variant(R"({"control_plane": {}, "assets": {}, "features": {}})");
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->control_plane.allow_user_override);
  EXPECT_EQ(present->assets.delivery, "cloud");

  auto null_features = vt::client::parse_product_variant(R"({"features": null})");
  ASSERT_TRUE(null_features);
  expect_same(*null_features, *empty);

  auto full = vt::client::parse_product_variant(R"({"variant": "private", "display_name": "D", "x": [1],
      "control_plane": {"ws_url": "wss://h/ws", "api_base": "https://h", "allow_user_override": false, "y": 1},
      "workspace_prefix": "p", "assets": {"delivery": "customer_env"},
      "features": {"allow_local_exec": false, "pairing_required": false}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->control_plane.ws_url, "wss://h/ws");
  EXPECT_EQ(full->control_plane.api_base, "https://h");
  EXPECT_FALSE(full->control_plane.allow_user_override);
  EXPECT_EQ(full->workspace_prefix, "p");
  EXPECT_EQ(full->assets.delivery, "customer_env");
  EXPECT_FALSE(full->features.allow_local_exec);
  EXPECT_FALSE(full->features.allow_cloud_fallback);
  EXPECT_FALSE(full->features.pairing_required);
}

TEST(ProductParse, OneBadValueMakesTheWholeFileUnusable) {
  for (const char* bad :
       {R"({"variant": 1})", R"({"variant": null})", R"({"display_name": true})", R"({"control_plane": null})",
        R"({"control_plane": {"allow_user_override": "yes"}})", R"({"control_plane": {"ws_url": 3}})",
        R"({"assets": {"delivery": null}})", R"({"assets": []})", R"({"features": {"pairing_required": 1}})",
        R"({"features": []})", R"({"variant": "a", "variant": "b"})", R"({"x": {"k": 1, "k": 2}})", R"({} x)", "[]",
        "\"saas\"", "", "{"}) {
    EXPECT_FALSE(vt::client::parse_product_variant(bad)) << bad;
  }
}

TEST_F(ProductLoad, WithoutAnyFileTheBuiltInRecordOfTheNameIsUsed) {
  auto priv = vt::client::load_product_variant(res_, " Private ");
  expect_same(priv, vt::client::builtin_private_variant());
  EXPECT_EQ(priv.display_name, "Veltrano（私有化）");
  EXPECT_EQ(priv.assets.delivery, "customer_env");
  EXPECT_FALSE(priv.features.pairing_required);
  auto records = take_logs();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].target, "quillon_client_lib::product");
  EXPECT_EQ(records[0].text, "[product] 变体 private 使用内置默认（未找到变体文件）");

  auto saas = vt::client::load_product_variant(std::nullopt, "whatever");
  expect_same(saas, vt::client::builtin_product_variant());
  EXPECT_EQ(saas.display_name, "Veltrano（SaaS）");
  EXPECT_TRUE(saas.control_plane.allow_user_override);
  EXPECT_EQ(saas.assets.delivery, "cloud");
  records = take_logs();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "[product] 变体 saas 使用内置默认（未找到变体文件）");
}

TEST_F(ProductLoad, BrokenFirstCandidateIsWarnedAboutAndTheSecondIsUsed) {
  fs::path first = res_ / "resources" / "product.private.json";
  fs::path second = res_ / "product.private.json";
  write_text(first, R"({"variant": "private",)");
  write_text(second, R"({"variant": "saas", "display_name": "Second"})");
  auto v = vt::client::load_product_variant(res_, "self-hosted");
  // The file's own variant stands, even when it differs from the name.
  EXPECT_EQ(v.variant, "saas");
  EXPECT_EQ(v.display_name, "Second");
  auto records = take_logs();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_TRUE(records[0].text.starts_with("[product] 变体文件解析失败（用内置默认）：" + first.string() + "："))
      << records[0].text;
  EXPECT_EQ(records[1].level, Level::Info);
  EXPECT_EQ(records[1].text, "[product] 变体 private 已加载：" + second.string());
}

TEST_F(ProductLoad, ResourcesFolderComesFirstAndUnreadableFilesAreSkippedSilently) {
  write_text(res_ / "resources" / "product.saas.json", R"({"display_name": "Inner"})");
  write_text(res_ / "product.saas.json", R"({"display_name": "Outer"})");
  EXPECT_EQ(vt::client::load_product_variant(res_, "").display_name, "Inner");
  take_logs();

  // Not UTF-8, a folder in the file's place: both count as unreadable.
  write_text(res_ / "resources" / "product.saas.json", "{\"display_name\": \"\xFF\"}");
  fs::remove(res_ / "product.saas.json");
  fs::create_directories(res_ / "product.saas.json");
  auto v = vt::client::load_product_variant(res_, "saas");
  EXPECT_EQ(v.display_name, "Veltrano（SaaS）");
  auto records = take_logs();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Info);
}

TEST_F(ProductLoad, OversizedFileIsRefusedWithAWarning) {
  write_text(res_ / "product.saas.json", "{\"display_name\": \"" + std::string((1 << 20) + 1, 'x') + "\"}");
  auto v = vt::client::load_product_variant(res_, "saas");
  EXPECT_EQ(v.display_name, "Veltrano（SaaS）");
  auto records = take_logs();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warn);
}

TEST_F(ProductLoad, SourceFolderCandidateOnlyInDevelopmentMode) {
  fs::path src = res_ / "src";
  write_text(src / "resources" / "product.saas.json", R"({"display_name": "From source"})");
  ::setenv("VT_SOURCE_DIR", src.c_str(), 1);
  EXPECT_EQ(vt::client::variant_file_candidates(res_, "saas").size(), 2u);
  EXPECT_EQ(vt::client::load_product_variant(std::nullopt, "saas").display_name, "Veltrano（SaaS）");

  ::setenv("VT_DEV", "1", 1);
  auto c = vt::client::variant_file_candidates(res_, "SaaS");
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], res_ / "resources" / "product.saas.json");
  EXPECT_EQ(c[1], res_ / "product.saas.json");
  EXPECT_EQ(c[2], src / "resources" / "product.saas.json");
  EXPECT_EQ(vt::client::load_product_variant(std::nullopt, "saas").display_name, "From source");
}

TEST(ProductEffectiveLine, NamesTheSettledFacts) {
  EXPECT_EQ(vt::client::effective_variant_line(vt::client::builtin_product_variant()),
            "[product] 生效变体=saas（Veltrano（SaaS）） ws=<由用户填写> delivery=cloud local_exec=true");
  ProductVariant v = vt::client::builtin_private_variant();
  v.control_plane.ws_url = "wss://cp.internal/ws";
  v.features.allow_local_exec = false;
  EXPECT_EQ(vt::client::effective_variant_line(v),
            "[product] 生效变体=private（Veltrano（私有化）） ws=wss://cp.internal/ws delivery=customer_env "
            "local_exec=false");
}

// The only test that touches the process-wide cell.
TEST_F(ProductLoad, EarlyReaderSettlesSaasAndSetupLeavesItInPlace) {
  write_text(res_ / "product.private.json", R"({"variant": "private", "display_name": "File"})");
  const ProductVariant& early = vt::client::product_variant();
  EXPECT_EQ(early.variant, "saas");
  EXPECT_EQ(early.display_name, "Veltrano（SaaS）");
  const ProductVariant& settled = vt::client::settle_product_variant(res_, "private");
  EXPECT_EQ(&settled, &early);
  EXPECT_EQ(settled.display_name, "Veltrano（SaaS）");
  EXPECT_TRUE(take_logs().empty()) << "a settled cell loads nothing";
  EXPECT_FALSE(vt::client::product_variant_cell().set(vt::client::builtin_private_variant()));
  EXPECT_EQ(vt::client::product_variant().variant, "saas");
}

}  // namespace
