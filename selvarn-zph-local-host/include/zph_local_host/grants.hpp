#pragma once
// Access grants: what the user decided about reaches outside a workspace,
// the questions waiting for such a decision, the path checks and the request
// flow that ends in a question, and the watcher that shows questions as
// native dialogs.
//
// Nothing here is saved: a GrantStore starts empty and lives for the run.
// GrantStore::global() is the process-wide store; tests build their own with
// an injected clock.
//
// Thread rules: every GrantStore operation may be called from any thread
// (runtime workers, the main thread, dialog threads); each store keeps its
// own lock, none is held across a wait or a file-system query, and none
// blocks for long. The path checks query the file system synchronously on
// the calling thread. request_grant and native_ask_loop are coroutines for
// the async runtime; their waits are timers and one-shot slots, never a
// parked thread.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "zph_local_host/host_env.hpp"

namespace vt::host {

// Log target of the grant module.
inline constexpr std::string_view kGrantsLogTarget = "selvarn_zph_local_host::grants";

// How long one question waits for the user.
inline constexpr std::chrono::seconds kGrantWait{120};
// How long a refusal keeps the same folder and operation from being asked again.
inline constexpr std::uint64_t kDenialThrottleSecs = 300;
// How often the native-ask watcher looks at the queue.
inline constexpr std::chrono::milliseconds kNativeAskTick{800};

// ----- Operations and verdicts --------------------------------------------

enum class GrantOp : std::uint8_t { Read = 0, Write = 1, Delete = 2, Exec = 3, List = 4 };

// "read", "write", "delete", "exec", "list".
[[nodiscard]] std::string_view op_name(GrantOp op);
// 1, 2, 4, 8, 1: read and list share a bit, so a mask never tells them apart.
[[nodiscard]] std::uint8_t op_bit(GrantOp op);
// The label used in audit records and session notes ("读取文件", ...).
[[nodiscard]] std::string_view op_label(GrantOp op);

enum class GrantVerdict : std::uint8_t { AllowOnce = 0, AllowSession = 1, Deny = 2, DenyAll = 3 };

// Trimmed (Unicode white space), ASCII lower-cased: once/allow-once,
// session/allow-session, deny/reject/cancel, denyall/alldeny/deny-all/all-deny.
// Anything else: "非法裁决: {}" with the trimmed, lower-cased text.
[[nodiscard]] Result<GrantVerdict> parse_verdict(std::string_view text);

// ----- What the user is shown ----------------------------------------------

// What a question asks the user to allow, as the pages are told.
// Folder: a folder offered whole, existing or to be made, as a workspace.
enum class GrantKind : std::uint8_t { Delete = 0, Rewrite = 1, Other = 2, Folder = 3 };

// "delete", "rewrite", "other", "folder".
[[nodiscard]] std::string_view kind_name(GrantKind kind);
// Delete for a delete, Rewrite for a write to an existing target, else Other.
[[nodiscard]] GrantKind grant_kind_of(GrantOp op, bool exists);

struct PendingGrantView {
  std::string id;    // "g<unix ms>-<counter>"
  std::string path;  // the absolute target the flow works with
  std::string root;  // the folder an allow-for-session would grant
  GrantOp op = GrantOp::Read;
  GrantKind kind = GrantKind::Other;
  bool exists = false;       // the target existed when asked
  bool is_dir = false;       // the target was a folder
  std::string summary;       // grant_prompt_text
  std::string session_note;  // session_note_text

  // Each member under its key, in the order the pages get them: a new
  // member joins the view here.
  template <class F>
  void each_field(F&& f) const {
    f("id", id);
    f("path", path);
    f("root", root);
    f("op", op);
    f("kind", kind);
    f("exists", exists);
    f("is_dir", is_dir);
    f("summary", summary);
    f("session_note", session_note);
  }
};

// The view as the pages get it (op and kind by name), keys in each_field's order.
[[nodiscard]] nlohmann::ordered_json pending_view_json(const PendingGrantView& view);

// ----- Texts ----------------------------------------------------------------

// The parts of a mask in bit order joined by "、"; "（无）" when none of the
// four bits is set.
[[nodiscard]] std::string ops_label(std::uint8_t mask);
[[nodiscard]] std::string session_note_text(GrantOp op, std::string_view root);
[[nodiscard]] std::string_view grant_prompt_text(GrantOp op, bool exists);
// The summary of a question about a folder offered whole as a workspace.
[[nodiscard]] std::string_view folder_prompt_text(bool exists);

// ----- The store ------------------------------------------------------------

struct SessionGrant {
  std::string path;           // canonical folder
  std::uint64_t created = 0;  // unix seconds of the allow that made or last widened it
  std::uint8_t ops = 0;       // mask of op bits
};

struct DenialRecord {
  std::string root;        // grant_root_of the refused target
  std::uint8_t ops = 0;    // the refused op's bit
  std::uint64_t time = 0;  // unix seconds
};

// The folder a denial of `target` is remembered under: grant_root_of its
// lexically normalised form, so "/a/./b.txt" and "//a//b.txt" meet "/a/b.txt".
[[nodiscard]] std::string denial_root_of(std::string_view target);

class GrantStore {
 public:
  // `clock` gives request ids, grant times and denial ages (unix time is the
  // wall clock at construction moved on by `clock`) and the question's time
  // limit. It must outlive the store; the store must outlive every request,
  // watcher and dialog callback that uses it.
  explicit GrantStore(Clock& clock);
  ~GrantStore();
  GrantStore(const GrantStore&) = delete;
  GrantStore& operator=(const GrantStore&) = delete;

