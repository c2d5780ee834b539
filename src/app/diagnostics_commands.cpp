#include "src/app/diagnostics_commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "platform/atomic_file.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "src/client/config.hpp"
#include "src/records/collect.hpp"
#include "src/records/diagnostics_export.hpp"
#include "src/records/self_check.hpp"
#include "src/workspace/exec_host.hpp"
#include "src/workspace/sidecar.hpp"
#include "src/workspace/vt_history.hpp"

namespace vt::app {

namespace {

std::uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

records::SelfCheckFacts current_facts() {
  records::SelfCheckFacts f;
  f.exec_data_dir = workspace::exec_data_dir();
  if (const auto& sidecar = workspace::sidecar_paths()) f.sidecar_dir = sidecar->dir;
  f.exec_host_pid = workspace::exec_host_pid();
  f.config_path = client::config_path();
  f.now_unix = unix_now();
  return f;
}

records::RepairDeps client_repair_deps() {
  records::RepairDeps d;
  d.exec_data_dir = workspace::exec_data_dir();
  d.config_path = client::config_path();
  d.stop_exec_host = [] { return workspace::stop_exec_host(); };
  d.start_exec_host = [] { return workspace::start_exec_host(); };
  d.pause = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  d.now_unix = unix_now;
  return d;
}

}  // namespace

boost::asio::awaitable<client::Reply> cmd_diagnose(client::CommandCall) {
  // File-system work and the exec host's stop block: off the runtime's workers.
  auto check = [] { return client::Reply(records::diagnose(current_facts())); };
  auto checked = Runtime::global().run_blocking(std::move(check));
  co_return co_await std::move(checked);
}

boost::asio::awaitable<client::Reply> cmd_repair(client::CommandCall call) {
  auto actions = call.args.texts("actions");
  if (!actions) co_return std::unexpected(actions.error());
  auto run = [list = std::move(*actions)] { return client::Reply(records::repair(list, client_repair_deps())); };
  auto ran = Runtime::global().run_blocking(std::move(run));
  co_return co_await std::move(ran);
}

boost::asio::awaitable<client::Reply> cmd_collect_diagnostics(client::CommandCall) {
  std::optional<records::CollectPaths> paths;
  if (const auto& sidecar = workspace::sidecar_paths())
    paths = records::CollectPaths{sidecar->python_exe, sidecar->dir, workspace::exec_data_dir()};
  auto collected = records::collect_diagnostics(Runtime::global(), std::move(paths));
  co_return co_await std::move(collected);
}

boost::asio::awaitable<client::Reply> cmd_open_diagnostics_dir(client::CommandCall call) {
  const std::filesystem::path dir = records::collected_diagnostics_dir(workspace::exec_data_dir());
  if (auto made = platform::create_dirs(dir); !made) co_return fail("创建目录失败：" + made.error().text());
  if (Status opened = call.app.services().open_path(dir); !opened) co_return fail("打开目录失败：" + opened.error());
  co_return json::Json{{"dir", text::to_valid_utf8(dir.string())}, {"success", true}};
}

client::Reply cmd_vt_export_diagnostics(const client::CommandCall& call) {
  auto days = call.args.optional_count_u32("days");
  if (!days) return std::unexpected(days.error());
  records::ExportSources sources;
  sources.history_stats = [] { return workspace::history_stats(); };
  {
    auto cfg = client::client_config().lock_blocking();
    sources.secrets = {cfg->token, cfg->refresh_token};
  }
  if (auto token = workspace::current_exec_host_token()) sources.secrets.push_back(std::move(*token));
  return records::export_diagnostics(*days, sources);
}

}  // namespace vt::app
