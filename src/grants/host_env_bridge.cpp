#include "src/grants/host_env_bridge.hpp"

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/known_folders.hpp"
#include "runtime/text.hpp"
#include "src/records/audit.hpp"
#include "src/workspace/sandbox.hpp"

namespace vt::grants {

namespace {

bool switch_on(const char* name) {
  auto v = platform::env_get(name);
  return v && *v == "1";
}

}  // namespace

host::GrantSwitches grant_switches_from_environment() {
  return host::GrantSwitches{switch_on("VT_LOCAL_GRANT_ASK"), switch_on("VT_GRANT_THROTTLE")};
}

SandboxView default_sandbox_view() {
  SandboxView v;
  v.extra_write_roots = [] { return workspace::extra_write_roots_snapshot(); };
  v.validate_roots = [](const std::vector<std::string>& entries) { return workspace::validate_sandbox_paths(entries); };
  v.validate_new_root = [](const std::string& folder) { return workspace::validate_new_sandbox_root(folder); };
  return v;
}

std::string_view native_ask_label(const host::PendingGrantView& view) {
  switch (view.op) {
    case host::GrantOp::Read:
      return "读取（工作区外文件）";
    case host::GrantOp::List:
      return "列出（工作区外目录）";
    case host::GrantOp::Write:
      if (view.kind == host::GrantKind::Folder) return "设为工作区（工作区外目录）";
      return view.kind == host::GrantKind::Rewrite ? "改写（覆盖已有文件）" : "写入（工作区外位置）";
    case host::GrantOp::Exec:
      return "在工作区外目录执行命令";
    case host::GrantOp::Delete:
      return "删除本机文件";
  }
  return "访问本机工作区之外的位置";
}

std::string native_ask_text(const host::PendingGrantView& view) {
  auto shown = [](const std::string& name) {
    return text::shortened(text::visible_text(name), shell::kMessageNameChars);
  };
  // A folder, once set, is asked about no more: a note on what is still
  // asked would say otherwise.
  const std::string note =
      view.kind == host::GrantKind::Folder ? std::string() : "\n" + text::visible_text(view.session_note);
  return fmt::format("AI 助手请求在工作区外执行「{}」：\n\n目标：{}\n授权范围：{}\n\n说明：{}{}\n\n是否允许这一次？",
                     native_ask_label(view), shown(view.path), shown(view.root), view.summary, note);
}

shell::MessageDialog native_ask_dialog(const host::PendingGrantView& view) {
  shell::MessageDialog d;
  d.title = std::string(kGrantDialogTitle);
  d.message = native_ask_text(view);
  d.kind = shell::MessageKind::Warning;
  d.buttons = {std::string(kGrantAllowButton), std::string(kGrantDenyButton)};
  // A stray Enter while the dialog pops up over the user's typing refuses.
  d.default_button = 1;
  return d;
}

HostEnvBridge::HostEnvBridge(GrantSwitchSource switches, std::shared_ptr<const DialogApp> dialogs, SandboxView sandbox)
    : switches_(std::move(switches)), dialogs_(std::move(dialogs)), sandbox_(std::move(sandbox)) {}

std::optional<std::filesystem::path> HostEnvBridge::home_dir() const { return platform::profile_dir(); }

std::string HostEnvBridge::app_name() const { return std::string(kGrantAppName); }

std::vector<std::string> HostEnvBridge::sandbox_rules() const {
  return sandbox_.extra_write_roots ? sandbox_.extra_write_roots() : std::vector<std::string>();
}

host::RootCheck HostEnvBridge::validate_grant_root(const std::vector<std::string>& candidates) const {
  // Without the checks nothing is accepted: an unchecked folder is never granted.
  if (!sandbox_.validate_roots) return host::RootCheck{{}, candidates};
  return sandbox_.validate_roots(candidates);
}

host::RootCheck HostEnvBridge::validate_new_grant_root(const std::string& folder) const {
  if (!sandbox_.validate_new_root) return host::HostEnv::validate_new_grant_root(folder);
  return sandbox_.validate_new_root(folder);
}

void HostEnvBridge::append_audit(const nlohmann::json& record) const {
  nlohmann::json entry = nlohmann::json::object();
  for (const char* key : {"action", "target", "result"}) {
    if (auto it = record.find(key); it != record.end()) entry[key] = *it;
  }
  // The grant decision stands whatever the audit log says.
  (void)records::append_audit_record(entry);
}

host::GrantSwitches HostEnvBridge::grant_switches() const { return switches_ ? switches_() : host::GrantSwitches{}; }

void HostEnvBridge::ask_grant_native(const host::PendingGrantView& view, std::function<void(bool)> on_answer) const {
  const shell::AppHandle* app = dialogs_ ? dialogs_->get() : nullptr;
  if (app == nullptr || !*app) {
    on_answer(false);
    return;
  }
  app->services().message(native_ask_dialog(view), [on_answer = std::move(on_answer)](std::optional<std::size_t> b) {
    on_answer(b.has_value() && *b == 0);
  });
}

const std::shared_ptr<DialogApp>& grant_app_handle() {
  static const std::shared_ptr<DialogApp> cell = std::make_shared<DialogApp>();
  return cell;
}

const std::shared_ptr<const host::HostEnv>& host_env_instance() {
  static const std::shared_ptr<const host::HostEnv> env =
      std::make_shared<HostEnvBridge>(&grant_switches_from_environment, grant_app_handle());
  return env;
}

}  // namespace vt::grants
