#pragma once
// The product variant: which kind of deployment this client serves
// ("saas" or "private") and the few facts that go with it. Loaded from
// "product.{}.json" in the resources, else a built-in record; settled once
// per run and then only read.
//
// Thread rules: any thread. Readers of the settled record take no lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/once_cell.hpp"

namespace vt::client {

// Member defaults are those of a present object that lacks the key; a
// missing object gets the record-level defaults in ProductVariant.
struct ControlPlane {
  std::string ws_url;
  std::string api_base;
  bool allow_user_override = true;
};

struct AssetsCfg {
  std::string delivery = "cloud";
};

struct Features {
  bool allow_local_exec = true;
  bool allow_cloud_fallback = false;
  bool pairing_required = true;
};

struct ProductVariant {
  std::string variant = "saas";
  std::string display_name;
  ControlPlane control_plane{.ws_url = {}, .api_base = {}, .allow_user_override = false};
  std::string workspace_prefix = "veltrano";
  AssetsCfg assets{.delivery = {}};
  Features features;
};

inline constexpr std::string_view kVariantFileTemplate = "product.{}.json";

// The development variable naming the source folder, whose "resources"
// folder is the last candidate; consulted in development mode only.
inline constexpr std::string_view kSourceDirVar = "VT_SOURCE_DIR";

// Trimmed and ASCII-lower-cased: "private", "私有化", "selfhosted",
// "self-hosted" and "private_cloud" give "private"; anything else "saas".
std::string normalize_variant(std::string_view name);

// The variant name set-up settles on: `env_value` (VT_PRODUCT_VARIANT) when
// it is valid UTF-8 and not blank, else the saved configuration's variant;
// normalised either way.
std::string choose_variant_name(const std::optional<std::string>& env_value, std::string_view saved);

// The built-in records.
ProductVariant builtin_product_variant();  // "saas"
ProductVariant builtin_private_variant();

// One JSON value of the ProductVariant form with nothing but white space
// after it. Unknown keys are ignored; a duplicate key or a wrong type fails
// the whole text; "features": null counts as absent.
[[nodiscard]] Result<ProductVariant> parse_product_variant(std::string_view text);

// The candidate files for `name` in search order: <res>/resources/<file>,
// <res>/<file>, then (development mode, VT_SOURCE_DIR set) <src>/resources/<file>.
std::vector<std::filesystem::path> variant_file_candidates(const std::optional<std::filesystem::path>& resource_dir,
                                                           std::string_view name);

// The first candidate that parses, else the built-in record ("private" for
// the name "private", else "saas"); logs what it took. Never fails.
ProductVariant load_product_variant(const std::optional<std::filesystem::path>& resource_dir, std::string_view name);

// The process-wide record: filled once, first writer wins.
OnceCell<ProductVariant>& product_variant_cell();

// Fills the cell through load_product_variant unless it is already filled
// (then nothing is loaded or logged); returns the settled record.
const ProductVariant& settle_product_variant(const std::optional<std::filesystem::path>& resource_dir,
                                             std::string_view name);

// The settled record; a reader that comes first settles the built-in "saas".
const ProductVariant& product_variant();

// The start-up record's text: "[product] 生效变体=..." (set-up logs it
// with target::product).
std::string effective_variant_line(const ProductVariant& v);

}  // namespace vt::client
