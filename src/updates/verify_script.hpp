#pragma once
// The sidecar's verification script, <sidecar>/updates/verify_update.py,
// run with the sidecar's python and read by the last line of its standard
// output (one JSON value). Its exit status and standard error are not read;
// it has no time limit and joins no job.
//
// Thread rules: a task on the async runtime; the script is awaited without
// holding a worker.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"

namespace vt::updates {

struct VerifyPaths {
  std::filesystem::path python;  // the sidecar's interpreter
  std::filesystem::path sidecar_dir;
};

// From the settled sidecar; none when no sidecar was located.
[[nodiscard]] std::optional<VerifyPaths> sidecar_verify_paths();

// <sidecar>/updates/verify_update.py
[[nodiscard]] std::filesystem::path verify_script_path(const std::filesystem::path& sidecar_dir);

// The caller's failure texts; each "{}" is filled in turn.
struct VerifyTexts {
  std::string no_sidecar;      // no sidecar located
  std::string missing_script;  // {} = the script path
  std::string cannot_run;      // {} = the system's error text
  std::string unparsable;      // {} = the reader's error, {} = the line
};

// Runs the script with `args` after its path and yields the parsed last
// line (any JSON value), or the matching failure text.
[[nodiscard]] boost::asio::awaitable<Result<json::Json>> run_verify_script(Runtime& rt,
                                                                           std::optional<VerifyPaths> paths,
                                                                           std::vector<std::string> args,
                                                                           VerifyTexts texts);

}  // namespace vt::updates