  // The process-wide store on the system clock, created on first use and
  // never torn down.
  static GrantStore& global();

  [[nodiscard]] std::uint64_t unix_secs() const;
  [[nodiscard]] std::uint64_t unix_millis() const;

  // Session grants.
  void merge_session_grant(const std::string& path, GrantOp op);
  [[nodiscard]] std::size_t clear_session_grants();
  [[nodiscard]] nlohmann::json list_session_grants() const;  // array of {path, ops, ops_label, created}
  // A grant whose folder holds `path` and whose mask has `bit` (any grant when 0).
  [[nodiscard]] bool session_grant_covers(std::string_view path, std::uint8_t bit) const;
  // The innermost such grant's folder.
  [[nodiscard]] std::optional<std::string> session_grant_folder(std::string_view path, std::uint8_t bit) const;

  // Control-plane methods grant.list, grant.clear, grant.revoke; none fails.
  [[nodiscard]] nlohmann::json grant_list(const nlohmann::json& params) const;  // {"grants": [...]}
  [[nodiscard]] nlohmann::json grant_clear(const nlohmann::json& params);       // {"cleared": n}
  [[nodiscard]] nlohmann::json grant_revoke(const nlohmann::json& params);      // {"removed": n}

  // Denial memory, keyed on denial_root_of the target; nothing is stored
  // unless `throttle` is on.
  void record_denial(std::string_view target, GrantOp op, bool throttle);
  // Prunes records 300 s old or older, then looks for one of `root` and `bit`.
  [[nodiscard]] bool recently_denied(std::string_view root, std::uint8_t bit);
  [[nodiscard]] std::vector<DenialRecord> denial_records() const;

  // Pending questions, oldest first.
  [[nodiscard]] std::optional<PendingGrantView> peek_pending_grant() const;
  // Takes the question with exactly this id out of the queue and hands it the
  // verdict; "授权请求已过期（id 不匹配或已被处理）" when it is not queued.
  [[nodiscard]] Status answer_grant(std::string_view id, GrantVerdict verdict);
  [[nodiscard]] std::size_t grant_queue_len() const;
  [[nodiscard]] std::string next_grant_id();

  // Flags that only ever go from false to true.
  [[nodiscard]] bool deny_all() const { return deny_all_.load(); }
  void set_deny_all() { deny_all_.exchange(true); }
  [[nodiscard]] bool grant_ui_ready() const { return ui_ready_.load(); }
  void set_grant_ui_ready() { ui_ready_.exchange(true); }

  // How a question ended: a verdict, or none when it timed out or its slot
  // closed unanswered.
  struct QuestionEnd {
    std::optional<GrantVerdict> verdict;
    bool timed_out = false;
  };
  // Queues `view` at the back, logs the question, and waits on the clock up
  // to kGrantWait for answer_grant. The entry leaves the queue on every way
  // out, cancellation of the awaiting task included (which then throws
  // operation_aborted out of the await).
  [[nodiscard]] boost::asio::awaitable<QuestionEnd> ask_user(PendingGrantView view);

 private:
  struct Pending;
  class QueuedQuestion;

  Clock& clock_;
  std::chrono::system_clock::time_point wall_base_;
  TimePoint clock_base_;

  mutable std::shared_mutex grants_mu_;
  std::vector<SessionGrant> grants_;
  mutable std::shared_mutex denials_mu_;
  std::vector<DenialRecord> denials_;
  mutable std::mutex queue_mu_;
  std::list<Pending> queue_;

