#include "src/zph_local/app_host_callbacks.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/text.hpp"
#include "src/client/vt_log.hpp"
#include "src/workspace/proc_job.hpp"

namespace vt::zph_local {

namespace {

// Decodes one UTF-8 sequence at `s[i]`; none when it is not valid.
std::optional<std::uint32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size() || !text::valid_utf8(s.substr(i, len))) return std::nullopt;
  std::uint32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Non-ASCII characters that are no letter or digit: controls, spaces,
// punctuation and symbols of the common blocks, private use, specials.
bool non_ascii_excluded(std::uint32_t cp) {
  struct Range {
    std::uint32_t lo, hi;
  };
  static constexpr Range kExcluded[] = {
      {0x80, 0xA9},     {0xAB, 0xB4},     {0xB6, 0xB9},     {0xBB, 0xBF},     {0xD7, 0xD7},     {0xF7, 0xF7},
      {0x1680, 0x1680}, {0x2000, 0x2BFF}, {0x3000, 0x303F}, {0xE000, 0xF8FF}, {0xFE10, 0xFE1F}, {0xFE30, 0xFE6F},
      {0xFEFF, 0xFEFF}, {0xFF00, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}, {0xFFF0, 0xFFFF},
  };
  for (const Range& r : kExcluded) {
    if (cp >= r.lo && cp <= r.hi) return true;
  }
  return false;
}

}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    auto cp = next_code_point(name, i);
    if (!cp) return false;
    if (*cp < 0x80) {
      const char c = static_cast<char>(*cp);
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '/' || c == ':' || c == '_';
      if (!ok) return false;
    } else if (non_ascii_excluded(*cp)) {
      return false;
    }
  }
  return true;
}

std::string_view approval_label(std::string_view kind) {
  struct Row {
    std::string_view kind, label;
  };
  static constexpr Row kLabels[] = {
      {"read", "读取（工作区外文件）"},
      {"write", "写入（工作区外新建文件）"},
      {"delete", "删除"},
      {"rewrite", "改写（覆盖已有文件）"},
      {"exec", "执行命令（shell / 解释器）"},
      {"escalation", "提权（放宽沙箱到全盘访问）"},
  };
  for (const Row& r : kLabels) {
    if (r.kind == kind) return r.label;
  }
  return "工作区外的操作";
}

std::string approval_text(const host::ApprovalItem& item) {
  return fmt::format(
      "AI 助手请求在工作区外执行「{}」：\n\n目标：{}\n工具：{}\n\n原因：{}\n\n是否允许这一次？（仅本次生效，不会记住）",
      approval_label(item.kind),
      item.target.empty() ? "(未识别)" : text::shortened(item.target, shell::kMessageNameChars),
      text::shortened(item.tool, shell::kMessageNameChars), item.reason.empty() ? "(无)" : item.reason);
}

shell::MessageDialog approval_dialog(const host::ApprovalItem& item) {
  shell::MessageDialog d;
  d.title = std::string(kApprovalDialogTitle);
  d.message = approval_text(item);
  d.kind = shell::MessageKind::Warning;
  d.buttons = {std::string(kApprovalAllowButton), std::string(kApprovalDenyButton)};
  // As for the grant dialog: a stray Enter refuses.
  d.default_button = 1;
  return d;
}

void AppHostCallbacks::log(const std::string& stream, const std::string& line) const {
  client::log_append(stream, line);
}

void AppHostCallbacks::emit(const std::string& event, nlohmann::json payload, host::EventTaken taken) const {
  shell::EventHold hold;
  if (taken) {
    // Released with its last copy: once, whichever way the event ends.
    hold = shell::EventHold(nullptr, [taken = std::move(taken)](const void*) { taken(); });
  }
  if (!app_ || !valid_event_name(event)) return;
  app_.emit(event, payload, std::move(hold));
}

void AppHostCallbacks::attach_to_job(const platform::Child& engine) const { workspace::assign_to_shell_job(engine); }

void AppHostCallbacks::ask_approval(host::ApprovalItem item, host::ApprovalDecision decide) const {
  if (!app_) return;
  auto dialog = std::make_shared<shell::MessageDialog>(approval_dialog(item));
  auto shared_decide = std::make_shared<host::ApprovalDecision>(std::move(decide));
  // A loop that has ended runs nothing it is handed: the decision is then
  // released uncalled.
  app_.run_on_main([app = app_, dialog, shared_decide] {
    app.services().message(std::move(*dialog), [shared_decide](std::optional<std::size_t> pressed) {
      (*shared_decide)(pressed.has_value() && *pressed == 0);
    });
  });
}

}  // namespace vt::zph_local
