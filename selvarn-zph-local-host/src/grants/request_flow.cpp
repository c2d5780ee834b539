// The request flow: the gate between a request's target and the disk.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/path_model.hpp"
#include "platform/path_text.hpp"
#include "runtime/text.hpp"
#include "zph_local_host/grants.hpp"

namespace vt::host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBlockedByDenyAll =
    "用户已在本会话选择【全部拒绝】越界访问。请立即停止本次操作并询问用户，本会话内所有越界请求都不会再弹窗询问。";
constexpr std::string_view kChoseDenyAll =
    "用户已选择【本会话内全部拒绝】越界访问。请立即停止所有相关操作并询问用户，本会话内不会再弹任何授权窗。";

// Every text below shows a peer's path as text::visible_text writes it: a
// name may hold characters that reorder the line or start a new one.
std::string shown(std::string_view path) { return text::visible_text(path); }

std::string unreachable_text(std::string_view target) { return "路径不存在或无法访问: " + shown(target); }
std::string outside_text(std::string_view target) { return "路径超出工作区范围: " + shown(target); }
std::string control_text(std::string_view target) {
  return "路径无效: 含控制字符（如换行、NUL），不能用作文件名: " + shown(target);
}

std::string denied_text(std::string_view abs, GrantOp op) {
  return fmt::format(
      "用户未授权访问 {}（已明确【拒绝】该位置的{}）。请立即停止本次操作并询问用户，不要换路径或方式继续重试——"
      "再次尝试将被直接拒绝。",
      shown(abs), op_label(op));
}

struct Asked {
  GrantVerdict verdict;
  std::string folder;
};

// The application's own folder lets reads, writes and listings through when
// the canonical target lies strictly inside its canonical form: a ".." or a
// link that leads out is judged on where it leads.
std::optional<GrantPass> app_folder_pass(const HostEnv& env, const std::string& abs) {
  auto home = env.home_dir();
  if (!home) return std::nullopt;
  auto app_root = platform::canonical_existing((*home / env.app_name()).string());
  if (!app_root) return std::nullopt;
  auto target = normalize_target_path(abs);
  if (!target || platform::path_equals(target->path, *app_root) || !platform::path_inside(target->path, *app_root)) {
    return std::nullopt;
  }
  return GrantPass{std::move(target->path), std::move(*app_root), GrantBasis::AppFolder};
}

// The root checks of a folder offered as a grant: a folder still to be made
// is judged on its canonical form.
RootCheck check_grant_folder(const HostEnv& env, const std::string& folder, GrantSubject subject) {
  if (subject == GrantSubject::Folder && !platform::canonical_existing(folder)) {
    return env.validate_new_grant_root(folder);
  }
  return env.validate_grant_root({folder});
}

asio::awaitable<Result<Asked>> ask_for_grant(GrantStore& store, const HostEnv& env, const std::string& abs,
                                             const std::vector<std::string>& extra, GrantOp op, GrantSubject subject) {
  auto sw = env.grant_switches();
  if (sw.ask && !store.grant_ui_ready()) {
    co_return fail("无法请求授权：客户端界面尚未就绪。请打开客户端后重试：" + shown(abs));
  }
  std::error_code ec;
  auto st = std::filesystem::status(abs, ec);
  bool exists = !ec && std::filesystem::exists(st);
  bool is_dir = exists && std::filesystem::is_directory(st);
  if (subject == GrantSubject::Folder && exists && !is_dir) {
    co_return fail(fmt::format("目标 {} 不是目录，无法作为工作目录。", shown(abs)));
  }
  if (subject == GrantSubject::Target && op == GrantOp::Write && is_dir) {
    co_return fail(fmt::format(
        "目标 {} 是一个目录，无法作为文件写入。请改用文件路径（含文件名与扩展名），或先列出该目录内容再决定。",
        shown(abs)));
  }
  std::string candidate = is_dir || subject == GrantSubject::Folder ? abs : platform::parent_dir_of(abs);
  // The root itself is as little a grantable folder as a parent that is the root.
  if (candidate.empty() || platform::lexical_normalize(candidate) == "/") {
    co_return fail(fmt::format("无法确定可授权的目录（{} 位于盘根）—— 请指定其下的具体文件夹", shown(abs)));
  }
  auto check = check_grant_folder(env, candidate, subject);
  if (check.accepted.empty()) {
    co_return fail("该位置不可授权：" + shown(check.rejected.empty() ? candidate : check.rejected.front()));
  }
  std::string folder = check.accepted.front();

  // Covered meanwhile by a grant or an extra root: no question. Judged where
  // the target leads (the form the write would use), and only when the
  // folder a session grant would name is covered too, so no grant ever
  // reaches past what already covers it. A target that cannot be put in
  // that form is asked.
  auto covered = [&](const std::string& path) {
    return store.session_grant_covers(path, op_bit(op)) || extra_roots_cover(path, extra);
  };
  if (auto judged = normalize_target_path(abs); judged && covered(judged->path) && covered(folder)) {
    co_return Asked{GrantVerdict::AllowSession, std::move(folder)};
  }

  PendingGrantView view;
  view.id = store.next_grant_id();
  // A folder offered whole is named as it was judged, the one place the
  // question is about.
  view.path = shown(subject == GrantSubject::Folder ? folder : abs);
  view.root = shown(folder);
  view.op = op;
  view.kind = subject == GrantSubject::Folder ? GrantKind::Folder : grant_kind_of(op, exists);
  view.exists = exists;
  view.is_dir = is_dir;
  view.summary =
      std::string(subject == GrantSubject::Folder ? folder_prompt_text(exists) : grant_prompt_text(op, exists));
  // A folder offered whole grants what its summary says: no note beside it.
  if (subject != GrantSubject::Folder) view.session_note = session_note_text(op, shown(folder));
  auto end = co_await store.ask_user(std::move(view));

  if (end.timed_out) {
    store.record_denial(abs, op, sw.throttle);
    record_grant_audit(env, "grant_timeout", abs, op);
    co_return fail(fmt::format("等待用户授权超时（{}s）：{}。请立即停止本次操作并询问用户，不要继续重试。",
                               kGrantWait.count(), shown(abs)));
  }
  if (!end.verdict || *end.verdict == GrantVerdict::Deny) {
    store.record_denial(abs, op, sw.throttle);
    record_grant_audit(env, "grant_denied", abs, op);
    co_return fail(denied_text(abs, op));
  }
  co_return Asked{*end.verdict, std::move(folder)};
}

}  // namespace

