#pragma once
// What the engine-host package needs of the application around it: one
// interface, implemented once by the application and shared by every user
// of the grant module. Implementations may be called from any thread at the
// same time and must never block the caller for long.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt::host {

struct PendingGrantView;  // the grant model's view of a question

// The outcome of validating candidate grant roots: accepted folders
// (canonical paths) and refused entries (each the entry and its reason).
struct RootCheck {
  std::vector<std::string> accepted;
  std::vector<std::string> rejected;
};

struct GrantSwitches {
  bool ask = false;       // questions go to the page instead of the native dialog
  bool throttle = false;  // repeated questions are throttled
};

class HostEnv {
 public:
  virtual ~HostEnv() = default;

  // The user's profile folder; none when the system cannot give it.
  virtual std::optional<std::filesystem::path> home_dir() const = 0;
  // The application's folder name under the profile.
  virtual std::string app_name() const = 0;
  // The accepted extra write roots of the sandbox rules, in order.
  virtual std::vector<std::string> sandbox_rules() const = 0;
  virtual RootCheck validate_grant_root(const std::vector<std::string>& candidates) const = 0;
  // The same checks for one folder that does not exist yet (a workspace
  // the user is asked to let the engine make), judged on its canonical
  // form. An environment that cannot judge one refuses it.
  virtual RootCheck validate_new_grant_root(const std::string& folder) const {
    return RootCheck{{}, {folder + "（不存在或不可访问）"}};
  }
  // Appends one audit record; failures are the application's to report.
  virtual void append_audit(const nlohmann::json& record) const = 0;
  virtual GrantSwitches grant_switches() const = 0;
  // Shows the native yes/no question without waiting; `on_answer` runs once,
  // later, on another thread.
  virtual void ask_grant_native(const PendingGrantView& view, std::function<void(bool)> on_answer) const = 0;
};

}  // namespace vt::host
