#include "src/updates/verify_script.hpp"

#include <fmt/format.h>

#include <system_error>

#include "runtime/text.hpp"
#include "src/records/last_json_line.hpp"
#include "src/records/script_runner.hpp"
#include "src/workspace/sidecar.hpp"

namespace vt::updates {

namespace fs = std::filesystem;

std::optional<VerifyPaths> sidecar_verify_paths() {
  const auto& paths = workspace::sidecar_paths();
  if (!paths) return std::nullopt;
  return VerifyPaths{paths->python_exe, paths->dir};
}

fs::path verify_script_path(const fs::path& sidecar_dir) { return sidecar_dir / "updates" / "verify_update.py"; }

boost::asio::awaitable<Result<json::Json>> run_verify_script(Runtime& rt, std::optional<VerifyPaths> paths,
                                                             std::vector<std::string> args, VerifyTexts texts) {
  if (!paths) co_return fail(texts.no_sidecar);
  const fs::path script = verify_script_path(paths->sidecar_dir);
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) {
    co_return fail(fmt::format(fmt::runtime(texts.missing_script), text::to_valid_utf8(script.string())));
  }
  records::ScriptRun run;
  run.program = paths->python;
  run.args.reserve(args.size() + 1);
  run.args.push_back(script.string());
  for (auto& a : args) run.args.push_back(std::move(a));
  run.failure_text = texts.cannot_run;
  auto started = records::run_script(rt, std::move(run));
  Result<records::ScriptOutput> output = co_await std::move(started);
  if (!output) co_return std::unexpected(output.error());

  records::LastJsonLine last = records::read_last_json_line(output->out);
  if (!last.value) co_return fail(fmt::format(fmt::runtime(texts.unparsable), last.value.error(), last.line));
  co_return std::move(*last.value);
}

}  // namespace vt::updates