void record_grant_audit(const HostEnv& env, std::string_view action, std::string_view target, GrantOp op) {
  env.append_audit(nlohmann::json{{"action", action}, {"target", shown(target)}, {"result", op_label(op)}});
}

asio::awaitable<Result<GrantPass>> request_grant(GrantStore& store, std::shared_ptr<const HostEnv> env,
                                                 GrantRequest req) {
  const GrantOp op = req.op;
  const std::uint8_t bit = op_bit(op);
  const auto sw = env->grant_switches();

  // A text that cannot name a path is refused for what it is, before any
  // check that would judge it as a place.
  if (!platform::is_path_text(req.target)) co_return fail(control_text(req.target));
  // Nor is one that no file system takes ever put to the user.
  if (auto long_text = too_long_text(req.target)) co_return fail(std::move(*long_text));

  if (store.deny_all()) {
    record_grant_audit(*env, "grant_blocked_by_deny_all", req.target, op);
    co_return fail(std::string(kBlockedByDenyAll));
  }

  const auto abs = platform::absolute_path_text(req.target);
  if (abs) {
    if (auto long_text = too_long_text(*abs)) co_return fail(std::move(*long_text));
  }
  if (abs && sw.throttle && store.recently_denied(denial_root_of(*abs), bit)) {
    record_grant_audit(*env, "grant_throttled", *abs, op);
    co_return fail(fmt::format(
        "用户已在 {} "
        "秒内拒绝过对该目录的【{}】，不再重复询问（{}）。请立即停止本次操作并询问用户，不要换路径或方式继续重试。",
        kDenialThrottleSecs, op_label(op), shown(*abs)));
  }

  if (abs && (op == GrantOp::Read || op == GrantOp::Write || op == GrantOp::List)) {
    if (auto passed = app_folder_pass(*env, *abs)) {
      record_grant_audit(*env, "vt_root_allowed", *abs, op);
      co_return std::move(*passed);
    }
  }

  if (auto inside = resolve_grant_path(store, req.root, req.target, req.extra, bit, req.root_form))
    co_return std::move(*inside);
  // A relative target is never put to the user.
  if (!abs) co_return fail(outside_text(req.target));

  VT_CO_TRY(Asked asked, co_await ask_for_grant(store, *env, *abs, req.extra, op, req.subject));

  // A folder offered whole is audited as the folder the question named.
  const std::string& audited = req.subject == GrantSubject::Folder ? asked.folder : *abs;
  switch (asked.verdict) {
    case GrantVerdict::AllowOnce: {
      record_grant_audit(*env, "grant_allowed_once", audited, op);
      // A folder offered whole is the folder the question named, made
      // beneath what was judged by the caller (make_judged_folder).
      if (req.subject == GrantSubject::Folder) {
        co_return GrantPass{asked.folder, asked.folder, GrantBasis::AllowedOnce};
      }
      // Resolved again now: the user allowed the folder the question named,
      // and a swap made while it was open must not send the access elsewhere.
      auto target = normalize_target_path(*abs);
      if (!target) co_return fail(unreachable_text(req.target));
      if (!platform::path_inside(target->path, asked.folder)) co_return fail(outside_text(req.target));
      co_return GrantPass{std::move(target->path), std::move(asked.folder), GrantBasis::AllowedOnce};
    }
    case GrantVerdict::AllowSession: {
      std::string folder(text::trim_unicode(asked.folder));
      if (folder.empty()) co_return fail("授权目录为空");
      auto check = check_grant_folder(*env, folder, req.subject);
      if (check.accepted.empty()) {
        if (!check.rejected.empty()) co_return fail("授权目录被拒绝：" + shown(check.rejected.front()));
        co_return fail("授权目录无效：" + shown(folder));
      }
      store.merge_session_grant(check.accepted.front(), op);
      record_grant_audit(*env, "grant_allowed_session", req.subject == GrantSubject::Folder ? folder : *abs, op);
      if (req.subject == GrantSubject::Folder) {
        co_return GrantPass{check.accepted.front(), check.accepted.front(), GrantBasis::SessionGrant};
      }
      co_return resolve_grant_path(store, req.root, req.target, req.extra, bit, req.root_form);
    }
    case GrantVerdict::DenyAll:
      store.set_deny_all();
      store.record_denial(*abs, op, sw.throttle);
      record_grant_audit(*env, "grant_deny_all", *abs, op);
      co_return fail(std::string(kChoseDenyAll));
    case GrantVerdict::Deny:
      break;
  }
  // A Deny ends inside the question; should one arrive here, it still refuses.
  co_return fail(denied_text(*abs, op));
}

}  // namespace vt::host
