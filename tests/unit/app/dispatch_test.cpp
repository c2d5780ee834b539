// Command matching, argument readers and their rejection texts.
#include "src/app/dispatch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "src/client/app_state.hpp"
#include "src/manifest/capabilities.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::app {
namespace {

using json::Json;

Json parsed(const char* text) { return Json::parse(text); }

TEST(Args, ReadersGiveValuesNotGivenOrTheExactText) {
  using Read = std::function<Result<Json>(const client::Args&)>;
  auto as_json = [](auto r) -> Result<Json> {
    if (!r) return fail(r.error());
    if constexpr (requires { r->has_value(); }) {
      if (!r->has_value()) return Json("<not given>");
      return Json(**r);
    } else {
      return Json(*r);
    }
  };
  Read text = [&](const client::Args& a) { return as_json(a.text("k")); };
  Read opt_text = [&](const client::Args& a) { return as_json(a.optional_text("k")); };
  Read texts = [&](const client::Args& a) { return as_json(a.texts("k")); };
  Read u64 = [&](const client::Args& a) { return as_json(a.optional_count_u64("k")); };
  Read u32 = [&](const client::Args& a) { return as_json(a.optional_count_u32("k")); };
  Read value = [&](const client::Args& a) { return as_json(a.optional_value("k")); };
  Read object = [&](const client::Args& a) { return as_json(a.object("k")); };

  const std::string pre = "invalid args `k` for command `cmd`: ";
  struct Case {
    const char* what;
    Read read;
    Json body;
    Result<Json> want;
  } cases[] = {
      {"text", text, parsed(R"({"k":"v"})"), Json("v")},
      {"text missing", text, parsed(R"({"K":"v"})"), fail(pre + "command cmd missing required key k")},
      {"text of a non-object body", text, parsed("[1]"), fail(pre + "command cmd missing required key k")},
      {"text null", text, parsed(R"({"k":null})"), fail(pre + "invalid type: null, expected a string")},
      {"text number", text, parsed(R"({"k":5})"), fail(pre + "invalid type: integer `5`, expected a string")},
      {"optional text missing", opt_text, parsed("{}"), Json("<not given>")},
      {"optional text null", opt_text, parsed(R"({"k":null})"), Json("<not given>")},
      {"optional text empty", opt_text, parsed(R"({"k":""})"), Json("")},
      {"optional text bool", opt_text, parsed(R"({"k":true})"),
       fail(pre + "invalid type: boolean `true`, expected a string")},
      {"texts", texts, parsed(R"({"k":["a","b"]})"), parsed(R"(["a","b"])")},
      {"texts missing", texts, parsed("{}"), fail(pre + "command cmd missing required key k")},
      {"texts element", texts, parsed(R"({"k":["a",1]})"), fail(pre + "invalid type: integer `1`, expected a string")},
      {"texts string", texts, parsed(R"({"k":"a"})"), fail(pre + R"(invalid type: string "a", expected a sequence)")},
      {"u64 absent", u64, parsed("{}"), Json("<not given>")},
      {"u64 null", u64, parsed(R"({"k":null})"), Json("<not given>")},
      {"u64 zero", u64, parsed(R"({"k":0})"), Json(0)},
      {"u64 5000", u64, parsed(R"({"k":5000})"), Json(5000)},
      {"u64 max", u64, parsed(R"({"k":18446744073709551615})"), Json(18446744073709551615ull)},
      {"u64 negative", u64, parsed(R"({"k":-1})"), fail(pre + "invalid value: integer `-1`, expected u64")},
      {"u64 fraction", u64, parsed(R"({"k":2.5})"), fail(pre + "invalid type: floating point `2.5`, expected u64")},
      {"u64 whole float", u64, parsed(R"({"k":5.0})"), fail(pre + "invalid type: floating point `5`, expected u64")},
      {"u64 text", u64, parsed(R"({"k":"5"})"), fail(pre + R"(invalid type: string "5", expected u64)")},
      {"u32 at limit", u32, parsed(R"({"k":4294967295})"), Json(4294967295u)},
      {"u32 one past", u32, parsed(R"({"k":4294967296})"),
       fail(pre + "invalid value: integer `4294967296`, expected u32")},
      {"value null", value, parsed(R"({"k":null})"), Json("<not given>")},
      {"value object", value, parsed(R"({"k":{"a":1}})"), parsed(R"({"a":1})")},
      {"object", object, parsed(R"({"k":{}})"), Json::object()},
      {"object array", object, parsed(R"({"k":[]})"), fail(pre + "invalid type: sequence, expected a map")},
  };
  for (const auto& c : cases) {
    client::Args args("cmd", c.body);
    EXPECT_EQ(c.read(args), c.want) << c.what;
  }
  // Past 64 bits the reader holds a float; refused either way.
  auto big = client::Args("cmd", parsed(R"({"k":18446744073709551616})")).optional_count_u64("k");
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().starts_with(pre + "invalid type: floating point")) << big.error();
}

