// The shell core's command pipeline, events and run events, on the
// headless backend.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/runtime.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/headless_app.hpp"

namespace vt::shell {
namespace {

using namespace std::chrono_literals;
using test::HeadlessApp;

struct Fixture {
  std::atomic<int> handler_calls{0};
  std::vector<RunEvent> events;
  std::mutex mu;
  std::vector<std::string> plugin_scopes;
};

ShellContext context() {
  ShellContext ctx;
  ctx.package = PackageInfo{"Test App", "1.2.3", "org.example.test", "", ""};
  ResolvedAccess a;
  for (const char* k : {"echo", "drop", "unknown_to_app", "event.listen", "event.unlisten", "event.emit",
                        "event.emit_to", "app.name", "app.version", "app.identifier", "app.shell_version"}) {
    a.allowed_commands[k].push_back(test::local_entry());
  }
  a.allowed_commands["echo"].push_back(test::remote_entry("http://127.0.0.1:*/*"));
  auto scoped = test::local_entry();
  scoped.scope_id = 7;
  a.allowed_commands["demo.show"] = {test::local_entry(), scoped};
  a.allowed_commands["demo.missing"].push_back(test::local_entry());
  Scopes s;
  s.command_scopes[7] = Scope{{Json("allowed-thing")}, {}};
  s.global_scopes["demo"] = Scope{{Json("global-thing")}, {}};
  ctx.authority = Authority(std::move(a), std::move(s));
  return ctx;
}

class ShellCore : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<HeadlessApp>(
        context(),
        [this](Builder& b) {
          b.invoke_handler([this](const AppHandle&, Invocation& call, Resolver& done) {
            fx_.handler_calls++;
            if (call.command == "echo") {
              done.resolve(call.args);
              return true;
            }
            if (call.command == "drop") return true;  // resolver dropped unsettled
            return false;
          });
          Plugin demo{"demo", {}};
          demo.commands["show"] = [this](const AppHandle&, PluginCall call, Resolver done) {
            std::lock_guard lk(fx_.mu);
            for (const Scope* s : call.scopes.command) fx_.plugin_scopes.push_back(s->allow.at(0).get<std::string>());
            if (call.scopes.global) fx_.plugin_scopes.push_back(call.scopes.global->allow.at(0).get<std::string>());
            done.resolve(Json(call.command));
          };
          b.plugin(std::move(demo));
          b.setup([](const AppHandle& app) -> Status {
            WindowSpec desc;
            desc.label = "main";
            desc.url = "index.html";
            auto w = app.create_window(desc);
            if (!w) return fail(w.error());
            return {};
          });
        },
        [this](const AppHandle&, RunEvent ev) {
          std::lock_guard lk(fx_.mu);
          fx_.events.push_back(ev);
        });
    // The first page commits on the loop right after setup.
    EXPECT_TRUE(test::eventually(
        [&] { return backend().page_invoke("main", "app.version", Json::object()) == Json("1.2.3"); }, 10s));
  }
  headless::HeadlessBackend& backend() { return app_->backend(); }

  Fixture fx_;
  std::unique_ptr<HeadlessApp> app_;
};

