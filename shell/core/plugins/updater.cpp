#include "shell/core/plugins/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <compare>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "platform/confined_dir.hpp"
#include "platform/env.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semver.hpp"
#include "shell/core/core.hpp"
#include "shell/core/plugins/manifest_build.hpp"
#include "shell/core/plugins/minisign.hpp"

namespace vt::shell::plugins::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallerName = "update-installer";
// A file just written cannot be executed while any process still holds it
// open for writing, and a fork elsewhere in the client may hold a copy of
// our descriptor for a moment before its exec closes it.
constexpr int kBusyRetries = 20;
constexpr std::chrono::milliseconds kBusyPause{25};

bool success_status(long status) { return status >= 200 && status < 300; }

Result<SemVer> version_of(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  return parse_semver(text);
}

// A text member; absent (and null) is `fallback` when one is given.
Result<std::string> text_member(const Json& obj, std::string_view name, std::string_view where,
                                std::optional<std::string_view> fallback = std::nullopt) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) {
    if (fallback) return std::string(*fallback);
    return fail(std::string(where) + " has no `" + std::string(name) + "`");
  }
  if (!it->is_string()) return fail(std::string(where) + " has a `" + std::string(name) + "` that is not a text");
  return it->get<std::string>();
}

// The fetch on the blocking pool; an exception is its failure.
asio::awaitable<Result<FetchReply>> fetch_blocking(const FetchFn& fetch, const std::string& url,
                                                   std::chrono::milliseconds timeout, std::size_t cap) {
  auto job = [&fetch, &url, timeout, cap]() -> Result<FetchReply> {
    try {
      return fetch(url, timeout, cap);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  };
  co_return co_await Runtime::global().run_blocking(std::move(job));
}

Status verified(std::string_view bytes, const Release& release, const std::string& pubkey) {
  if (auto st = minisign::verify_encoded(bytes, release.signature, pubkey); !st) {
    return fail("Signature verification failed: " + st.error());
  }
  // A validly signed installer of another release or platform is refused
  // like a bad signature, whichever path offered it.
  return installer_bound_to(release.signature, release.version, kPlatform);
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// The installer into a fresh private folder, 0700 whatever the umask.
Result<fs::path> write_installer(const fs::path& root, std::string_view bytes) {
  std::string folder = (root / "vt-update-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr)
    return fail("Could not make the installer's folder: " + os_error_text(errno));
  fs::path file = fs::path(folder) / kInstallerName;
  auto dir = platform::ConfinedDir::open(folder, platform::LinkRule::None);
  if (!dir) return fail("Could not write the installer: " + dir.error().text());
  platform::WriteOpen fresh;
  fresh.exclusive = true;
  auto opened = dir->open_for_write(kInstallerName, fresh);
  if (!opened) return fail("Could not write the installer: " + opened.error().text());
  platform::UniqueFd fd = std::move(*opened);
  if (::fchmod(fd.get(), 0700) != 0 || !platform::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    return fail("Could not write the installer: " + os_error_text(errno));
  }
  if (::close(fd.release()) != 0) return fail("Could not write the installer: " + os_error_text(errno));
  return file;
}

Status start_installer(const fs::path& file) {
  platform::SpawnSpec launch;
  launch.program = file.string();
  launch.args = {std::string(kPassiveArgument)};
  // The installer starts the client again: it needs the user's session.
  launch.env = platform::env_snapshot();
  launch.cwd = file.parent_path();
  for (int attempt = 0;; ++attempt) {
    auto started = platform::spawn_detached(launch);
    if (started) return {};
    if (started.error().err != ETXTBSY || attempt + 1 >= kBusyRetries) {
      return fail("Could not start the installer: " + started.error().text());
    }
    std::this_thread::sleep_for(kBusyPause);
  }
}

fs::path default_temp_root() {
  if (auto t = platform::env_get("TMPDIR"); t && !t->empty()) return fs::path(*t);
  return "/tmp";
}

void default_exit(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

Result<std::optional<Release>> read_release_manifest(std::string_view body, std::string_view current) {
  if (body.size() > kMaxManifestBytes) return fail("Update manifest is too large");
  auto doc = json::parse_strict(body);
  if (!doc) return fail("Update manifest is not valid JSON: " + doc.error());
  if (!doc->is_object()) return fail("Update manifest is not a JSON object");
  constexpr std::string_view where = "Update manifest";
  Release r;
  if (auto v = text_member(*doc, "version", where); v)
    r.version = std::move(*v);
  else
    return fail(v.error());
  auto latest = version_of(r.version);
  if (!latest) return fail("Update manifest version is unusable: " + latest.error());
  auto own = version_of(current);
  if (!own) return fail("Own version is unusable: " + own.error());
  if (auto v = text_member(*doc, "notes", where, ""); v)
    r.notes = std::move(*v);
  else
    return fail(v.error());
  if (auto v = text_member(*doc, "pub_date", where, ""); v)
    r.pub_date = std::move(*v);
  else
    return fail(v.error());
  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object()) return fail("Update manifest has no `platforms` object");
  auto entry = platforms->find(kPlatform);
  if (entry == platforms->end() || !entry->is_object()) {
    return fail("Update manifest has no entry for the platform " + std::string(kPlatform));
  }
  const std::string entry_name = "Update manifest entry " + std::string(kPlatform);
  if (auto v = text_member(*entry, "url", entry_name); v)
    r.url = std::move(*v);
  else
    return fail(v.error());
  if (auto v = text_member(*entry, "signature", entry_name); v)
    r.signature = std::move(*v);
  else
    return fail(v.error());
  if (precedence(*latest, *own) != std::strong_ordering::greater) return std::optional<Release>();
  return std::optional<Release>(std::move(r));
}

Result<Updater> Updater::for_app(const AppHandle& app) {
  const auto& all = app.core().context().plugin_settings;
  const Json empty = Json::object();
  auto found = all.find(kName);
  const Json& settings = found == all.end() ? empty : found->second;
  if (!settings.is_object()) return fail("Updater settings are not an object.");
  std::vector<std::string> endpoints;
  if (auto e = settings.find("endpoints"); e != settings.end() && !e->is_null()) {
    if (!e->is_array()) return fail("Updater endpoints are not a list of addresses.");
    for (const Json& url : *e) {
      if (!url.is_string()) return fail("Updater endpoints are not a list of addresses.");
      endpoints.push_back(url.get<std::string>());
    }
  }
  if (endpoints.empty()) return fail("Updater does not have any endpoints set.");
  auto key = settings.find("pubkey");
  if (key == settings.end() || !key->is_string()) return fail("Updater does not have a public key set.");
  // An unusable key could verify nothing: refuse it before anything is fetched.
  if (auto k = minisign::read_public_key(key->get<std::string>()); !k) {
    return fail("Updater public key is unusable: " + k.error());
  }
  auto env = app.state<UpdaterEnv>();
  if (!env || !env->fetch) return fail("Updater is not available: the application provides no update environment.");
  auto effective = std::make_shared<UpdaterEnv>(*env);
  if (!effective->exit_process) effective->exit_process = default_exit;
  if (effective->temp_root.empty()) effective->temp_root = default_temp_root();
  return Updater(std::move(endpoints), key->get<std::string>(), app.package().version, std::move(effective));
}

asio::awaitable<Result<std::optional<Release>>> Updater::check() const {
  std::string last_error;
  for (const std::string& url : endpoints_) {
    auto reply = co_await fetch_blocking(env_->fetch, url, kManifestTimeout, kMaxManifestBytes);
    if (!reply) {
      last_error = "Could not fetch the update manifest: " + reply.error();
      continue;
    }
    if (reply->status == 204) co_return std::optional<Release>();
    if (!success_status(reply->status)) {
      last_error = "Update manifest request failed with status: " + std::to_string(reply->status);
      continue;
    }
    auto release = read_release_manifest(reply->body, current_);
    if (!release) {
      last_error = release.error();
      continue;
    }
    co_return std::move(*release);
  }
  co_return fail(std::move(last_error));
}

asio::awaitable<Result<std::string>> Updater::download(const Release& release, ChunkFn on_chunk, DoneFn on_done) const {
  auto reply = co_await fetch_blocking(env_->fetch, release.url, kArtifactTimeout, kMaxArtifactBytes);
  if (!reply) co_return fail("Download failed: " + reply.error());
  if (!success_status(reply->status)) {
    co_return fail("Download request failed with status: " + std::to_string(reply->status));
  }
  std::string bytes = std::move(reply->body);
  if (on_chunk) on_chunk(bytes.size(), std::optional<std::uint64_t>(bytes.size()));
  if (on_done) on_done();
  // Hashing half a gigabyte is blocking work too.
  auto check = [&bytes, &release, this] { return verified(bytes, release, pubkey_); };
  if (auto st = co_await Runtime::global().run_blocking(std::move(check)); !st) co_return fail(st.error());
  co_return bytes;
}

asio::awaitable<Status> Updater::install(const Release& release, std::string bytes) const {
  auto start = [&]() -> Status {
    if (auto st = verified(bytes, release, pubkey_); !st) return st;
    auto file = write_installer(env_->temp_root, bytes);
    if (!file) return fail(file.error());
    return start_installer(*file);
  };
  if (auto st = co_await Runtime::global().run_blocking(std::move(start)); !st) co_return st;
  env_->exit_process(0);
  co_return Status{};
}

asio::awaitable<Status> Updater::download_and_install(const Release& release, ChunkFn on_chunk, DoneFn on_done) const {
  auto bytes = co_await download(release, std::move(on_chunk), std::move(on_done));
  if (!bytes) co_return fail(bytes.error());
  co_return co_await install(release, std::move(*bytes));
}

PermissionManifest manifest() {
  PermissionManifest m;
  m.default_set = default_set({"allow-check", "allow-download", "allow-install", "allow-download-and-install"});
  add_allow_deny(m, "check", "updater.check");
  add_allow_deny(m, "download", "updater.download");
  add_allow_deny(m, "install", "updater.install");
  add_allow_deny(m, "download-and-install", "updater.download_and_install");
  return m;
}

Status installer_bound_to(std::string_view signature, std::string_view version, std::string_view platform) {
  auto sig = minisign::read_signature(signature);
  if (!sig) return fail(sig.error());
  bool named_version = false;
  bool named_platform = false;
  bool other = false;
  for (std::string_view token : split_blanks(sig->trusted_comment)) {
    if (token.starts_with(kVersionToken)) {
      named_version = true;
      other = other || token.substr(kVersionToken.size()) != version;
    } else if (token.starts_with(kPlatformToken)) {
      named_platform = true;
      other = other || token.substr(kPlatformToken.size()) != platform;
    }
  }
  if (named_version && named_platform && !other) return {};
  return fail(fmt::format("安装包签名不属于本次发布：签名的可信注释须写明 {}{} 与 {}{}", kVersionToken, version,
                          kPlatformToken, platform));
}

}  // namespace vt::shell::plugins::updater
