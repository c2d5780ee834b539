#include "src/client/product.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/env.hpp"
#include "platform/small_file.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "src/client/env_policy.hpp"
#include "src/client/vt_log.hpp"

namespace vt::client {

namespace fs = std::filesystem;

namespace {

// Variant files are a few hundred bytes; anything this large is no variant
// file and is not read into memory.
constexpr std::uintmax_t kMaxVariantFileBytes = 1 << 20;

using json::Json;

Status type_error(std::string_view key, std::string_view expected) {
  return fail(fmt::format("invalid type for \"{}\": expected {}", key, expected));
}

Status read_string(const Json& obj, const char* key, std::string_view path, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_string()) return type_error(path, "a string");
  out = it->get<std::string>();
  return {};
}

Status read_bool(const Json& obj, const char* key, std::string_view path, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_boolean()) return type_error(path, "a boolean");
  out = it->get<bool>();
  return {};
}

// Runs the readers in order and stops at the first failure.
template <class... F>
Status in_order(F&&... steps) {
  Status s;
  ((s = s ? steps() : s), ...);
  return s;
}

enum class FileRead { Ok, Unreadable, TooLarge };

FileRead read_variant_file(const fs::path& path, std::string& out) {
  auto text = platform::read_small_file(path.string(), kMaxVariantFileBytes);
  if (!text) return text.error().err == EFBIG ? FileRead::TooLarge : FileRead::Unreadable;
  // Only UTF-8 text counts as readable.
  if (!text::valid_utf8(*text)) return FileRead::Unreadable;
  out = std::move(*text);
  return FileRead::Ok;
}

}  // namespace

std::string normalize_variant(std::string_view name) {
  std::string s(text::trim_unicode(name));
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  constexpr std::array<std::string_view, 5> kPrivate = {"private", "私有化", "selfhosted", "self-hosted",
                                                        "private_cloud"};
  return std::find(kPrivate.begin(), kPrivate.end(), s) != kPrivate.end() ? "private" : "saas";
}

std::string choose_variant_name(const std::optional<std::string>& env_value, std::string_view saved) {
  if (env_value && text::valid_utf8(*env_value) && !text::trim_unicode(*env_value).empty())
    return normalize_variant(*env_value);
  return normalize_variant(saved);
}

ProductVariant builtin_product_variant() {
  ProductVariant v;
  v.variant = "saas";
  v.display_name = "Veltrano（SaaS）";
  v.control_plane = ControlPlane{};
  v.workspace_prefix = "veltrano";
  v.assets = AssetsCfg{.delivery = "cloud"};
  v.features = Features{};
  return v;
}

ProductVariant builtin_private_variant() {
  ProductVariant v = builtin_product_variant();
  v.variant = "private";
  v.display_name = "Veltrano（私有化）";
  v.assets.delivery = "customer_env";
  v.features.pairing_required = false;
  return v;
}

Result<ProductVariant> parse_product_variant(std::string_view text) {
  auto j = json::parse_strict(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("invalid type: expected a JSON object");
  ProductVariant v;
  const Json& o = *j;

  auto control_plane = [&]() -> Status {
    auto it = o.find("control_plane");
    if (it == o.end()) return {};
    if (!it->is_object()) return type_error("control_plane", "an object");
    v.control_plane = ControlPlane{};
    return in_order([&] { return read_string(*it, "ws_url", "control_plane.ws_url", v.control_plane.ws_url); },
                    [&] { return read_string(*it, "api_base", "control_plane.api_base", v.control_plane.api_base); },
                    [&] {
                      return read_bool(*it, "allow_user_override", "control_plane.allow_user_override",
                                       v.control_plane.allow_user_override);
                    });
  };
  auto assets = [&]() -> Status {
    auto it = o.find("assets");
    if (it == o.end()) return {};
    if (!it->is_object()) return type_error("assets", "an object");
    v.assets = AssetsCfg{};
    return read_string(*it, "delivery", "assets.delivery", v.assets.delivery);
  };
  auto features = [&]() -> Status {
    auto it = o.find("features");
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_object()) return type_error("features", "an object or null");
    return in_order(
        [&] { return read_bool(*it, "allow_local_exec", "features.allow_local_exec", v.features.allow_local_exec); },
        [&] {
          return read_bool(*it, "allow_cloud_fallback", "features.allow_cloud_fallback",
                           v.features.allow_cloud_fallback);
        },
        [&] { return read_bool(*it, "pairing_required", "features.pairing_required", v.features.pairing_required); });
  };

  auto s = in_order([&] { return read_string(o, "variant", "variant", v.variant); },
                    [&] { return read_string(o, "display_name", "display_name", v.display_name); }, control_plane,
                    [&] { return read_string(o, "workspace_prefix", "workspace_prefix", v.workspace_prefix); }, assets,
                    features);
  if (!s) return std::unexpected(s.error());
  return v;
}

std::vector<fs::path> variant_file_candidates(const std::optional<fs::path>& resource_dir, std::string_view name) {
  std::string file = fmt::format(fmt::runtime(kVariantFileTemplate), normalize_variant(name));
  std::vector<fs::path> out;
  if (resource_dir) {
    out.push_back(*resource_dir / "resources" / file);
    out.push_back(*resource_dir / file);
  }
  if (dev_mode()) {
    if (auto src = platform::env_get(std::string(kSourceDirVar)); src && !text::trim_unicode(*src).empty()) {
      out.push_back(fs::path(*src) / "resources" / file);
    }
  }
  return out;
}

ProductVariant load_product_variant(const std::optional<fs::path>& resource_dir, std::string_view name) {
  std::string n = normalize_variant(name);
  for (const fs::path& path : variant_file_candidates(resource_dir, n)) {
    std::string text;
    Result<ProductVariant> parsed = fail("");
    switch (read_variant_file(path, text)) {
      case FileRead::Unreadable:
        continue;
      case FileRead::TooLarge:
        parsed = fail(fmt::format("file larger than {} bytes", kMaxVariantFileBytes));
        break;
      case FileRead::Ok:
        parsed = parse_product_variant(text);
        break;
    }
    if (parsed) {
      log::info(target::product, "[product] 变体 {} 已加载：{}", n, path.string());
      return std::move(*parsed);
    }
    log::warn(target::product, "[product] 变体文件解析失败（用内置默认）：{}：{}", path.string(), parsed.error());
  }
  log::info(target::product, "[product] 变体 {} 使用内置默认（未找到变体文件）", n);
  return n == "private" ? builtin_private_variant() : builtin_product_variant();
}

OnceCell<ProductVariant>& product_variant_cell() {
  static OnceCell<ProductVariant> cell;
  return cell;
}

const ProductVariant& settle_product_variant(const std::optional<fs::path>& resource_dir, std::string_view name) {
  return product_variant_cell().get_or_init([&] { return load_product_variant(resource_dir, name); });
}

const ProductVariant& product_variant() {
  return product_variant_cell().get_or_init([] { return builtin_product_variant(); });
}

std::string effective_variant_line(const ProductVariant& v) {
  const std::string& ws = v.control_plane.ws_url;
  return fmt::format("[product] 生效变体={}（{}） ws={} delivery={} local_exec={}", v.variant, v.display_name,
                     ws.empty() ? std::string("<由用户填写>") : ws, v.assets.delivery, v.features.allow_local_exec);
}

}  // namespace vt::client