TEST_F(ShellCore, AccessCheckComesBeforeEveryDispatcher) {
  struct Case {
    const char* window;
    const char* url;
    const char* command;
    std::expected<Json, Json> want;
  } cases[] = {
      {"main", "vtapp://localhost/index.html", "echo", Json{{"x", 1}}},
      {"main", "http://127.0.0.1:5173/app", "echo", Json{{"x", 1}}},
      {"main", "http://localhost:5173/app", "echo", std::unexpected(Json("Command echo not allowed by ACL"))},
      // Addresses as the web view gives them.
      {"main", "vtapp://localhost/a[1].html?q=a^b", "echo", Json{{"x", 1}}},
      {"main", "http://127.0.0.1:5173/?a[]=1", "echo", Json{{"x", 1}}},
      {"main", "http://127.0.0.1:5173/a|b", "echo", Json{{"x", 1}}},
      {"main", "http://user@127.0.0.1:5173/", "echo", std::unexpected(Json("Command echo not allowed by ACL"))},
      {"main", "vtapp://user@localhost/index.html", "echo", std::unexpected(Json("Command echo not allowed by ACL"))},
      {"main", "vtapp://LOCALHOST/index.html", "echo", std::unexpected(Json("Command echo not allowed by ACL"))},
      {"main2", "vtapp://localhost/index.html", "echo", std::unexpected(Json("Command echo not allowed by ACL"))},
      {"main", "vtapp://localhost/index.html", "Echo", std::unexpected(Json("Command Echo not allowed by ACL"))},
      {"main", "vtapp://localhost/index.html", "nope", std::unexpected(Json("Command nope not allowed by ACL"))},
      {"main", "vtapp://localhost/index.html", "unknown_to_app",
       std::unexpected(Json("Command unknown_to_app not found"))},
      {"main", "vtapp://localhost/index.html", "demo.missing", std::unexpected(Json("Command demo.missing not found"))},
      {"main", "vtapp://localhost/index.html", "drop", std::unexpected(Json(Resolver::kDroppedText))},
  };
  for (const auto& c : cases) {
    int before = fx_.handler_calls;
    auto got = backend().page_invoke_from(c.window, c.url, c.command, Json{{"x", 1}});
    EXPECT_EQ(got, c.want) << c.window << " " << c.url << " " << c.command;
    bool refused = !c.want && c.want.error().get<std::string>().ends_with("not allowed by ACL");
    if (refused) {
      EXPECT_EQ(fx_.handler_calls, before) << "a refused call reached the handler: " << c.command;
    }
  }
}

TEST_F(ShellCore, APageSpeaksOnlyForTheOriginItsWindowCommitted) {
  struct Case {
    const char* href;
    bool answered;
  };
  // The window shows the local start page: only that origin may be claimed.
  const Case local_page[] = {
      {"vtapp://localhost/index.html", true},
      {"vtapp://localhost/other.html?x=1#f", true},
      {"vtapp://localhost:1/index.html", false},
      {"vtapp://user@localhost/index.html", false},
      {"vtws://localhost/index.html", false},
      {"http://127.0.0.1:5173/app", false},  // an origin the ACL allows, but not this page's
      {"about:blank", false},
      {"", false},
  };
  auto run = [&](const Case& c) {
    int before = fx_.handler_calls;
    auto got = backend().page_invoke_claiming("main", c.href, "echo", Json{{"x", 1}});
    if (c.answered) {
      EXPECT_EQ(got, Json({{"x", 1}})) << c.href;
    } else {
      EXPECT_EQ(got, std::unexpected(Json("Command echo not allowed by ACL"))) << c.href;
      EXPECT_EQ(fx_.handler_calls, before) << "a refused call reached the handler: " << c.href;
    }
  };
  for (const auto& c : local_page) run(c);

  // A remote page the ACL allows cannot speak for the local origin.
  ASSERT_TRUE(backend().navigate("main", "http://127.0.0.1:5173/app"));
  const Case remote_page[] = {
      {"http://127.0.0.1:5173/other", true},   {"http://127.0.0.1:5173/?q=a^b", true},
      {"http://127.0.0.1:5173/a|b", true},     {"http://127.0.0.1:5174/app", false},
      {"vtapp://localhost/index.html", false},
  };
  for (const auto& c : remote_page) run(c);
  // An honest call from that page is remote, not local.
  EXPECT_EQ(backend().page_invoke("main", "echo", Json{{"y", 2}}), Json({{"y", 2}}));
  EXPECT_EQ(backend().page_invoke("main", "app.version", Json::object()),
            std::unexpected(Json("Command app.version not allowed by ACL")));
  // No window, no committed page: nothing to speak for.
  EXPECT_EQ(backend().page_invoke("nowhere", "echo", Json::object()),
            std::unexpected(Json("Command echo not allowed by ACL")));
}

