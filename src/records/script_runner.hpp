#pragma once
// Runs one sidecar script and collects what it prints.
//
// The program and its arguments go to platform::spawn as an argv vector,
// never through a shell. Standard input is /dev/null; standard output and
// standard error each come through a pipe and are drained together, so a
// script that fills one pipe while the other is being read never stalls.
// The environment and the working folder are the client's own. The script
// joins no job (its reaper still ends it if the client dies).
//
// Thread rules: a task on the async runtime. The spawn, and the ending of a
// script past its time limit, run on the given runtime's blocking pool;
// the output and the exit are awaited, so no worker is held while the
// script runs.
//
// Failure modes: every failure is the caller's text with its "{}" filled:
// with the system's error text when the program cannot be started (an
// argument the kernel would refuse is found before anything is started) or
// waited for, with a note when the time limit ended it or when its standard
// output grew past kScriptOutputCap. The exit status is reported, never
// judged.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/runtime.hpp"

namespace vt::records {

// The kernel's limit on one argument (MAX_ARG_STRLEN), its NUL included:
// execve refuses a longer one with E2BIG, so it is refused before a spawn.
inline constexpr std::size_t kMaxArgStrlen = 131072;

// Bytes kept of each stream. Scripts print short reports; a standard
// output past this fails the run (its last line would not be the one kept),
// a standard error past it is cut.
inline constexpr std::size_t kScriptOutputCap = std::size_t{16} << 20;

struct ScriptRun {
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0]
  // The rejection text, e.g. "执行失败：{}"; its first "{}" takes the reason.
  std::string failure_text;
  // None: waits for as long as the script runs.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct ScriptOutput {
  std::string out;
  std::string err;
  bool err_cut = false;
  std::optional<int> exit_code;  // none when a signal ended the script
};

// The spawn and the ending of a script run on rt's blocking pool.
[[nodiscard]] boost::asio::awaitable<Result<ScriptOutput>> run_script(Runtime& rt, ScriptRun run);

}  // namespace vt::records
