#pragma once
// A client whose grants are the test's own, driven as a user would reach
// it: page commands from the window "main" through the application's
// command handler, control-plane requests through the client's session to
// a fake control plane, and native dialogs answered by the headless
// backend's script.
//
// Its store runs on a manual clock, so a question waits until the test lets
// its time run out; its watcher looks at the queue every 8 ms (800 ms on a
// clock that runs a hundred times fast); its bridge reads the switches the
// test sets (the environment policy strips the ask switch from every real
// run, so this is the one way to reach the page path).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "src/grants/grant_service.hpp"
#include "src/grants/host_env_bridge.hpp"
#include "src/records/audit.hpp"
#include "tests/support/client_session.hpp"
#include "tests/support/client_tables.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::grants {

namespace fs = std::filesystem;
using json::Json;
using Ms = std::chrono::milliseconds;

// Real time, a hundred times fast.
class FastClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_for(Duration d) override {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d / 100);
    co_await t.async_wait(boost::asio::use_awaitable);
  }
};

// What a grant question came to, once the test's wait allows.
inline Result<std::string> outcome(const std::shared_future<Result<std::string>>& f) {
  EXPECT_EQ(f.wait_for(test::kWait), std::future_status::ready);
  return f.get();
}

// Indexes of the grant dialog's buttons.
inline constexpr std::size_t kAllowOnce = 0;
inline constexpr std::size_t kDeny = 1;

// The flow's verdict as the target it lets through.
inline boost::asio::awaitable<Result<std::string>> target_of(boost::asio::awaitable<Result<host::GrantPass>> flow) {
  Result<host::GrantPass> pass = co_await std::move(flow);
  if (!pass) co_return std::unexpected(std::move(pass.error()));
  co_return std::move(pass->target);
}

class GrantClient {
 public:
  explicit GrantClient(host::GrantSwitches initial = {}) : switches_(initial) {
    auto bridge = std::make_shared<HostEnvBridge>([this] { return switches(); }, dialogs_);
    service_ = std::make_shared<GrantService>(store_, bridge, dialogs_, tick_, rt_);

    shell::ShellContext ctx;
    shell::ResolvedAccess access;
    for (const char* name : {"local_grant_ui_ready", "local_grant_pending", "local_grant_answer"}) {
      access.allowed_commands[name].push_back(test::local_entry());
    }
    ctx.authority = shell::Authority(std::move(access), {});
    std::weak_ptr<GrantService> weak = service_;
    app_ = std::make_unique<test::HeadlessApp>(std::move(ctx), [weak](shell::Builder& b) {
      b.manage(std::make_shared<GrantServiceRef>(GrantServiceRef{weak}));
      b.invoke_handler(test::client_command_handler());
      b.setup([](const shell::AppHandle& app) -> Status {
        auto opened = test::open_main_window()(app);
        start_grant_service(app);  // setup's grant step
        return opened;
      });
    });
    EXPECT_TRUE(test::wait_main_window(*app_));
    session_ = std::make_unique<test::ClientSession>(fake_.ws_url(), app_->handle());
    EXPECT_TRUE(fake_.wait_connections(1));
  }

  ~GrantClient() {
    expire_questions();
    session_.reset();
    app_.reset();
    service_.reset();  // stops the watcher
    dialogs_.reset();  // the last hold on the application
  }

  GrantClient(const GrantClient&) = delete;
  GrantClient& operator=(const GrantClient&) = delete;

  // --- as the user and the control plane reach the client

  std::expected<Json, Json> page(const std::string& command, Json args = Json::object()) {
    return app_->backend().page_invoke("main", command, std::move(args));
  }

