#include "src/app/dispatch.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "runtime/runtime.hpp"
#include "src/app/commands.hpp"
#include "src/app/diagnostics_commands.hpp"
#include "src/grants/grant_commands.hpp"
#include "src/link/login.hpp"
#include "src/link/pair.hpp"
#include "src/records/audit_commands.hpp"
#include "src/records/data_folder_commands.hpp"
#include "src/records/download.hpp"
#include "src/records/usage_commands.hpp"
#include "src/updates/skill_commands.hpp"
#include "src/updates/update_commands.hpp"
#include "src/workspace/vt_history.hpp"
#include "src/zph_local/zph_local.hpp"

namespace vt::app {

namespace asio = boost::asio;
using json::Json;

namespace {

// vt_workspace_scheme_base: the base the backend really serves.
client::Reply scheme_base_body(const client::CommandCall& call) { return Json(call.app.scheme_base("vtws")); }

// The application's grant flow, for the commands that judge a path.
workspace::GrantGate app_gate(const shell::AppHandle& app) {
  auto service = grants::grant_service(app);
  return workspace::GrantGate{&service->store(), service->env()};
}

// zph_local_start judges its workspace with the application's grant flow.
asio::awaitable<client::Reply> zph_local_start_body(client::CommandCall call) {
  workspace::GrantGate gate = app_gate(call.app);
  co_return co_await zph_local::cmd_zph_local_start(std::move(call), std::move(gate));
}

// The history commands name files: judged as the file methods judge them.
asio::awaitable<client::Reply> history_list_body(client::CommandCall call) {
  workspace::GrantGate gate = app_gate(call.app);
  co_return co_await workspace::cmd_vt_history_list(std::move(call), std::move(gate));
}
asio::awaitable<client::Reply> history_backup_body(client::CommandCall call) {
  workspace::GrantGate gate = app_gate(call.app);
  co_return co_await workspace::cmd_vt_history_backup(std::move(call), std::move(gate));
}
asio::awaitable<client::Reply> history_restore_body(client::CommandCall call) {
  workspace::GrantGate gate = app_gate(call.app);
  co_return co_await workspace::cmd_vt_history_restore(std::move(call), std::move(gate), Runtime::global());
}

// g++ 12 reports these coroutines' frames as freed by a mismatched operator
// delete once they await the pool (a false report: the awaitable frame base
// allocates and frees them).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// A body that reads the whole audit log (tens of MiB take seconds) runs on
// the blocking pool, so the window's thread keeps serving meanwhile.
asio::awaitable<client::Reply> on_pool(SyncBody body, client::CommandCall call) {
  std::function<client::Reply()> work = [body, call = std::move(call)] { return body(call); };
  co_return co_await Runtime::global().run_blocking(std::move(work));
}

asio::awaitable<client::Reply> audit_verify_body(client::CommandCall call) {
  co_return co_await on_pool(&records::cmd_vt_audit_verify, std::move(call));
}

asio::awaitable<client::Reply> export_diagnostics_body(client::CommandCall call) {
  co_return co_await on_pool(&cmd_vt_export_diagnostics, std::move(call));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Every page command the client answers, one row each; a new command is a
// row here and its name in the capability lists. Kept by name length for
// reading: a name is matched whole, so the order decides nothing.
constexpr CommandRow kCommands[] = {
    {"login", Runs::Async, nullptr, &link::cmd_login},
    {"logout", Runs::Async, nullptr, &link::cmd_logout},
    {"repair", Runs::Async, nullptr, &cmd_repair},
    {"diagnose", Runs::Async, nullptr, &cmd_diagnose},
    {"open_file", Runs::Async, nullptr, &cmd_open_file},
    {"get_status", Runs::Async, nullptr, &cmd_get_status},
    {"save_config", Runs::Async, nullptr, &cmd_save_config},
    {"skills_sync", Runs::Async, nullptr, &updates::cmd_skills_sync},
    {"vt_data_info", Runs::Sync, &records::cmd_vt_data_info, nullptr},
    {"check_update", Runs::Async, nullptr, &updates::cmd_check_update},
    {"choose_folder", Runs::Async, nullptr, &cmd_choose_folder},
    {"start_pairing", Runs::Async, nullptr, &link::cmd_start_pairing},
    {"vt_audit_tail", Runs::Sync, &records::cmd_vt_audit_tail, nullptr},
    {"zph_local_stop", Runs::Sync, &zph_local::cmd_zph_local_stop, nullptr},
    {"zph_local_send", Runs::Sync, &zph_local::cmd_zph_local_send, nullptr},
    {"vt_history_list", Runs::Async, nullptr, &history_list_body},
    {"vt_audit_append", Runs::Async, nullptr, &records::cmd_vt_audit_append},
    {"vt_audit_verify", Runs::Async, nullptr, &audit_verify_body},
    {"download_update", Runs::Async, nullptr, &updates::cmd_download_update},
    {"zph_local_start", Runs::Async, nullptr, &zph_local_start_body},
    {"vt_usage_record", Runs::Sync, &records::cmd_vt_usage_record, nullptr},
    {"vt_usage_report", Runs::Sync, &records::cmd_vt_usage_report, nullptr},
    {"vt_history_stats", Runs::Sync, &workspace::cmd_vt_history_stats, nullptr},
    {"zph_local_status", Runs::Sync, &zph_local::cmd_zph_local_status, nullptr},
    {"vt_open_data_dir", Runs::Sync, &records::cmd_vt_open_data_dir, nullptr},
    {"vt_download_file", Runs::Async, nullptr, &records::cmd_vt_download_file},
    {"vt_history_backup", Runs::Async, nullptr, &history_backup_body},
    {"vt_history_restore", Runs::Async, nullptr, &history_restore_body},
    {"local_grant_answer", Runs::Sync, &grants::cmd_local_grant_answer, nullptr},
    {"save_workspace_path", Runs::Async, nullptr, &cmd_save_workspace_path},
    {"local_grant_pending", Runs::Sync, &grants::cmd_local_grant_pending, nullptr},
    {"collect_diagnostics", Runs::Async, nullptr, &cmd_collect_diagnostics},
    {"local_grant_ui_ready", Runs::Sync, &grants::cmd_local_grant_ui_ready, nullptr},
    {"open_diagnostics_dir", Runs::Async, nullptr, &cmd_open_diagnostics_dir},
    {"vt_export_diagnostics", Runs::Async, nullptr, &export_diagnostics_body},
    {"vt_workspace_scheme_base", Runs::Sync, &scheme_base_body, nullptr},
};

asio::awaitable<void> run_async(AsyncBody body, client::CommandCall call, shell::Resolver done) {
  client::Reply r = co_await body(std::move(call));
  settle(done, std::move(r));
}

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

const CommandRow* find_command(std::string_view name) {
  for (const CommandRow& row : kCommands) {
    if (row.name.size() == name.size() && row.name == name) return &row;
  }
  return nullptr;
}

void settle(shell::Resolver& done, client::Reply reply) {
  if (reply) {
    done.resolve(std::move(*reply));
  } else {
    done.reject(Json(std::move(reply.error())));
  }
}

bool dispatch_invoke(const shell::AppHandle& app, shell::Invocation& call, shell::Resolver& done) {
  const CommandRow* row = find_command(call.command);
  if (row == nullptr) return false;
  client::CommandCall cc{app, client::Args(std::string(row->name), std::move(call.args))};
  if (row->runs == Runs::Sync) {
    settle(done, row->sync(cc));
    return true;
  }
  Runtime::global().spawn(run_async(row->async, std::move(cc), std::move(done)));
  return true;
}

}  // namespace vt::app
