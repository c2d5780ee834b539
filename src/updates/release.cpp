#include "src/updates/release.hpp"

#include <fmt/format.h>

#include <system_error>

#include "platform/small_file.hpp"
#include "runtime/text.hpp"
#include "src/client/config.hpp"
#include "src/net/http_client.hpp"

namespace vt::updates {

namespace fs = std::filesystem;
using json::Json;

std::string manifest_text(const Json& manifest, std::string_view key) {
  if (!manifest.is_object()) return {};
  auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool manifest_flag(const Json& manifest, std::string_view key) {
  if (!manifest.is_object()) return false;
  auto it = manifest.find(key);
  return it != manifest.end() && it->is_boolean() && it->get<bool>();
}

std::string compact_manifest(const Json& manifest) { return json::dump(manifest); }

fs::path offline_manifest_path(const fs::path& updates_dir) { return updates_dir / "manifest.json"; }

fs::path downloads_dir(const fs::path& updates_dir) { return updates_dir / "downloads"; }

OfflineManifest read_offline_manifest(const fs::path& path, RequireRegular require) {
  OfflineManifest out;
  if (require == RequireRegular::Yes) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return out;
  }
  auto bytes = platform::read_small_file(path.string(), kMaxManifestBytes);
  if (!bytes || !text::valid_utf8(*bytes)) return out;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed) {
    out.state = OfflineManifest::State::Unparsable;
    out.parse_error = parsed.error();
    return out;
  }
  out.state = OfflineManifest::State::Read;
  out.value = std::move(*parsed);
  return out;
}

namespace {

// A relative name that stays below its folder: no root, no "..".
bool stays_inside(const fs::path& p) {
  if (p.empty() || p.has_root_path()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

fs::path offline_package_path(const fs::path& updates_dir, const Json& manifest) {
  const std::string file = manifest_text(manifest, "file");
  if (file.empty() || file.find('\0') != std::string::npos) return updates_dir;
  fs::path rel(file);
  if (!stays_inside(rel)) return updates_dir;
  return updates_dir / rel;
}

boost::asio::awaitable<std::string> release_base() {
  std::string ws_url;
  {
    auto cfg = co_await client::client_config().lock();
    ws_url = cfg->ws_url;
  }
  std::string base(text::trim_unicode(client::http_base_from_ws(ws_url)));
  while (!base.empty() && base.back() == '/') base.pop_back();
  co_return base;
}

std::string release_url(std::string_view base, std::string_view current, std::string_view variant) {
  return fmt::format("{}/api/v1/release/latest?current={}&variant={}", base, current, variant);
}

boost::asio::awaitable<std::expected<Json, ReleaseFailure>> fetch_release(std::string url,
                                                                          std::chrono::milliseconds timeout) {
  const json::GiveBackOnExit give_back;  // what the answer held
  net::HttpRequest req;
  req.url = std::move(url);
  req.timeout = timeout;
  net::HttpClient client;
  net::HttpResult res = co_await client.send(std::move(req));
  if (!res) {
    // A failure after the head arrived is one of reading the body.
    const auto kind = res.error().status ? ReleaseFailure::Kind::Parse : ReleaseFailure::Kind::Send;
    co_return std::unexpected(ReleaseFailure{kind, res.error().text});
  }
  auto parsed = json::parse_strict(res->body);
  if (!parsed) co_return std::unexpected(ReleaseFailure{ReleaseFailure::Kind::Parse, parsed.error()});
  co_return std::move(*parsed);
}

}  // namespace vt::updates