  // Sends a request; its reply comes with reply(id).
  Json send(const std::string& method, Json params = Json::object()) {
    Json id = "r" + std::to_string(++requests_);
    fake_.request(0, id, method, std::move(params));
    return id;
  }
  // The reply's "result", or its error message as a JSON text under "error".
  std::optional<Json> reply(const Json& id, Ms limit = test::kWait) { return fake_.wait_reply(0, id, limit); }
  Json call(const std::string& method, Json params = Json::object()) {
    auto r = reply(send(method, std::move(params)));
    EXPECT_TRUE(r.has_value()) << method;
    return r.value_or(Json());
  }

  // The grant flow itself, for callers the client does not wire yet.
  std::shared_future<Result<std::string>> ask(host::GrantOp op, std::string target, std::string root = {}) {
    host::GrantRequest req;
    if (root.empty()) {
      fs::create_directories(home() / "ws");
      root = (home() / "ws").string();
    }
    req.root = std::move(root);
    req.target = std::move(target);
    req.extra = service_->env()->sandbox_rules();
    req.op = op;
    auto f =
        boost::asio::co_spawn(rt_.context(), target_of(host::request_grant(store_, service_->env(), std::move(req))),
                              boost::asio::use_future)
            .share();
    asks_.push_back(f);
    return f;
  }

  // --- what the test controls and reads

  shell::headless::ScriptedServices& dialogs() { return app_->backend().scripted(); }
  host::GrantStore& store() { return store_; }
  host::GrantSwitches switches() const {
    std::lock_guard lk(mu_);
    return switches_;
  }
  void set_switches(host::GrantSwitches s) {
    std::lock_guard lk(mu_);
    switches_ = s;
  }
  // The profile folder, canonical; "ws" in it is a workspace of the asks.
  fs::path home() const { return fs::canonical(home_.path()); }
  fs::path projects() const {
    fs::create_directories(home() / "projects");
    return home() / "projects";
  }

  bool wait_queue(std::size_t n) {
    return test::eventually([&] { return store_.grant_queue_len() == n; });
  }
  bool wait_dialogs(std::size_t n) {
    return test::eventually([&] { return dialogs().messages().size() >= n; });
  }

  // The audit log's actions, oldest first.
  std::vector<std::string> audit_actions() const {
    std::vector<std::string> out;
    Json tail = records::audit_tail(records::kAuditTailMax);
    for (const auto& item : tail["items"]) out.insert(out.begin(), item.value("action", ""));
    return out;
  }
  std::vector<Json> audit_records() const {
    std::vector<Json> out;
    Json tail = records::audit_tail(records::kAuditTailMax);
    for (const auto& item : tail["items"]) {
      out.insert(out.begin(), Json{{"action", item["action"]}, {"target", item["target"]}, {"result", item["result"]}});
    }
    return out;
  }

  // Lets the time of every waiting question run out, until none waits and
  // every ask of the test has its outcome.
  void expire_questions() {
    auto settled = [&] {
      return store_.grant_queue_len() == 0 && std::all_of(asks_.begin(), asks_.end(), [](const auto& f) {
               return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
             });
    };
    for (int round = 0; round < 50 && !settled(); ++round) {
      // Only a question that already waits on the clock is moved on.
      if (store_clock_.sleepers() > 0) store_clock_.advance(host::kGrantWait + std::chrono::seconds(1));
      (void)test::eventually(settled, Ms(200));
    }
    if (!settled()) ADD_FAILURE() << "questions still waiting";
  }
  ManualClock& store_clock() { return store_clock_; }

 private:
  test::TempHome home_;
  mutable std::mutex mu_;
  host::GrantSwitches switches_;
  ManualClock store_clock_;
  FastClock tick_;
  host::GrantStore store_{store_clock_};
  Runtime rt_{2, 2};
  std::shared_ptr<DialogApp> dialogs_ = std::make_shared<DialogApp>();
  std::shared_ptr<GrantService> service_;
  test::FakeControlPlane fake_;
  std::unique_ptr<test::HeadlessApp> app_;
  std::unique_ptr<test::ClientSession> session_;
  std::vector<std::shared_future<Result<std::string>>> asks_;
  int requests_ = 0;
};

}  // namespace vt::grants
