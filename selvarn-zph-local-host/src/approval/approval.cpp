#include "zph_local_host/approval.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <set>

#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

namespace vt::host {

namespace {

namespace asio = boost::asio;
using json::Json;

// The ids of one poller whose dialog is open or whose answer is being posted.
class AskedIds {
 public:
  bool add(const std::string& id) {
    std::lock_guard lk(mu_);
    return ids_.insert(id).second;
  }
  void remove(const std::string& id) {
    std::lock_guard lk(mu_);
    ids_.erase(id);
  }

 private:
  std::mutex mu_;
  std::set<std::string> ids_;
};

struct PollerState {
  ApprovalPoller poller;
  std::string pending_url;
  std::string answer_url;
  AskedIds asked;
  std::atomic<std::size_t> open_dialogs{0};  // shown and not yet answered
  bool warned_foreign_listener = false;
};

void log_sys(const PollerState& s, const std::string& line) { s.poller.callbacks->log("sys", line); }

std::string shown_or(const Json& entry, const char* key, std::string_view fallback) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::string(fallback);
  return text::visible_text(it->get<std::string>());
}

// Unknown counts as someone else's: nothing goes to a listener not proven
// the engine's.
platform::ListenerOwner listener_owner(const PollerState& s) {
  if (!s.poller.engine.listener_owner) return platform::ListenerOwner::Other;
  return s.poller.engine.listener_owner(s.poller.port);
}

asio::awaitable<void> post_answer(std::shared_ptr<PollerState> s, std::string id, bool allowed) {
  // The user's answer goes only to a bridge of this engine: whoever listens
  // on the port now may not be the one that asked.
  if (const auto owner = listener_owner(*s); owner != platform::ListenerOwner::Group) {
    const std::string shown_id = text::visible_text(id);
    log_sys(*s, owner == platform::ListenerOwner::Nobody
                    ? fmt::format("[审批] 回填失败：端口 {} 上已无监听（id={}）", s->poller.port, shown_id)
                    : fmt::format("[审批] 回填失败：端口 {} 上的监听不属于本次启动的引擎（id={}）", s->poller.port,
                                  shown_id));
    s->asked.remove(id);
    co_return;
  }
  auto posted = s->poller.http->post_json(s->answer_url, approval_answer_body(id, allowed));
  Result<ApprovalReply> reply = co_await std::move(posted);
  if (!reply) {
    log_sys(*s, fmt::format("[审批] 回填失败：{}（id={}）", reply.error(), text::visible_text(id)));
  } else if (reply->status < 200 || reply->status > 299) {
    log_sys(*s,
            fmt::format("[审批] 回填失败：HTTP {}（id={}）", http_status_text(reply->status), text::visible_text(id)));
  }
  s->asked.remove(id);
}

void on_decision(const std::shared_ptr<PollerState>& s, const std::string& id, bool allowed) {
  --s->open_dialogs;
  log_sys(*s, fmt::format("[审批] 用户选择：{} → {}", allowed ? "允许" : "拒绝", allowed ? "allow-once" : "deny"));
  s->poller.runtime->spawn(post_answer(s, id, allowed));
}

// One look at the bridge: every new request gets its dialog.
asio::awaitable<void> poll_once(const std::shared_ptr<PollerState>& s) {
  auto fetched = s->poller.http->get(s->pending_url);
  Result<ApprovalReply> reply = co_await std::move(fetched);
  if (!reply || reply->body.size() > kMaxPendingReplyBytes) co_return;
  for (ApprovalItem& item : parse_pending_items(reply->body)) {
    if (!s->asked.add(item.id)) continue;
    if (s->open_dialogs >= kMaxOpenApprovals) {
      log_sys(*s, fmt::format("[审批] 待确认的审批已达 {} 个上限，已自动拒绝：kind={} tool={} target={}（id={}）",
                              kMaxOpenApprovals, item.kind, item.tool, item.target, item.id));
      s->poller.runtime->spawn(post_answer(s, item.id, false));
      continue;
    }
    ++s->open_dialogs;
    log_sys(*s, fmt::format("[审批] 弹窗：kind={} tool={} target={}", item.kind, item.tool, item.target));
    std::string id = item.id;
    s->poller.callbacks->ask_approval(std::move(item),
                                      [s, id = std::move(id)](bool allowed) { on_decision(s, id, allowed); });
  }
}

}  // namespace

std::vector<ApprovalItem> parse_pending_items(std::string_view body) {
  std::vector<ApprovalItem> out;
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return out;
  auto items = doc->find("items");
  if (items == doc->end() || !items->is_array()) return out;
  for (const Json& entry : *items) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || id->get<std::string>().empty()) continue;
    // Every member but the id is only ever shown, so each is kept as it
    // shows: a bridge's text cannot reorder or add lines to the dialog.
    out.push_back(ApprovalItem{id->get<std::string>(), shown_or(entry, "kind", "other"), shown_or(entry, "tool", "?"),
                               shown_or(entry, "target", ""), shown_or(entry, "reason", "")});
  }
  return out;
}

std::string approval_answer_body(const std::string& id, bool allowed) {
  return json::dump(Json{{"decision", allowed ? "allow-once" : "deny"}, {"id", id}});
}

asio::awaitable<void> approval_poll_loop(ApprovalPoller poller) {
  auto s = std::make_shared<PollerState>();
  s->pending_url = fmt::format("http://127.0.0.1:{}/vt-approval/pending", poller.port);
  s->answer_url = fmt::format("http://127.0.0.1:{}/vt-approval/answer", poller.port);
  s->poller = std::move(poller);
  if (!s->poller.http) {
    log_sys(*s, "[审批] HTTP 客户端构建失败: 无可用的 HTTP 客户端");
    co_return;
  }
  for (;;) {
    co_await s->poller.clock->sleep_for(kApprovalPollGap);
    if (!s->poller.engine.current || !s->poller.engine.current()) co_return;
    // Answers and the user's dialogs go only to a bridge of this engine.
    const auto owner = listener_owner(*s);
    // Nothing listening yet is the engine still starting, not a stranger.
    if (owner == platform::ListenerOwner::Nobody) continue;
    if (owner != platform::ListenerOwner::Group) {
      if (!s->warned_foreign_listener) {
        s->warned_foreign_listener = true;
        log::warn(kApprovalLogTarget, "[审批] 端口 {} 上的监听不属于本次启动的引擎，跳过轮询", s->poller.port);
      }
      continue;
    }
    co_await poll_once(s);
  }
}

void start_approval_poller(ApprovalPoller poller) {
  Runtime* rt = poller.runtime;
  rt->spawn(approval_poll_loop(std::move(poller)));
}

}  // namespace vt::host
