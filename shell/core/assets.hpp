#pragma once
// Embedded assets of the local origin: brotli streams in constant data,
// found through a perfect hash built at build time, and the local-origin
// lookup order. Read-only; safe to use from any thread without a lock.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vt::shell {

struct EmbeddedFile {
  std::string_view key;                  // "/index.html"
  std::span<const std::uint8_t> stored;  // one complete brotli stream
};

// Generated tables: files in table order, a slot table for the perfect hash
// (slot -> index into files, or -1) and the seed that built it.
struct EmbeddedAssetData {
  std::span<const EmbeddedFile> files;
  std::span<const std::int16_t> slots;
  std::uint32_t seed = 0;
};

class EmbeddedAssets {
 public:
  EmbeddedAssets() = default;
  explicit EmbeddedAssets(EmbeddedAssetData data) : data_(data) {}

  // Decompressed content of the file with exactly this key; absent when no
  // file has it or its stream does not decompress.
  std::optional<std::string> get(std::string_view key) const;

  static std::uint32_t slot_hash(std::uint32_t seed, std::string_view key);

 private:
  EmbeddedAssetData data_;
};

struct AssetResponse {
  int status = 200;
  std::string mime;
  std::string body;
};

// Answers one request path of the local origin (query and fragment already
// allowed in `raw_path`): exact key, then ".html", then "/index.html"
// appended, then "/index.html" itself; 500 when nothing decompresses.
AssetResponse serve_local_origin(const EmbeddedAssets& assets, std::string_view raw_path);

// Content type by file extension ("text/html", "text/javascript", ...).
std::string_view mime_for(std::string_view key);

}  // namespace vt::shell
