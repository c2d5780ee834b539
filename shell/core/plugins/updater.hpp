#pragma once
// The updater plugin: finds a newer signed release of the application,
// downloads it, checks its minisign signature against the configured key,
// and starts its installer detached before the process ends.
//
// Settings (ShellContext::plugin_settings["updater"]): "endpoints", a list of
// release-manifest addresses tried in order until one answers (a transport
// failure or an unusable answer moves on to the next; when all fail, the
// last one's error is reported); "pubkey", the base64 of a minisign public
// key file. Other keys ("windows") are read by nobody here.
//
// The release manifest an endpoint serves (strict JSON, at most
// kMaxManifestBytes; unknown keys ignored):
//   {"version": "1.2.3", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "...", "signature": "..."}}}
// "version" is a semantic version (a leading "v" is allowed, build metadata
// is ignored, a pre-release is below its release); "notes" and "pub_date"
// may be absent (then ""); the entry of this machine's platform (kPlatform)
// must be there with both texts. "signature" is the base64 of the whole
// .minisig file (what `base64 -w0 file.minisig` prints). HTTP 204 means no
// update; any other status outside 2xx fails the check.
//
// The installer is started with the one argument "--passive" (the passive
// install mode: progress shown, no questions), from a fresh 0700 folder,
// with the client's environment, and the process then ends with code 0
// without its exit steps (children end with it through their job).
//
// Page commands (keys "updater.<command>"):
//   check                 {}     -> null, or {"rid", "version",
//                                   "currentVersion", "notes", "date"}
//   download              {rid}  -> null; the verified artifact is kept
//   install               {rid}  -> installs what `download` kept for rid
//                                   (the process ends; a failure rejects
//                                   and drops the bytes: download again)
//   download_and_install  {rid}  -> both
// `rid` is the number a check answered; the plugin keeps the releases of its
// last kKeptReleases checks and the bytes of the last download only. A bad
// argument rejects with "invalid args for {key}: ...", an unknown rid with
// "Unknown update rid {rid}", every failure with its plain text. No download
// progress reaches the page.
//
// Permissions of the manifest "updater": allow-/deny- check, download,
// install, download-and-install; default = the four allow permissions.
//
// Thread rules: Updater is immutable after for_app and may be used from any
// thread; its awaitables run on any executor and do their blocking work
// (fetch, signature check, file writes, the spawn) on the runtime's blocking
// pool. The env's functions are called from that pool or the awaiting task.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "shell/core/app.hpp"

namespace vt::shell::plugins::updater {

inline constexpr std::string_view kName = "updater";

// The platform entry of the release manifest for this build.
#if defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux-aarch64";
#else
inline constexpr std::string_view kPlatform = "linux-x86_64";
#endif

// A release manifest is a small JSON document; a minute's worth of a slow
// link is plenty, and a body beyond 1 MiB is no manifest of ours.
inline constexpr std::chrono::milliseconds kManifestTimeout{30'000};
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
// The installer is held in memory to be verified before it touches the
// disk: bounded well above any installer we ship, with ten minutes for a
// slow connection.
inline constexpr std::chrono::milliseconds kArtifactTimeout{600'000};
inline constexpr std::size_t kMaxArtifactBytes = std::size_t{512} << 20;
// Releases the page commands remember by rid (the bytes of one download
// only): a page may check several times, but never needs old answers.
inline constexpr std::size_t kKeptReleases = 4;

// The one argument of the passive install mode.
inline constexpr std::string_view kPassiveArgument = "--passive";

struct FetchReply {
  long status = 0;
  std::string body;
};

// Blocking GET of `url` within `timeout`, body at most `max_bytes`; runs on
// the runtime's blocking pool. A transport failure (or a body over the cap)
// is an error with a short text that carries no secret.
using FetchFn =
    std::function<Result<FetchReply>(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_bytes)>;

// What the application hands the updater: managed state of the app
// (builder.manage(std::make_shared<UpdaterEnv>(...))).
struct UpdaterEnv {
  FetchFn fetch;
  // Ends the process once the installer has started; default: flush stdio
  // and ::_exit(code).
  std::function<void(int code)> exit_process;
  // Where the installer's private folder is made (mkdtemp); default:
  // $TMPDIR, else /tmp.
  std::filesystem::path temp_root;
};

struct Release {
  std::string version;  // as the manifest gives it
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the .minisig file
};

// The release a manifest text describes, judged against `current` (the
// application's version): none when it is not newer. Pure; exposed for the
// fuzz target and tests.
[[nodiscard]] Result<std::optional<Release>> read_release_manifest(std::string_view body, std::string_view current);

// The trusted comment's tokens that bind an installer to the release it
// was offered as.
inline constexpr std::string_view kVersionToken = "version:";
inline constexpr std::string_view kPlatformToken = "platform:";

// Whether the signature (base64 of the .minisig file) was made for this
// release: its trusted comment holds, among blank- or tab-separated
// tokens, "version:<version>" and "platform:<platform>" and no other
// version or platform token. Only the comment's text is read here; the
// signature check covers the comment.
[[nodiscard]] Status installer_bound_to(std::string_view signature, std::string_view version,
                                        std::string_view platform);

class Updater {
 public:
  // Settings from app.core().context().plugin_settings["updater"]
  // ("endpoints", "pubkey") and the managed UpdaterEnv. An empty endpoint
  // list fails with exactly "Updater does not have any endpoints set.";
  // settings of the wrong shape, an unreadable key or no managed env fail
  // with their own text.
  [[nodiscard]] static Result<Updater> for_app(const AppHandle& app);

  // None: no newer release (HTTP 204, or a version not newer than
  // app.package().version).
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<Release>>> check() const;

  using ChunkFn = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
  using DoneFn = std::function<void()>;
  // The artifact into memory, verified against pubkey before it is
  // returned. A non-2xx answer fails with "Download request failed with
  // status: {status}". The body arrives whole: on_chunk is called once with
  // its size (and that size as the total), then on_done.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> download(const Release& release, ChunkFn on_chunk,
                                                                     DoneFn on_done) const;

  // Verifies again (never skipped, in any mode), writes 0700 into a fresh
  // mkdtemp folder under temp_root, starts it with the one argument
  // "--passive" through spawn_detached, then calls exit_process(0). Returns
  // only on failure (or when a test's exit_process returns).
  [[nodiscard]] boost::asio::awaitable<Status> install(const Release& release, std::string bytes) const;
  [[nodiscard]] boost::asio::awaitable<Status> download_and_install(const Release& release, ChunkFn on_chunk,
                                                                    DoneFn on_done) const;

  const std::string& current_version() const { return current_; }

 private:
  Updater(std::vector<std::string> endpoints, std::string pubkey, std::string current, std::shared_ptr<UpdaterEnv> env)
      : endpoints_(std::move(endpoints)),
        pubkey_(std::move(pubkey)),
        current_(std::move(current)),
        env_(std::move(env)) {}

  std::vector<std::string> endpoints_;
  std::string pubkey_;  // the setting as given (base64 of the key file)
  std::string current_;
  std::shared_ptr<UpdaterEnv> env_;
};

Plugin plugin();
PermissionManifest manifest();

}  // namespace vt::shell::plugins::updater
