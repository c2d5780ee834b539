// The native-ask watcher: shows the oldest waiting question as a native
// dialog and answers it from the dialog.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>
#include <set>

#include "runtime/log.hpp"
#include "zph_local_host/grants.hpp"

namespace vt::host {

namespace asio = boost::asio;

namespace {

// Ids whose dialog is open, shared with the dialogs' callbacks.
struct ShownIds {
  std::mutex mu;
  std::set<std::string> ids;

  bool add(const std::string& id) {
    std::lock_guard lk(mu);
    return ids.insert(id).second;
  }
  void remove(const std::string& id) {
    std::lock_guard lk(mu);
    ids.erase(id);
  }
};

}  // namespace

asio::awaitable<void> native_ask_loop(GrantStore& store, std::shared_ptr<const HostEnv> env, Clock& clock) {
  auto shown = std::make_shared<ShownIds>();
  for (;;) {
    try {
      co_await clock.sleep_for(kNativeAskTick);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) co_return;
      throw;
    }
    // With the page path on, the page answers.
    if (env->grant_switches().ask) continue;
    auto view = store.peek_pending_grant();
    if (!view || !shown->add(view->id)) continue;

    record_grant_audit(*env, "native_ask_shown", view->path, view->op);
    log::info(kGrantsLogTarget, "[grant] 原生弹窗：op={} target={} root={}", op_name(view->op), view->path, view->root);
    // The dialog answers on its own thread, maybe long after the question
    // left the queue; an answer for an id that is gone changes nothing.
    auto on_answer = [&store, id = view->id, shown](bool allow) {
      (void)store.answer_grant(id, allow ? GrantVerdict::AllowOnce : GrantVerdict::Deny);
      shown->remove(id);
    };
    env->ask_grant_native(*view, std::move(on_answer));
  }
}

}  // namespace vt::host
