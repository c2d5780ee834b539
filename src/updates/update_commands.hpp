#pragma once
// The page commands of client updates:
//   check_update     which release a page could offer: the offline package's
//                    when the update folder holds one, else the release
//                    endpoint's answer. Reports only.
//   download_update  {url, sha256, manifest?}: a package downloaded into the
//                    update folder's downloads (or, with a blank url, the
//                    offline one) checked by the sidecar's verification
//                    script. The client never starts the package.
// Each command runs one call at a time (a process-wide lock per command), so
// a checked file is never replaced between its check and the reply.
//
// Thread rules: tasks on the async runtime; the HTTP client and the script
// are awaited without holding a worker.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "src/client/command_call.hpp"
#include "src/updates/verify_script.hpp"

namespace vt::updates {

struct UpdateCommandDeps {
  Runtime* runtime = &Runtime::global();  // where the verify script starts
  std::string current;
  std::filesystem::path updates_dir;
  std::optional<VerifyPaths> verify;
  std::function<std::string()> variant;
  std::chrono::milliseconds check_timeout{15000};
  std::chrono::milliseconds download_timeout{600000};
};

[[nodiscard]] UpdateCommandDeps default_update_command_deps();

// The package is held whole between download and write.
inline constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;

// The file name a download is saved under: the text after the last '/' of
// the url as given, or "update-setup.exe" for an empty name, "." or "..",
// or a name holding '\', ':' or a control character.
[[nodiscard]] std::string update_package_name(std::string_view url);
// A saved package's path as the log shows it: the name cut at its first
// '?' or '#', so a signed URL's query never reaches the log.
[[nodiscard]] std::string loggable_package_path(const std::filesystem::path& package);

// Nothing when the verdict passes, else the failure text. A verdict passes
// when it is an object whose "ok" is true and neither "signature_valid" nor
// "sha256_match" is false.
[[nodiscard]] std::optional<std::string> update_verdict_failure(const json::Json& verdict);

[[nodiscard]] boost::asio::awaitable<client::Reply> check_update_impl(const UpdateCommandDeps& deps);
[[nodiscard]] boost::asio::awaitable<client::Reply> download_update_package(const UpdateCommandDeps& deps,
                                                                            std::string url, std::string sha256,
                                                                            std::optional<json::Json> manifest);

// The commands over the client's own folders and sidecar.
boost::asio::awaitable<client::Reply> cmd_check_update(client::CommandCall call);
boost::asio::awaitable<client::Reply> cmd_download_update(client::CommandCall call);

}  // namespace vt::updates
