#pragma once
// A stand-in local engine, added at test time to a sidecar folder:
//   zph/bin/zephara-sdk-runtime-linux-x64   the engine (a python script)
//   zph/profiles/...                        the 16 template files a start checks
//   zph/AGENTS.md                           the instructions file
//
// The engine prints a ready line on standard output, one JSON object:
// {"ready": true, "argv": [...], "cwd": ..., "env": {name: value or null},
// "pid": n} with the names of stand_in_reported_env(), and the line
// kStandInStderrLine on standard error. Then it reads its input line by
// line: the shutdown line is written byte for byte to kShutdownSeenFile in
// its working folder and ends it (unless stubborn); "exit" ends it; the
// line kStandInFloodCommand followed by a blank and a count n writes n bytes
// "a" without a line feed, then one line feed and {"flooded": n}; any other
// line is echoed as {"echo": <the line without its LF>}. The end of its
// input ends it too.
//
// With kBridgeVar naming a JSON file (an array of pending entries) in its
// environment, it serves an approval bridge on 127.0.0.1:8799 before the
// ready line: GET lists the entries not yet answered and counts itself in
// kBridgeGetsFile; POST appends the body and a line feed to
// kBridgeAnswersFile and takes that id off the list. Both files lie in its
// working folder.
//
// Stubborn (kStubbornVar is "1" in its environment): it ignores SIGTERM,
// the shutdown line and the end of its input, and first starts one child
// that sleeps, whose pid it writes to kChildPidFile in its working folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt::test {

inline constexpr std::string_view kStubbornVar = "STANDIN_ENGINE_STUBBORN";
inline constexpr std::string_view kBridgeVar = "STANDIN_ENGINE_BRIDGE";
inline constexpr std::string_view kBridgeGetsFile = "bridge.gets";
inline constexpr std::string_view kBridgeAnswersFile = "bridge.answers";
inline constexpr std::string_view kShutdownSeenFile = "shutdown.seen";
inline constexpr std::string_view kChildPidFile = "child.pid";
inline constexpr std::string_view kStandInStderrLine = "stand-in engine: listening on stdin";
inline constexpr std::string_view kStandInFloodCommand = "flood";
inline constexpr std::string_view kStandInAgents = "# stand-in instructions\n";

// Writes the engine, the template and AGENTS.md into `sidecar_dir`. The
// engine leaves its marks (shutdown.seen, ...) in `marks`, or, when that is
// empty, in its working folder, the workspace, where tests read them.
void add_stand_in_engine(const std::filesystem::path& sidecar_dir, const std::filesystem::path& marks = {});

// The environment names whose values the ready line reports.
const std::vector<std::string>& stand_in_reported_env();

// The ready line's object, or none when `line` is no ready line.
std::optional<nlohmann::json> stand_in_ready(const std::string& line);
// The text of an echo line, or none when `line` is no echo line.
std::optional<std::string> stand_in_echo(const std::string& line);

}  // namespace vt::test