TEST_F(ShellCore, WindowEntriesAbortOffTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::shared_ptr<Window> w;
  backend().run_sync([&] { w = app_->handle().get_window("main"); });
  ASSERT_TRUE(w);
  EXPECT_DEATH((void)app_->handle().get_window("main"), "shell: get_window called off the main thread");
  EXPECT_DEATH((void)app_->handle().create_window(WindowSpec{}), "shell: create_window called off the main thread");
  EXPECT_DEATH((void)w->navigate("index.html"), "shell: Window::navigate called off the main thread");
  EXPECT_DEATH((void)w->url(), "shell: Window::url called off the main thread");
}

TEST_F(ShellCore, PluginCommandsGetTheScopesOfTheirSelectedEntries) {
  EXPECT_EQ(backend().page_invoke("main", "demo.show", Json::object()), Json("show"));
  std::lock_guard lk(fx_.mu);
  EXPECT_EQ(fx_.plugin_scopes, (std::vector<std::string>{"allowed-thing", "global-thing"}));
  EXPECT_EQ(fx_.handler_calls, 0);
}

TEST_F(ShellCore, PageListenersGetEmitsUntilTheNextCommit) {
  std::atomic<int> native{0};
  app_->handle().listen("ping", [&](const Json& p) { native += p.get<int>(); });
  auto id = backend().page_invoke("main", "event.listen", Json{{"event", "ping"}, {"handler", 9}});
  ASSERT_TRUE(id && id->is_number_unsigned());
  ASSERT_TRUE(backend().page_invoke("main", "event.emit", Json{{"event", "ping"}, {"payload", 2}}));
  app_->handle().emit("ping", Json(3));
  backend().run_sync([] {});
  auto d = backend().delivered();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].handler, 9u);
  EXPECT_EQ(d[1].payload, Json(3));
  EXPECT_EQ(native, 5);

  ASSERT_TRUE(backend().navigate("main", "vtapp://localhost/other.html"));
  app_->handle().emit("ping", Json(1));
  backend().run_sync([] {});
  EXPECT_EQ(backend().delivered().size(), 2u);
}

TEST_F(ShellCore, TheShellsOwnCommandsCheckTheirArguments) {
  struct Case {
    const char* command;
    Json args;
    std::expected<Json, Json> want;
  };
  auto bad = [](const char* key) { return std::unexpected(Json(std::string("invalid args for ") + key)); };
  const Case cases[] = {
      {"app.name", Json::object(), Json("Test App")},
      {"app.version", Json::object(), Json("1.2.3")},
      {"app.identifier", Json::object(), Json("org.example.test")},
      {"app.shell_version", Json::object(), Json("1.0.0")},
      {"event.listen", Json::object(), bad("event.listen")},
      {"event.listen", Json{{"event", "x"}}, bad("event.listen")},
      {"event.listen", Json{{"event", "x"}, {"handler", -1}}, bad("event.listen")},
      {"event.listen", Json{{"event", "x"}, {"handler", "1"}}, bad("event.listen")},
      {"event.listen", Json{{"event", 1}, {"handler", 1}}, bad("event.listen")},
      {"event.listen", Json::array({"x", 1}), bad("event.listen")},
      // Nothing to drop is no error.
      {"event.unlisten", Json::object(), Json(nullptr)},
      {"event.unlisten", Json{{"id", "1"}}, Json(nullptr)},
      {"event.unlisten", Json{{"id", 123456}}, Json(nullptr)},
      {"event.emit", Json::object(), bad("event.emit")},
      {"event.emit", Json{{"event", 1}}, bad("event.emit")},
      {"event.emit", Json{{"event", "nobody-listens"}}, Json(nullptr)},
      {"event.emit_to", Json{{"event", "x"}}, bad("event.emit_to")},
      {"event.emit_to", Json{{"target", "main"}}, bad("event.emit_to")},
      {"event.emit_to", Json{{"event", "x"}, {"target", 1}}, bad("event.emit_to")},
      {"event.emit_to", Json{{"event", "x"}, {"target", "main"}}, Json(nullptr)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backend().page_invoke("main", c.command, c.args), c.want) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(fx_.handler_calls, 0);
}

TEST_F(ShellCore, EmitToReachesOnlyTheTargetWindowsListeners) {
  auto id = backend().page_invoke("main", "event.listen", Json{{"event", "ping"}, {"handler", 4}});
  ASSERT_TRUE(id && id->is_number_unsigned());
  ASSERT_TRUE(
      backend().page_invoke("main", "event.emit_to", Json{{"event", "ping"}, {"target", "other"}, {"payload", 1}}));
  ASSERT_TRUE(
      backend().page_invoke("main", "event.emit_to", Json{{"event", "ping"}, {"target", "main"}, {"payload", 2}}));
  backend().run_sync([] {});
  auto d = backend().delivered();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].window, "main");
  EXPECT_EQ(d[0].payload, Json(2));
  EXPECT_EQ(d[0].handler, 4u);

  // Dropped, it hears nothing more.
  ASSERT_EQ(backend().page_invoke("main", "event.unlisten", Json{{"id", *id}}), Json(nullptr));
  ASSERT_TRUE(backend().page_invoke("main", "event.emit", Json{{"event", "ping"}, {"payload", 3}}));
  backend().run_sync([] {});
  EXPECT_EQ(backend().delivered().size(), 1u);
}

