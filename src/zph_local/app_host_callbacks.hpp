#pragma once
// The client's HostCallbacks: the engine host's log lines go to the client
// log, its events to the pages and the native listeners, its engine into
// the shell job, and its approval questions to the native allow/deny
// dialog "Veltrano · 授权请求".
//
// Thread rules: every operation may be called from any thread at once; none
// blocks. ask_approval hands the dialog to the main loop and returns; the
// decision arrives on another thread, and never when the loop has ended.
#include <string>
#include <string_view>

#include "shell/core/app.hpp"
#include "shell/core/services.hpp"
#include "zph_local_host/host_callbacks.hpp"

namespace vt::zph_local {

inline constexpr std::string_view kApprovalDialogTitle = "Veltrano · 授权请求";
inline constexpr std::string_view kApprovalAllowButton = "允许这一次";
inline constexpr std::string_view kApprovalDenyButton = "拒绝";

// Whether the shell's event bus takes `name`: letters and digits of any
// script and "-", "/", ":", "_", at least one character. Non-ASCII
// characters count as letters unless they are white space, controls,
// punctuation or symbols of the common blocks.
[[nodiscard]] bool valid_event_name(std::string_view name);

// The action label for an item's `kind` (exact match).
[[nodiscard]] std::string_view approval_label(std::string_view kind);
// The dialog's whole text for an item.
[[nodiscard]] std::string approval_text(const host::ApprovalItem& item);
// Warning kind, the title, the text, the allowing button first and the
// refusing one focused.
[[nodiscard]] shell::MessageDialog approval_dialog(const host::ApprovalItem& item);

class AppHostCallbacks final : public host::HostCallbacks {
 public:
  explicit AppHostCallbacks(shell::AppHandle app) : app_(std::move(app)) {}

  void log(const std::string& stream, const std::string& line) const override;
  // `taken` rides with the event as the shell's hold: called when the
  // pages have taken it, or the loop ended before they could.
  void emit(const std::string& event, nlohmann::json payload, host::EventTaken taken) const override;
  void attach_to_job(const platform::Child& engine) const override;
  // Yes only for "允许这一次"; the other button, closing and Escape say no.
  void ask_approval(host::ApprovalItem item, host::ApprovalDecision decide) const override;

 private:
  shell::AppHandle app_;
};

}  // namespace vt::zph_local
