#include "shell/core/assets.hpp"

#include <brotli/decode.h>

#include <array>

namespace vt::shell {

std::uint32_t EmbeddedAssets::slot_hash(std::uint32_t seed, std::string_view key) {
  // FNV-1a seeded; the generator picks a seed that makes the slots unique.
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  if (data_.slots.empty()) return std::nullopt;
  std::size_t slot = slot_hash(data_.seed, key) % data_.slots.size();
  std::int16_t idx = data_.slots[slot];
  if (idx < 0 || static_cast<std::size_t>(idx) >= data_.files.size()) return std::nullopt;
  const EmbeddedFile& f = data_.files[static_cast<std::size_t>(idx)];
  if (f.key != key) return std::nullopt;

  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  std::size_t avail_in = f.stored.size();
  const std::uint8_t* next_in = f.stored.data();
  std::array<std::uint8_t, 16384> buf{};
  BrotliDecoderResult r;
  do {
    std::size_t avail_out = buf.size();
    std::uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Truncated input or trailing bytes after the stream both count as broken.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string_view mime_for(std::string_view key) {
  auto ends = [&](std::string_view suf) {
    return key.size() >= suf.size() && key.substr(key.size() - suf.size()) == suf;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

namespace {
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
}  // namespace

AssetResponse serve_local_origin(const EmbeddedAssets& assets, std::string_view raw_path) {
  std::string_view p = raw_path.substr(0, raw_path.find_first_of("?#"));
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty()) path = "/index.html";
  for (const std::string& key : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (auto body = assets.get(key)) return AssetResponse{200, std::string(mime_for(key)), std::move(*body)};
  }
  return AssetResponse{500, "text/plain", "failed to serve " + path};
}

}  // namespace vt::shell