TEST_F(ShellCore, WindowActionsReachTheBackendUntilTheWindowCloses) {
  std::shared_ptr<headless::HeadlessWindow> w;
  backend().run_sync([&] {
    WindowSpec desc;
    desc.label = "second";
    desc.url = "index.html";
    auto made = app_->handle().create_window(desc);
    ASSERT_TRUE(made) << made.error();
    w = std::dynamic_pointer_cast<headless::HeadlessWindow>(*made);
  });
  ASSERT_TRUE(w);
  backend().run_sync([&] {
    w->set_minimized(true);
    w->set_visible(false);
    EXPECT_TRUE(w->is_minimized());
    EXPECT_FALSE(w->is_visible());
    EXPECT_TRUE(w->unminimize());
    EXPECT_TRUE(w->show());
    EXPECT_TRUE(w->set_focus());
    EXPECT_FALSE(w->is_minimized());
    EXPECT_TRUE(w->is_visible());
    EXPECT_TRUE(w->focused());
    EXPECT_TRUE(w->navigate("other.html"));
  });
  EXPECT_EQ(w->history().back(), "vtapp://localhost/other.html");

  backend().close_window("second");
  const std::string closed = "the window `second` is closed";
  backend().run_sync([&] {
    // What the backend still records does not show through a closed window.
    w->set_minimized(true);
    EXPECT_FALSE(w->is_minimized());
    EXPECT_FALSE(w->is_visible());
    for (auto [name, st] : {std::pair{"navigate", w->navigate("index.html")}, std::pair{"unminimize", w->unminimize()},
                            std::pair{"show", w->show()}, std::pair{"set_focus", w->set_focus()}}) {
      ASSERT_FALSE(st) << name;
      EXPECT_EQ(st.error(), closed) << name;
    }
    w->close();  // a second close is no new notice
    EXPECT_EQ(app_->handle().get_window("second"), nullptr);
    EXPECT_NE(app_->handle().get_window("main"), nullptr);
  });
  EXPECT_EQ(w->history().back(), "vtapp://localhost/other.html");
}

TEST_F(ShellCore, AWindowAddressThatCannotBeLoadedIsRefusedBeforeTheWindowExists) {
  backend().run_sync([&] {
    WindowSpec desc;
    desc.label = "bad";
    desc.url = "not a url:";
    auto made = app_->handle().create_window(desc);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "invalid URL: not a url:");
    EXPECT_EQ(app_->handle().get_window("bad"), nullptr);
  });
}

TEST_F(ShellCore, OnMainRunsOnTheLoopThread) {
  auto handle = app_->handle();
  bool on_main = Runtime::global().block_on([](AppHandle h) -> asio::awaitable<bool> {
    auto ask = [h] { return h.on_main_thread(); };
    co_return co_await h.on_main(std::move(ask));
  }(handle));
  EXPECT_TRUE(on_main);
}

TEST_F(ShellCore, ClosingTheLastWindowEndsTheLoopWithExitEvents) {
  backend().close_window("main");
  ASSERT_TRUE(app_->wait_ended(5s));
  std::lock_guard lk(fx_.mu);
  EXPECT_EQ(fx_.events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

}  // namespace
}  // namespace vt::shell
