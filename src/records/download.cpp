#include "src/records/download.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/atomic_file.hpp"
#include "runtime/text.hpp"
#include "src/client/page_roots.hpp"
#include "src/client/vt_log.hpp"
#include "src/net/http_client.hpp"

namespace vt::records {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Json;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The services answer on a thread of their choosing, possibly in the call
// itself; the answer resumes the task on its own executor.
asio::awaitable<std::optional<fs::path>> pick_save_path(shell::AppHandle app, shell::FileDialog dialog) {
  auto init = [app, dialog = std::move(dialog)](auto handler) mutable {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    app.services().pick_save_file(std::move(dialog), [h](std::optional<fs::path> chosen) {
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h, chosen = std::move(chosen)]() mutable { (*h)(std::move(chosen)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<fs::path>)>(
      std::move(init), asio::use_awaitable);
}

std::string fetch_failure(const net::HttpError& e) {
  // A failure after the head: a status outside 2xx still counts as that
  // status, as it would have before the body was read.
  if (e.status && (*e.status < 200 || *e.status > 299)) return fmt::format("下载失败: HTTP {}", *e.status);
  if (e.status) return fmt::format("读取响应失败: {}", e.text);
  return fmt::format("下载失败: {}", e.text);
}

// A replaced file keeps its permissions; a new one is the user's alone, as
// it was fetched with their credential.
fs::perms mode_for(const fs::path& target) {
  std::error_code ec;
  fs::file_status st = fs::status(target, ec);
  if (!ec && fs::is_regular_file(st)) return st.permissions() & fs::perms::mask;
  return platform::kOwnerOnlyFile;
}

}  // namespace

std::string download_file_name(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string_view trimmed = text::trim_unicode(name);
  return trimmed.empty() ? std::string("download") : std::string(trimmed);
}

std::string download_start_candidate(std::string_view root, std::string_view ws) {
  std::string_view folder = text::trim_unicode(ws);
  if (folder.empty() || folder.find_first_of("/\\") != std::string_view::npos ||
      folder.find("..") != std::string_view::npos) {
    return std::string(root);
  }
  std::string_view t = root;
  while (!t.empty() && is_separator(t.back())) t.remove_suffix(1);
  const char sep = t.find_first_of("\\:") != std::string_view::npos ? '\\' : '/';
  std::string_view base = t;
  if (auto last = t.find_last_of("/\\"); last != std::string_view::npos && last != 0) {
    // A root right under a drive letter ("C:\alpha") is kept whole.
    const bool under_drive = last <= 2 && t[last - 1] == ':';
    if (!under_drive) base = t.substr(0, last);
  }
  return fmt::format("{}{}{}", base, sep, folder);
}

std::optional<fs::path> download_start_folder(std::string_view root, std::string_view ws) {
  if (root.empty()) return std::nullopt;
  fs::path candidate(download_start_candidate(root, ws));
  std::error_code ec;
  if (!fs::is_directory(candidate, ec)) return std::nullopt;
  return candidate;
}

bool download_token_ok(std::string_view token) {
  return std::none_of(token.begin(), token.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

asio::awaitable<client::Reply> cmd_vt_download_file(client::CommandCall call) {
  auto url = call.args.text("url");
  if (!url) co_return fail(url.error());
  auto name = call.args.text("name");
  if (!name) co_return fail(name.error());
  auto token = call.args.text("token");
  if (!token) co_return fail(token.error());
  auto page = call.args.text("page");
  if (!page) co_return fail(page.error());
  auto ws = call.args.text("ws");
  if (!ws) co_return fail(ws.error());

  if (text::trim_unicode(*url).empty()) co_return fail("下载地址为空");
  // Checked here so that no text of the token reaches the client's errors.
  if (!download_token_ok(*token)) co_return fail("下载失败: 令牌含控制字符");

  net::HttpRequest request;
  request.url = *url;
  request.headers.push_back({"Authorization", "Bearer " + *token});
  request.timeout = kDownloadTimeout;
  request.max_response_bytes = kDownloadMaxBytes;
  request.redirects = net::Redirects::Follow;
  net::HttpClient client;
  net::HttpResult fetched = co_await client.send(std::move(request));
  if (!fetched) co_return fail(fetch_failure(fetched.error()));
  if (fetched->status < 200 || fetched->status > 299) co_return fail(fmt::format("下载失败: HTTP {}", fetched->status));
  std::string body = std::move(fetched->body);

  std::string file_name = download_file_name(*name);
  shell::FileDialog dialog;
  std::optional<fs::path> start = download_start_folder(client::lookup_page_root(*page), *ws);
  dialog.default_path = start ? *start / file_name : fs::path(file_name);
  std::optional<fs::path> chosen = co_await pick_save_path(call.app, std::move(dialog));
  if (!chosen) co_return Json{{"cancelled", true}, {"success", false}};
  if (chosen->empty() || chosen->is_relative() || !chosen->has_filename()) {
    co_return fail(fmt::format("保存路径无效: {}", text::to_valid_utf8(chosen->string())));
  }

  auto written = platform::write_file_atomic(*chosen, body, mode_for(*chosen));
  if (!written) co_return fail(fmt::format("写入文件失败: {}", written.error().text()));
  std::string shown = text::to_valid_utf8(chosen->string());
  client::log_append("sys", fmt::format("[download] 已保存 {} 字节 → {}", body.size(), shown));
  co_return Json{{"path", std::move(shown)}, {"size", body.size()}, {"success", true}};
}

}  // namespace vt::records