  std::atomic<bool> deny_all_{false};
  std::atomic<bool> ui_ready_{false};
  std::atomic<std::uint64_t> id_counter_{0};
};

// ----- Path checks -----------------------------------------------------------

struct NormalizedTarget {
  std::string path;      // canonical
  bool existed = false;  // the whole path existed
};

// platform::canonicalize_path with the grant texts: "路径无法访问: {}" with
// the text as passed.
[[nodiscard]] Result<NormalizedTarget> normalize_target_path(std::string_view text);

// Whether a canonical path lies inside one of the extra roots; each root is
// canonicalised afresh and skipped when it no longer resolves.
[[nodiscard]] bool extra_roots_cover(std::string_view path, const std::vector<std::string>& extra);
// The canonical form of the first extra root that holds `path`.
[[nodiscard]] std::optional<std::string> extra_root_folder(std::string_view path,
                                                           const std::vector<std::string>& extra);

// What a target was let through on: the folder it is acted on beneath.
enum class GrantBasis : std::uint8_t {
  Root,          // the page's workspace root
  SessionGrant,  // a folder the user allowed for the session
  ExtraRoot,     // an extra root of the sandbox rules
  AppFolder,     // the application's own folder
  AllowedOnce,   // the folder a question named, allowed this once
};

// The flow's verdict: the canonical target and the canonical folder of its
// basis, which holds the target or is it. The act opens `folder` and works
// beneath it; nothing is looked up by the target's text again.
struct GrantPass {
  std::string target;
  std::string folder;
  GrantBasis basis = GrantBasis::Root;
  // Let through on its text beneath a held root: where a link on the way
  // leads was not looked at, so an act that meets one leading out is
  // judged again on the canonical form (RootForm::HeldCanonical).
  bool on_text = false;
};

// The in-workspace check: the canonical target when it lies inside the
// canonical root, a session grant for `bit` or an extra root, with the
// first of them that holds it as its basis. Errors:
// "工作区路径无效: {}" (root), "路径不存在或无法访问: {}" (target),
// "路径超出工作区范围: {}" (target), each with the text as passed, escaped
// as text::visible_text shows it. Used with
// bit 0 by file.exists (any grant counts). A `held` root is the canonical
// path of a folder the caller checked and acts beneath: it is taken as it
// stands, never resolved again, so a link that has taken its place leads
// the target outside rather than moving the workspace; a target whose text
// stays beneath a held root is let through on its text alone (the act is
// confined beneath the root, links inside it followed only while they stay
// inside) and nothing is looked up. `HeldCanonical` takes the held root as
// it stands too, but judges every target on its canonical form (links
// followed), the way a name whose link leads out of the root is judged.
enum class RootForm { Resolve, Held, HeldCanonical };
[[nodiscard]] Result<GrantPass> resolve_grant_path(const GrantStore& store, std::string_view root,
                                                   std::string_view target, const std::vector<std::string>& extra,
                                                   std::uint8_t bit, RootForm form = RootForm::Resolve);

// ----- The request flow --------------------------------------------------------

// What a question offers the user to grant.
enum class GrantSubject : std::uint8_t {
  Target,  // the target's folder: the target itself when it is one, else its parent
  Folder,  // the target as a folder of its own, existing or to be made (a workspace)
};

struct GrantRequest {
  std::string root;                // the page's workspace root
  std::string target;              // the path exactly as the control plane sent it
  std::vector<std::string> extra;  // extra roots (HostEnv::sandbox_rules)
  GrantOp op = GrantOp::Read;
  GrantSubject subject = GrantSubject::Target;
  RootForm root_form = RootForm::Resolve;  // Held, HeldCanonical: root is judged as it stands
};

// {"action", "target", "result": op_label} through HostEnv::append_audit.
void record_grant_audit(const HostEnv& env, std::string_view action, std::string_view target, GrantOp op);

// The gate before a file method or a program run touches the disk: the
// verdict (the canonical target and the basis it was let through on), or a
// ready-to-show refusal. A path text too long for any file system is
// refused first (too_long_text). Applies deny-all, the
// throttle, the application folder's pass, the in-workspace check and, for
// absolute targets only, a question that waits up to kGrantWait on the
// store's clock. Every check judges the canonical target (see
// normalize_target_path), save a text that stays beneath a held root (see
// resolve_grant_path); an allow-once is resolved again when it arrives
// and refused ("路径超出工作区范围: {}") unless the target still lies in the
// folder the question named. A GrantSubject::Folder names the folder as
// judged (canonical) in the question, and an allow is that very folder,
// not resolved again; its audit names that folder. Runs on the awaiting task's executor. Cancelling the task
// while it waits takes its question out of the queue; so does every other
// way out of the wait.
[[nodiscard]] boost::asio::awaitable<Result<GrantPass>> request_grant(GrantStore& store,
                                                                      std::shared_ptr<const HostEnv> env,
                                                                      GrantRequest req);

// The refusal of a path text that no file system takes: a name longer than
// NAME_MAX bytes or a whole path longer than PATH_MAX. None when it fits.
[[nodiscard]] std::optional<std::string> too_long_text(std::string_view path);

// Makes `judged` (canonical: a folder the flow allowed whole, as a
// GrantSubject::Folder) and its missing parents beneath the deepest part
// of it that exists, following no link on the way there or beneath it: a
// name swapped for a link since it was judged fails (ELOOP) rather than
// making a folder where the question did not name. What is made is the
// owner's only; a folder that exists is only checked the same way.
[[nodiscard]] SysResult<void> make_judged_folder(const std::string& judged);

// ----- The native-ask watcher ----------------------------------------------------

// Every kNativeAskTick on `clock`: unless the ask switch is on, shows the
// oldest waiting question through HostEnv::ask_grant_native (once per id
// while its dialog is open), audits "native_ask_shown", and answers the
// question AllowOnce or Deny from the dialog's callback. Never waits for a
// dialog. Runs until cancelled (it then returns); spawn it once per run on
// the async runtime. `store` and `clock` must outlive it.
boost::asio::awaitable<void> native_ask_loop(GrantStore& store, std::shared_ptr<const HostEnv> env, Clock& clock);

}  // namespace vt::host
