#include "src/updates/startup_update.hpp"

#include <fmt/format.h>

#include <utility>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "shell/core/plugins/minisign.hpp"
#include "src/client/build_facts.hpp"
#include "src/client/vt_log.hpp"
#include "src/records/status_holders.hpp"

namespace vt::updates {

using json::Json;
using shell::plugins::updater::Release;
using shell::plugins::updater::Updater;

bool offer_is_forced(const Json& compat) {
  if (!compat.is_object()) return false;
  auto d = compat.find("decision");
  auto v = compat.find("min_client_verified");
  return d != compat.end() && d->is_string() && d->get<std::string>() == "below" && v != compat.end() &&
         v->is_boolean() && v->get<bool>();
}

UpdateOffer compose_update_offer(std::string_view current, std::string_view latest, std::string_view notes,
                                 bool forced) {
  UpdateOffer offer;
  if (forced) {
    offer.message = fmt::format(
        "必须更新客户端\n\n当前版本：{}\n最新版本：{}\n\n当前版本已低于云端支持的最低要求，继续使用可能出现功能异常。\n"
        "点击「立即更新」将自动下载并安装，完成后客户端会自动重启。",
        current, latest);
    offer.buttons = {"立即更新"};
    return offer;
  }
  const std::string_view trimmed = text::trim_unicode(notes);
  const std::string notes_part = trimmed.empty() ? std::string() : fmt::format("\n\n更新说明：{}", trimmed);
  offer.message = fmt::format(
      "发现新版本\n\n当前版本：{}\n最新版本：{}{}"
      "\n\n是否现在更新？\n点击「立即更新」将自动下载并安装，完成后客户端会自动重启。",
      current, latest, notes_part);
  offer.buttons = {"立即更新", "稍后"};
  return offer;
}

boost::asio::awaitable<void> update_check_task(shell::AppHandle app, Clock& clock) {
  co_await clock.sleep_for(kUpdateCheckDelay);
  co_await run_update_check(std::move(app));
}

boost::asio::awaitable<void> run_update_check(shell::AppHandle app) {
  const std::string current(client::kVersion);
  Result<Updater> updater = Updater::for_app(app);
  if (!updater) {
    log::warn(client::target::updater, "[updater] 初始化失败（未配置 endpoints？开发模式？）：{}", updater.error());
    records::store_update_status(Json{
        {"checked", true}, {"available", false}, {"current", current}, {"error", "初始化失败: " + updater.error()}});
    co_return;
  }
  auto checking = updater->check();
  Result<std::optional<Release>> found = co_await std::move(checking);
  if (!found) {
    log::warn(client::target::updater, "[updater] 检查更新失败：{}", found.error());
    records::store_update_status(
        Json{{"checked", true}, {"available", false}, {"current", current}, {"error", "检查失败: " + found.error()}});
    co_return;
  }
  if (!*found) {
    log::info(client::target::updater, "[updater] 已是最新版本（{}）", current);
    records::store_update_status(Json{{"checked", true}, {"available", false}, {"current", current}});
    co_return;
  }
  Release release = std::move(**found);
  std::string latest = release.version;
  const std::string notes = release.notes;
  const bool forced = offer_is_forced(records::compat_status());
  log::info(client::target::updater, "[updater] 发现新版本 {}（当前 {}，强制={}）", latest, current,
            forced ? "true" : "false");
  records::store_update_status(Json{{"checked", true},
                                    {"available", true},
                                    {"current", current},
                                    {"latest", latest},
                                    {"forced", forced},
                                    {"notes", notes}});
  client::log_append("sys", fmt::format("[自动更新] 发现新版本 {}（当前 {}{}）—— 已提示用户", latest, current,
                                        forced ? "，低于云端最低要求，强制升级" : ""));

  UpdateOffer offer = compose_update_offer(current, latest, notes, forced);
  shell::MessageDialog dialog;
  dialog.title = "Veltrano · 客户端更新";
  dialog.kind = shell::MessageKind::Info;
  dialog.message = std::move(offer.message);
  dialog.buttons = std::move(offer.buttons);
  app.services().message(std::move(dialog), [app, release = std::move(release),
                                             latest = std::move(latest)](std::optional<std::size_t> pressed) mutable {
    on_update_prompt_answer(app, std::move(release), std::move(latest), pressed == std::size_t{0});
  });
}

void on_update_prompt_answer(const shell::AppHandle& app, Release release, std::string latest, bool ok) {
  if (!ok) {
    log::info(client::target::updater, "[updater] 用户选择稍后更新（{}）", latest);
    return;
  }
  Runtime::global().spawn(update_install(app, std::move(release), std::move(latest)));
}

boost::asio::awaitable<void> update_install(shell::AppHandle app, Release release, std::string latest) {
  log::info(client::target::updater, "[updater] 开始下载并安装 {}", latest);
  client::log_append("sys", fmt::format("[自动更新] 开始下载并安装 {}", latest));
  std::string error;
  // The signature's trusted comment is covered by its global signature,
  // which the updater checks together with the bytes; the comment must name
  // the release this installer was offered as.
  if (Status bound = installer_bound_to(release.signature, release.version, shell::plugins::updater::kPlatform);
      !bound) {
    error = bound.error();
  } else if (Result<Updater> updater = Updater::for_app(app); !updater) {
    error = updater.error();
  } else {
    Updater::ChunkFn on_chunk = [](std::size_t, std::optional<std::uint64_t>) {};
    Updater::DoneFn on_done = [] {};
    auto installing = updater->download_and_install(release, std::move(on_chunk), std::move(on_done));
    Status installed = co_await std::move(installing);
    if (installed) {
      log::info(client::target::updater, "[updater] 安装器已启动；Windows 上应用将退出并自动重启");
      client::log_append("sys", "[自动更新] 安装器已启动，应用即将退出并自动重启");
      co_return;
    }
    error = installed.error();
  }
  log::error(client::target::updater, "[updater] 下载/安装失败：{}", error);
  client::log_append("sys", fmt::format("[自动更新] 下载/安装失败：{}", error));
  shell::MessageDialog dialog;
  dialog.title = "Veltrano · 更新失败";
  dialog.kind = shell::MessageKind::Error;
  dialog.message = fmt::format("更新失败\n\n{}\n\n可稍后重试，或到官网手动下载安装包完成升级。", error);
  app.services().message(std::move(dialog), [](std::optional<std::size_t>) {});
}

}  // namespace vt::updates
