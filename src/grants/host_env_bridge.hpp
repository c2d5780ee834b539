#pragma once
// The client's one HostEnv: what the grant module needs of the application,
// each operation forwarded to the part of the client that owns it.
//
//   home_dir             the profile folder (HOME)
//   app_name             "veltrano"
//   sandbox_rules        the extra write roots of the sandbox rules
//   validate_grant_root  the root checks of the sandbox rules (also for a
//                        folder still to be made)
//   append_audit         one audit record; its outcome is dropped, so a
//                        failing audit log never changes a grant decision
//   grant_switches       where questions go and whether refusals throttle
//   ask_grant_native     the warning dialog "Veltrano · 授权请求" with the
//                        buttons "允许这一次" and "拒绝"
//
// Thread rules: every operation may be called from any thread at the same
// time; none blocks. A dialog is handed to the shell's dialog service, which
// shows it from the main loop; its answer arrives later through the callback
// and never holds the main loop. Until the dialog handle is filled (setup),
// a question is answered "no" at once and nothing is shown.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/once_cell.hpp"
#include "shell/core/app.hpp"
#include "shell/core/services.hpp"
#include "zph_local_host/grants.hpp"
#include "zph_local_host/host_env.hpp"

namespace vt::grants {

// The folder under the profile that holds the application's own data and
// the pages' workspaces.
inline constexpr std::string_view kGrantAppName = "veltrano";

inline constexpr std::string_view kGrantDialogTitle = "Veltrano · 授权请求";
inline constexpr std::string_view kGrantAllowButton = "允许这一次";
inline constexpr std::string_view kGrantDenyButton = "拒绝";

// Where the bridge reads its two switches. Production reads the process
// environment (grant_switches_from_environment); a test build passes its
// own source, which nothing outside the program can reach.
using GrantSwitchSource = std::function<host::GrantSwitches()>;

// ask: VT_LOCAL_GRANT_ASK is exactly "1"; throttle: VT_GRANT_THROTTLE is
// exactly "1". Read afresh on every call; anything else is false.
[[nodiscard]] host::GrantSwitches grant_switches_from_environment();

// The application handle through which dialogs are shown; filled once by
// setup, never replaced.
using DialogApp = OnceCell<shell::AppHandle>;

// What the sandbox rules give the grant flow.
struct SandboxView {
  std::function<std::vector<std::string>()> extra_write_roots;
  std::function<host::RootCheck(const std::vector<std::string>&)> validate_roots;
  std::function<host::RootCheck(const std::string&)> validate_new_root;
};

// The run's sandbox rules: their accepted extra write roots and their root
// checks (src/workspace/sandbox.hpp).
[[nodiscard]] SandboxView default_sandbox_view();

// The action label of a question: by op, and for a write by kind.
[[nodiscard]] std::string_view native_ask_label(const host::PendingGrantView& view);
// The dialog's whole text for a question.
[[nodiscard]] std::string native_ask_text(const host::PendingGrantView& view);
// The dialog for a question: warning kind, title, text, the allowing button
// first and the refusing one focused.
[[nodiscard]] shell::MessageDialog native_ask_dialog(const host::PendingGrantView& view);

class HostEnvBridge final : public host::HostEnv {
 public:
  HostEnvBridge(GrantSwitchSource switches, std::shared_ptr<const DialogApp> dialogs,
                SandboxView sandbox = default_sandbox_view());

  std::optional<std::filesystem::path> home_dir() const override;
  std::string app_name() const override;
  std::vector<std::string> sandbox_rules() const override;
  host::RootCheck validate_grant_root(const std::vector<std::string>& candidates) const override;
  host::RootCheck validate_new_grant_root(const std::string& folder) const override;
  void append_audit(const nlohmann::json& record) const override;
  host::GrantSwitches grant_switches() const override;
  // Answers true only when the user pressed "允许这一次"; the other button,
  // closing the dialog and Escape answer false.
  void ask_grant_native(const host::PendingGrantView& view, std::function<void(bool)> on_answer) const override;

 private:
  GrantSwitchSource switches_;
  std::shared_ptr<const DialogApp> dialogs_;
  SandboxView sandbox_;
};

// The process-wide dialog handle, filled by setup.
[[nodiscard]] const std::shared_ptr<DialogApp>& grant_app_handle();

// The process-wide bridge: switches from the environment, dialogs through
// grant_app_handle(). Created on first use, shared, never replaced.
[[nodiscard]] const std::shared_ptr<const host::HostEnv>& host_env_instance();

}  // namespace vt::grants
