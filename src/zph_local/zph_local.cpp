#include "src/zph_local/zph_local.hpp"

#include "runtime/runtime.hpp"
#include "src/workspace/sidecar.hpp"
#include "src/zph_local/engine_start.hpp"
#include "zph_local_host/engine_host.hpp"

namespace vt::zph_local {

using json::Json;

bool stop_engine() { return host::stop_engine(); }

boost::asio::awaitable<client::Reply> cmd_zph_local_start(client::CommandCall call, workspace::GrantGate gate) {
  auto cfg = read_zph_local_config(call.args);
  if (!cfg) co_return std::unexpected(std::move(cfg).error());
  if (!workspace::sidecar_paths()) co_return fail("未找到 sidecar（客户端未正确安装）");
  // Judged (and, outside the app folder, asked) before anything is made.
  auto settling = settle_engine_workspace(std::move(gate), cfg->workspace);
  Result<EngineWorkspace> ws = co_await std::move(settling);
  if (!ws) co_return std::unexpected(std::move(ws).error());
  // Deployment, the stop of a running engine and the spawn all block.
  auto start = [app = std::move(call.app), cfg = std::move(*cfg), ws = std::move(*ws)]() mutable -> client::Reply {
    return start_engine_host(std::move(app), std::move(cfg), std::move(ws));
  };
  co_return co_await Runtime::global().run_blocking(std::move(start));
}

client::Reply cmd_zph_local_send(const client::CommandCall& call) {
  auto line = call.args.text("line");
  if (!line) return std::unexpected(std::move(line).error());
  if (auto r = host::send_line(*line); !r) return std::unexpected(std::move(r).error());
  return Json(nullptr);
}

client::Reply cmd_zph_local_status(const client::CommandCall&) { return host::EngineSlot::global().status(); }

client::Reply cmd_zph_local_stop(const client::CommandCall&) { return Json(stop_engine()); }

}  // namespace vt::zph_local
