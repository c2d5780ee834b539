#include "src/grants/grant_commands.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "src/client/vt_log.hpp"

namespace vt::grants {

using json::Json;

namespace {

constexpr std::string_view kExpired = "授权请求已过期（id 不匹配或已被处理）";

bool page_answers(const GrantService& service) { return service.env()->grant_switches().ask; }

}  // namespace

client::Reply cmd_local_grant_ui_ready(const client::CommandCall& call) {
  grant_service(call.app)->store().set_grant_ui_ready();
  log::info(client::target::grants, "[grant] 前端授权界面已就绪");
  return Json(true);
}

client::Reply cmd_local_grant_pending(const client::CommandCall& call) {
  auto service = grant_service(call.app);
  if (!page_answers(*service)) return Json(nullptr);
  auto view = service->store().peek_pending_grant();
  if (!view) return Json(nullptr);
  return Json(host::pending_view_json(*view));
}

client::Reply cmd_local_grant_answer(const client::CommandCall& call) {
  auto id = call.args.text("id");
  if (!id) return fail(id.error());
  auto decision = call.args.text("decision");
  if (!decision) return fail(decision.error());
  auto service = grant_service(call.app);
  // While questions go to the native dialog, no page answers them.
  if (!page_answers(*service)) return fail(std::string(kExpired));
  auto verdict = host::parse_verdict(*decision);
  if (!verdict) return fail(verdict.error());
  if (auto st = service->store().answer_grant(*id, *verdict); !st) return fail(std::string(kExpired));
  log::info(client::target::grants, "[grant] 用户裁决：{}（id={}）", *decision, *id);
  return Json(true);
}

Json grant_list(const shell::AppHandle& app, const Json& params) {
  return grant_service(app)->store().grant_list(params);
}

Json grant_clear(const shell::AppHandle& app, const Json& params) {
  return grant_service(app)->store().grant_clear(params);
}

Json grant_revoke(const shell::AppHandle& app, const Json& params) {
  return grant_service(app)->store().grant_revoke(params);
}

boost::asio::awaitable<Result<std::string>> ask_outside_workspace_root(std::shared_ptr<GrantService> service,
                                                                       std::string folder) {
  const auto& env = service->env();
  host::GrantRequest req;
  // The folder that holds every page's workspace stands in for the page's
  // own root, which does not exist yet.
  if (auto home = env->home_dir()) req.root = (*home / env->app_name()).string();
  req.target = std::move(folder);
  req.extra = env->sandbox_rules();
  req.op = host::GrantOp::Write;
  // The question is about the folder itself, existing or still to be made.
  req.subject = host::GrantSubject::Folder;
  auto flow = host::request_grant(service->store(), env, std::move(req));
  Result<host::GrantPass> pass = co_await std::move(flow);
  if (!pass) co_return std::unexpected(std::move(pass.error()));
  Result<std::string> allowed = std::move(pass->target);
  if (auto made = host::make_judged_folder(*allowed); !made) {
    if (made.error().err == ELOOP) {
      co_return fail(fmt::format("创建工作区目录失败: {} 已不是授权时的位置", text::visible_text(*allowed)));
    }
    co_return fail("创建工作区目录失败: " + made.error().text());
  }
  co_return allowed;
}

}  // namespace vt::grants
