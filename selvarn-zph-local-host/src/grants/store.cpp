// The grant store: session grants, denial memory, the question queue and
// the two flags, for one run.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/path_model.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "zph_local_host/grants.hpp"

namespace vt::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, GrantVerdict)>;

constexpr std::string_view kExpired = "授权请求已过期（id 不匹配或已被处理）";

std::uint64_t age_secs(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

// The sending side of one question's slot. Dropped unanswered, it closes the
// slot, so the waiter ends at once instead of at its time limit.
struct GrantStore::Pending {
  PendingGrantView view;
  std::shared_ptr<AnswerChannel> slot;

  Pending(PendingGrantView v, std::shared_ptr<AnswerChannel> s) : view(std::move(v)), slot(std::move(s)) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() {
    if (slot) slot->close();
  }
  void send(GrantVerdict v) {
    // Capacity 1 and one send per slot: never blocks, never fails but for a
    // closed slot, whose waiter has gone.
    (void)std::exchange(slot, nullptr)->try_send(boost::system::error_code{}, v);
  }
};

// Owns a queued question for its waiter: whichever way the wait ends
// (verdict, time limit, cancellation, a destroyed frame), the entry leaves.
class GrantStore::QueuedQuestion {
 public:
  QueuedQuestion(GrantStore& store, std::string id) : store_(store), id_(std::move(id)) {}
  QueuedQuestion(const QueuedQuestion&) = delete;
  QueuedQuestion& operator=(const QueuedQuestion&) = delete;
  ~QueuedQuestion() { remove(); }
  void remove() {
    if (done_) return;
    done_ = true;
    std::list<Pending> gone;
    {
      std::lock_guard lk(store_.queue_mu_);
      for (auto it = store_.queue_.begin(); it != store_.queue_.end();) {
        auto next = std::next(it);
        if (it->view.id == id_) gone.splice(gone.end(), store_.queue_, it);
        it = next;
      }
    }
  }

 private:
  GrantStore& store_;
  std::string id_;
  bool done_ = false;
};

GrantStore::GrantStore(Clock& clock)
    : clock_(clock), wall_base_(std::chrono::system_clock::now()), clock_base_(clock.now()) {}

GrantStore::~GrantStore() = default;

GrantStore& GrantStore::global() {
  // Intentionally leaked, like the runtime: requests and dialog callbacks may
  // still run while the process exits.
  static GrantStore* store = std::make_unique<GrantStore>(SystemClock::instance()).release();
  return *store;
}

std::uint64_t GrantStore::unix_millis() const {
  auto since = wall_base_.time_since_epoch() + (clock_.now() - clock_base_);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t GrantStore::unix_secs() const { return unix_millis() / 1000; }

void GrantStore::merge_session_grant(const std::string& path, GrantOp op) {
  std::uint8_t bit = op_bit(op);
  std::uint64_t now = unix_secs();
  {
    std::unique_lock lk(grants_mu_);
    auto it = std::find_if(grants_.begin(), grants_.end(),
                           [&](const SessionGrant& g) { return platform::path_equals(g.path, path); });
    if (it != grants_.end()) {
      it->ops = static_cast<std::uint8_t>(it->ops | bit);
      it->created = now;
    } else {
      grants_.push_back(SessionGrant{path, now, bit});
    }
  }
  log::info(kGrantsLogTarget, "[grant] 已授权目录（{}）：{}", ops_label(bit), text::visible_text(path));
}

std::size_t GrantStore::clear_session_grants() {
  std::size_t n = 0;
  {
    std::unique_lock lk(grants_mu_);
    n = grants_.size();
    grants_.clear();
  }
  if (n > 0) log::info(kGrantsLogTarget, "[grant] 已清空全部会话授权（{} 条）", n);
  return n;
}

nlohmann::json GrantStore::list_session_grants() const {
  nlohmann::json out = nlohmann::json::array();
  std::shared_lock lk(grants_mu_);
  for (const auto& g : grants_) {
    out.push_back({{"path", text::to_valid_utf8(g.path)},
                   {"ops", g.ops},
                   {"ops_label", ops_label(g.ops)},
                   {"created", g.created}});
  }
  return out;
}

bool GrantStore::session_grant_covers(std::string_view path, std::uint8_t bit) const {
  std::shared_lock lk(grants_mu_);
  return std::any_of(grants_.begin(), grants_.end(), [&](const SessionGrant& g) {
    return (bit == 0 || (g.ops & bit) != 0) && platform::path_inside(path, g.path);
  });
}

std::optional<std::string> GrantStore::session_grant_folder(std::string_view path, std::uint8_t bit) const {
  std::shared_lock lk(grants_mu_);
  const SessionGrant* best = nullptr;
  for (const auto& g : grants_) {
    if ((bit == 0 || (g.ops & bit) != 0) && platform::path_inside(path, g.path) &&
        (best == nullptr || g.path.size() > best->path.size())) {
      best = &g;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->path;
}

nlohmann::json GrantStore::grant_list(const nlohmann::json&) const {
  return nlohmann::json{{"grants", list_session_grants()}};
}

nlohmann::json GrantStore::grant_clear(const nlohmann::json&) {
  return nlohmann::json{{"cleared", clear_session_grants()}};
}

nlohmann::json GrantStore::grant_revoke(const nlohmann::json& params) {
  std::string given;
  if (params.is_object()) {
    auto it = params.find("path");
    if (it != params.end() && it->is_string()) given = it->get<std::string>();
  }
  std::string t(text::trim_unicode(given));
  std::size_t removed = 0;
  if (!t.empty()) {
    std::string slashed = platform::incoming_slashes(t);
    std::string lexical = platform::lexical_normalize(slashed);
    // A folder that is gone can only be matched by its lexical form.
    std::string real = platform::canonical_existing(slashed).value_or(lexical);
    {
      std::unique_lock lk(grants_mu_);
      auto gone = std::remove_if(grants_.begin(), grants_.end(), [&](const SessionGrant& g) {
        return platform::path_equals(g.path, real) || platform::path_equals(g.path, lexical);
      });
      removed = static_cast<std::size_t>(grants_.end() - gone);
      grants_.erase(gone, grants_.end());
    }
    if (removed > 0) log::info(kGrantsLogTarget, "[grant] 已撤销授权：{}（{} 条）", text::visible_text(t), removed);
  }
  return nlohmann::json{{"removed", removed}};
}

std::string denial_root_of(std::string_view target) {
  return platform::grant_root_of(platform::lexical_normalize(target));
}

void GrantStore::record_denial(std::string_view target, GrantOp op, bool throttle) {
  if (!throttle) return;
  std::string root = denial_root_of(target);
  std::uint8_t bit = op_bit(op);
  std::uint64_t now = unix_secs();
  std::unique_lock lk(denials_mu_);
  std::erase_if(denials_, [&](const DenialRecord& d) {
    return d.root == root && d.ops == bit && age_secs(now, d.time) < kDenialThrottleSecs;
  });
  denials_.push_back(DenialRecord{std::move(root), bit, now});
}

bool GrantStore::recently_denied(std::string_view root, std::uint8_t bit) {
  std::uint64_t now = unix_secs();
  std::unique_lock lk(denials_mu_);
  std::erase_if(denials_, [&](const DenialRecord& d) { return age_secs(now, d.time) >= kDenialThrottleSecs; });
  return std::any_of(denials_.begin(), denials_.end(),
                     [&](const DenialRecord& d) { return d.root == root && d.ops == bit; });
}

std::vector<DenialRecord> GrantStore::denial_records() const {
  std::shared_lock lk(denials_mu_);
  return denials_;
}

std::optional<PendingGrantView> GrantStore::peek_pending_grant() const {
  std::lock_guard lk(queue_mu_);
  if (queue_.empty()) return std::nullopt;
  return queue_.front().view;
}

Status GrantStore::answer_grant(std::string_view id, GrantVerdict verdict) {
  std::list<Pending> taken;
  {
    std::lock_guard lk(queue_mu_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Pending& p) { return p.view.id == id; });
    if (it == queue_.end()) return fail(std::string(kExpired));
    taken.splice(taken.end(), queue_, it);
  }
  // Sent outside the lock: the waiter may resume on this thread and take it.
  taken.front().send(verdict);
  return {};
}

std::size_t GrantStore::grant_queue_len() const {
  std::lock_guard lk(queue_mu_);
  return queue_.size();
}

std::string GrantStore::next_grant_id() {
  std::uint64_t n = id_counter_.fetch_add(1);
  return fmt::format("g{}-{}", unix_millis(), n);
}

asio::awaitable<GrantStore::QuestionEnd> GrantStore::ask_user(PendingGrantView view) {
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<AnswerChannel>(ex, 1);
  std::string id = view.id;
  std::string line = fmt::format("[grant] 请求用户授权（{}）：{} → 授权根 {}", op_name(view.op), view.path, view.root);
  std::size_t len = 0;
  {
    std::lock_guard lk(queue_mu_);
    queue_.emplace_back(std::move(view), slot);
    len = queue_.size();
  }
  QueuedQuestion queued(*this, id);
  log::warn(kGrantsLogTarget, "{}（队列第 {} 条）", line, len);

  auto answer = slot->async_receive(asio::as_tuple(asio::use_awaitable));
  auto limit = clock_.sleep_for(kGrantWait);
  auto end = co_await (std::move(answer) || std::move(limit));
  queued.remove();

  // The task itself was cancelled: nobody waits for an outcome.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (end.index() == 1) co_return QuestionEnd{std::nullopt, true};
  auto [ec, verdict] = std::get<0>(end);
  if (ec) co_return QuestionEnd{std::nullopt, false};
  co_return QuestionEnd{verdict, false};
}

}  // namespace vt::host
