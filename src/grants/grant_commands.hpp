#pragma once
// The grant service as the pages and the control plane reach it: the page
// commands local_grant_ui_ready, local_grant_pending, local_grant_answer,
// the bodies of grant.list, grant.clear, grant.revoke, and the question a
// workspace root outside the app folder must pass.
//
// Each works on grant_service(app) of its call.
//
// Thread rules: the page commands are Sync rows (main thread) and return
// at once; the method bodies answer at once from any thread; the workspace
// question is a runtime task that may wait for the user (up to
// host::kGrantWait).
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "shell/core/app.hpp"
#include "src/client/command_call.hpp"
#include "src/grants/grant_service.hpp"

namespace vt::grants {

// Marks the page's grant view ready for the rest of the run; true.
[[nodiscard]] client::Reply cmd_local_grant_ui_ready(const client::CommandCall& call);
// The oldest waiting question as {"id", "path", "root", "op", "kind",
// "exists", "is_dir", "summary", "session_note"}, or null; null whenever
// questions go to the native dialog. Never fails.
[[nodiscard]] client::Reply cmd_local_grant_pending(const client::CommandCall& call);
// Answers a question with "id" and "decision"; true. Rejections: the
// argument error, "授权请求已过期（id 不匹配或已被处理）" (unknown id, or
// questions go to the native dialog), "非法裁决: {}".
[[nodiscard]] client::Reply cmd_local_grant_answer(const client::CommandCall& call);

// {"grants": [...]}, {"cleared": n}, {"removed": n}; none fails.
[[nodiscard]] json::Json grant_list(const shell::AppHandle& app, const json::Json& params);
[[nodiscard]] json::Json grant_clear(const shell::AppHandle& app, const json::Json& params);
[[nodiscard]] json::Json grant_revoke(const shell::AppHandle& app, const json::Json& params);

// Whether `folder` (absolute, outside the app folder) may become a page's
// workspace: a write question about that folder itself, existing or not,
// through the grant flow. After a yes a missing folder is made with its
// missing parents beneath the part that existed, following no link
// (host::make_judged_folder). Success: the folder's canonical path, which
// now exists; otherwise the flow's refusal text unchanged, or
// "创建工作区目录失败: {} 已不是授权时的位置" (a name on the way is a link
// now) or "创建工作区目录失败: {system error}".
[[nodiscard]] boost::asio::awaitable<Result<std::string>> ask_outside_workspace_root(
    std::shared_ptr<GrantService> service, std::string folder);

}  // namespace vt::grants