TEST(Args, ABytesPayloadFailsEveryKeyOptionalOrNot) {
  client::Args args("vt_audit_tail", Json::binary({1, 2, 3}));
  const std::string want =
      "invalid args `n` for command `vt_audit_tail`: command vt_audit_tail expected a value for key n but the IPC "
      "call used a bytes payload";
  EXPECT_EQ(args.optional_count_u64("n").error(), want);
  EXPECT_EQ(args.text("n").error(), want);
  EXPECT_EQ(args.optional_value("n").error(), want);
}

TEST(Matching, OnlyExactNamesOfTheTableMatch) {
  for (const CommandRow& row : command_table()) {
    ASSERT_EQ(find_command(row.name), &row) << row.name;
    EXPECT_TRUE(row.runs == Runs::Sync ? row.sync != nullptr : row.async != nullptr) << row.name;
  }
  const char* unknown[] = {
      "Login",
      "login ",
      " login",
      "get-status",
      "save-config",
      "GET_STATUS",
      "",
      "logi",
      "1234567",                  // 7: no command has this length
      "abcdefghijklmnopqrstuv",   // 22
      "abcdefghijklmnopqrstuvw",  // 23
      "vt_workspace_scheme_base_",
      "vt_audit_Tail",
      "vt-audit-tail",
  };
  for (const char* name : unknown) EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
}

// A page command is allowed to a page only through the capabilities: each
// row needs its name in exactly one of the two lists, and each listed name
// its row. The message names the command and the side it is missing from.
TEST(Matching, EveryRowIsInOneCapabilityListAndEveryListedNameHasARow) {
  std::set<std::string_view> rows;
  for (const CommandRow& row : command_table()) rows.insert(row.name);
  std::set<std::string_view> listed;
  for (std::string_view c : manifest::kLocalOnlyCommands) listed.insert(c);
  for (std::string_view c : manifest::kRemoteCommands) {
    EXPECT_TRUE(listed.insert(c).second) << c << " is in both kLocalOnlyCommands and kRemoteCommands";
  }
  for (std::string_view name : rows) {
    EXPECT_TRUE(listed.contains(name)) << name
                                       << " has a row in dispatch.cpp but is in neither kLocalOnlyCommands nor "
                                          "kRemoteCommands (src/manifest/capabilities.hpp)";
  }
  for (std::string_view name : listed) {
    EXPECT_TRUE(rows.contains(name)) << name << " is in a capability list but has no row in dispatch.cpp";
  }
}

TEST(Matching, AnUnknownNameIsNotHandledAndNotAnswered) {
  bool delivered = false;
  shell::Resolver done([&](bool, Json) { delivered = true; });
  shell::Invocation call{"Get_status", Json::object(), {}};
  EXPECT_FALSE(dispatch_invoke(shell::AppHandle(), call, done));
  EXPECT_FALSE(done.settled());
  done = shell::Resolver();
  EXPECT_TRUE(delivered);  // only the drop of the unsettled resolver answered
}

class DispatchApp : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::ShellContext ctx;
    shell::ResolvedAccess access;
    for (const char* name : {"vt_workspace_scheme_base", "logout", "Logout", "vt-audit-tail", "zph_local_stop"}) {
      access.allowed_commands[name].push_back(test::local_entry());
    }
    ctx.authority = shell::Authority(std::move(access), {});
    app_ = std::make_unique<test::HeadlessApp>(std::move(ctx), [](shell::Builder& b) {
      b.manage(std::make_shared<client::AppState>());
      b.invoke_handler(dispatch_invoke);
      b.setup(test::open_main_window());
    });
    ASSERT_TRUE(test::wait_main_window(*app_));
  }
  std::expected<Json, Json> call(const std::string& cmd, Json args) {
    return app_->backend().page_invoke("main", cmd, std::move(args));
  }

  test::TempHome home_;
  std::unique_ptr<test::HeadlessApp> app_;
};

TEST_F(DispatchApp, SchemeBaseIsWhatTheBackendServes) {
  auto r = call("vt_workspace_scheme_base", Json::object());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Json("vtws://localhost/"));
  EXPECT_EQ(*r, Json(app_->handle().scheme_base("vtws")));
}

TEST_F(DispatchApp, StoppingWithoutAnEngineResolvesFalse) {
  auto r = call("zph_local_stop", Json::object());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, Json(false));
}

TEST_F(DispatchApp, NamesOutsideTheTableAreRefusedByTheShell) {
  // Allowed by the access list but unknown to the dispatcher.
  EXPECT_EQ(call("Logout", Json::object()).error(), Json("Command Logout not found"));
  EXPECT_EQ(call("vt-audit-tail", Json::object()).error(), Json("Command vt-audit-tail not found"));
  // Not in the access list at all.
  EXPECT_EQ(call("get-status", Json::object()).error(), Json("Command get-status not allowed by ACL"));
}

TEST_F(DispatchApp, ACommandWithoutArgumentsRunsOnABytesPayload) {
  auto r = call("logout", Json::binary({0xff}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, parsed(R"({"success":true})"));
}

}  // namespace
}  // namespace vt::app
