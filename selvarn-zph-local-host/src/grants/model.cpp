// Operations, verdicts and the texts that describe them.
#include <fmt/format.h>

#include <array>
#include <type_traits>

#include "runtime/text.hpp"
#include "zph_local_host/grants.hpp"

namespace vt::host {

namespace {

struct OpRow {
  std::string_view name;
  std::uint8_t bit;
  std::string_view label;
};

// Indexed by the op's code.
constexpr std::array<OpRow, 5> kOps{{
    {"read", 1, "读取文件"},
    {"write", 2, "写入文件"},
    {"delete", 4, "删除文件"},
    {"exec", 8, "在该目录执行命令"},
    {"list", 1, "列出目录内容"},
}};

const OpRow& row(GrantOp op) { return kOps.at(static_cast<std::size_t>(op)); }

}  // namespace

std::string_view op_name(GrantOp op) { return row(op).name; }
std::uint8_t op_bit(GrantOp op) { return row(op).bit; }
std::string_view op_label(GrantOp op) { return row(op).label; }

std::string_view kind_name(GrantKind kind) {
  switch (kind) {
    case GrantKind::Delete:
      return "delete";
    case GrantKind::Rewrite:
      return "rewrite";
    case GrantKind::Folder:
      return "folder";
    case GrantKind::Other:
      break;
  }
  return "other";
}

GrantKind grant_kind_of(GrantOp op, bool exists) {
  if (op == GrantOp::Delete) return GrantKind::Delete;
  return op == GrantOp::Write && exists ? GrantKind::Rewrite : GrantKind::Other;
}

Result<GrantVerdict> parse_verdict(std::string_view text) {
  std::string t(text::trim_unicode(text));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (t == "once" || t == "allow-once") return GrantVerdict::AllowOnce;
  if (t == "session" || t == "allow-session") return GrantVerdict::AllowSession;
  if (t == "deny" || t == "reject" || t == "cancel") return GrantVerdict::Deny;
  if (t == "denyall" || t == "alldeny" || t == "deny-all" || t == "all-deny") return GrantVerdict::DenyAll;
  return fail("非法裁决: " + t);
}

nlohmann::ordered_json pending_view_json(const PendingGrantView& v) {
  nlohmann::ordered_json j;
  v.each_field([&j](const char* key, const auto& value) {
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<T, GrantOp>) {
      j[key] = op_name(value);
    } else if constexpr (std::is_same_v<T, GrantKind>) {
      j[key] = kind_name(value);
    } else {
      j[key] = value;
    }
  });
  return j;
}

std::string ops_label(std::uint8_t mask) {
  static constexpr std::array<std::pair<std::uint8_t, std::string_view>, 4> kParts{{
      {1, "读取 / 列出"},
      {2, "写入"},
      {4, "删除"},
      {8, "在该目录执行命令"},
  }};
  std::string out;
  for (const auto& [bit, part] : kParts) {
    if ((mask & bit) == 0) continue;
    if (!out.empty()) out += "、";
    out += part;
  }
  return out.empty() ? "（无）" : out;
}

std::string session_note_text(GrantOp op, std::string_view root) {
  return fmt::format("「本会话内允许」= 本会话内允许对 {} 的【{}】；其它操作（写入 / 删除 / 执行）仍需逐次确认。", root,
                     op_label(op));
}

std::string_view grant_prompt_text(GrantOp op, bool exists) {
  switch (op) {
    case GrantOp::Read:
      return "智能体请求【读取】本机工作区之外的文件（「本会话内允许」只覆盖读取；写入 / 删除 / 执行仍会单独问）";
    case GrantOp::Write:
      return exists ? "智能体请求【覆盖】本机已有文件（不可撤销，每次都要你确认）"
                    : "智能体请求【写入】本机工作区之外的位置（「本会话内允许」只覆盖写入；删除 / 执行仍会单独问）";
    case GrantOp::Delete:
      return "智能体请求【删除】本机文件（会移入回收站、可找回；每次都要你确认）";
    case GrantOp::Exec:
      return "智能体请求在本机工作区之外的目录里【执行命令】（「本会话内允许」只覆盖该目录下的执行）";
    case GrantOp::List:
      return "智能体请求【列出】本机工作区之外的目录（「本会话内允许」只覆盖列出；写入 / 删除 / 执行仍会单独问）";
  }
  return "";
}

std::string_view folder_prompt_text(bool exists) {
  // Once set, the folder is the page's workspace: what happens in it is no
  // longer asked file by file.
  return exists ? "智能体请求把本机已有目录【设为工作区】：此后可在该目录内读取、新建、改写和删除文件，不再逐次询问"
                : "智能体请求在本机【新建目录】并设为工作区：此后可在该目录内读取、新建、改写和删除文件，不再逐次询问";
}

}  // namespace vt::host
