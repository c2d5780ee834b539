#include "src/records/collect.hpp"

#include <fmt/format.h>

#include <system_error>

#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "src/client/vt_log.hpp"
#include "src/records/last_json_line.hpp"
#include "src/records/script_runner.hpp"

namespace vt::records {

namespace fs = std::filesystem;
using json::Json;

fs::path collect_script_path(const fs::path& sidecar_dir) {
  return sidecar_dir / "diagnostics" / "collect_diagnostics.py";
}

fs::path collected_diagnostics_dir(const fs::path& exec_data_dir) { return exec_data_dir / "diagnostics"; }

boost::asio::awaitable<Result<Json>> collect_diagnostics(Runtime& rt, std::optional<CollectPaths> paths) {
  if (!paths) co_return fail(std::string("sidecar 未初始化（无法收集诊断）"));
  const fs::path script = collect_script_path(paths->sidecar_dir);
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) {
    co_return fail(fmt::format("诊断脚本缺失：{}（sidecar 未组装完整？）", text::to_valid_utf8(script.string())));
  }
  ScriptRun run;
  run.program = paths->python;
  run.args = {script.string(), "--data-dir", paths->exec_data_dir.string(), "--sidecar", paths->sidecar_dir.string(),
              "--tail",        "200"};
  run.failure_text = "执行诊断脚本失败：{}";
  auto started = run_script(rt, std::move(run));
  Result<ScriptOutput> output = co_await std::move(started);
  if (!output) co_return std::unexpected(output.error());

  LastJsonLine last = read_last_json_line(output->out);
  if (!last.value) {
    co_return fail(fmt::format("诊断脚本输出不可解析：{}；stdout={}；stderr={}", last.value.error(),
                               text::trim_unicode(text::to_valid_utf8(output->out)),
                               text::trim_unicode(text::to_valid_utf8(output->err))));
  }
  const Json& reply = *last.value;
  const bool ok = reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean() && reply["ok"].get<bool>();
  if (!ok) {
    const Json error = reply.is_object() && reply.contains("error") ? reply["error"] : Json(nullptr);
    co_return fail("收集失败：" + json::dump(error));
  }
  const Json where = reply.contains("path") ? reply["path"] : Json(nullptr);
  log::info(client::target::lib, "[diag] 诊断包已生成：{}", json::dump(where));
  co_return reply;
}

}  // namespace vt::records
