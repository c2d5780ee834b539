#pragma once
// The approval bridge: while an engine runs, the requests its local bridge
// (127.0.0.1:8799) lists as waiting are shown to the user one dialog each,
// and each answer is posted back. Nothing is remembered: every answer is
// for one request.
//
// The package does no HTTP of its own: the application hands each poller a
// transport (ApprovalHttp). Each poller belongs to one engine start and
// ends when the engine slot holds another start or none.
//
// Thread rules: the poll task and the answer tasks run on the given
// runtime; decision callbacks arrive on dialog threads and only start an
// answer task there.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket_owner.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/http_status.hpp"
#include "runtime/runtime.hpp"
#include "zph_local_host/host_callbacks.hpp"

namespace vt::host {

// Log target of the approval module.
inline constexpr std::string_view kApprovalLogTarget = "selvarn_zph_local_host::approval";

inline constexpr std::uint16_t kApprovalPort = 8799;
// The gap between the end of one poll and the next.
inline constexpr std::chrono::milliseconds kApprovalPollGap{1200};
// Every request of a poller, from connecting to the last byte.
inline constexpr std::chrono::seconds kApprovalHttpTimeout{5};
// A pending list beyond this is dropped: a bridge that lists this much is
// not one the user can answer dialog by dialog.
inline constexpr std::size_t kMaxPendingReplyBytes = std::size_t{1} << 20;

// Dialogs open at once for one engine start: a request listed past them is
// answered "deny" at once, with a log line, rather than raising a dialog
// more. A user answers a few at a time; a bridge that lists dozens floods.
inline constexpr std::size_t kMaxOpenApprovals = 8;

struct ApprovalReply {
  long status = 0;
  std::string body;
};

// One HTTP client of one poller: a 5 s limit on every request, no proxy.
class ApprovalHttp {
 public:
  virtual ~ApprovalHttp() = default;
  virtual boost::asio::awaitable<Result<ApprovalReply>> get(std::string url) = 0;
  // POST with Content-Type application/json.
  virtual boost::asio::awaitable<Result<ApprovalReply>> post_json(std::string url, std::string body) = 0;
};

// What a poller needs to know of its engine start.
struct ApprovalEngine {
  // The engine slot still holds this start's engine.
  std::function<bool()> current;
  // Who holds the socket listening on 127.0.0.1:`port`: the engine's
  // process tree (Group), another process, or nobody yet. Asked before every
  // poll and before every answer is posted; only the engine's listener is
  // polled or answered, and an answer that cannot go is dropped and logged.
  std::function<platform::ListenerOwner(std::uint16_t port)> listener_owner;
};

struct ApprovalPoller {
  std::shared_ptr<const HostCallbacks> callbacks;
  std::shared_ptr<ApprovalHttp> http;
  ApprovalEngine engine;
  Clock* clock = nullptr;      // paces the polls; must outlive the poller
  Runtime* runtime = nullptr;  // runs the poll and answer tasks
  std::uint16_t port = kApprovalPort;
};

// Starts the poll task of one engine start, detached, and returns.
void start_approval_poller(ApprovalPoller poller);
// The poll task itself (for tests that await it).
boost::asio::awaitable<void> approval_poll_loop(ApprovalPoller poller);

// The entries of a pending reply as the poller reads them: objects with a
// non-empty text "id", the other keys defaulted ("other", "?", "", "").
[[nodiscard]] std::vector<ApprovalItem> parse_pending_items(std::string_view body);
// {"decision":"allow-once"|"deny","id":...}, compact.
[[nodiscard]] std::string approval_answer_body(const std::string& id, bool allowed);
// "404 Not Found"; "<unknown status code>" in place of an unknown phrase.
using vt::http_status_text;

}  // namespace vt::host
