// Envelopes, the request task, the dispatcher's method table and the
// workspace and configuration methods.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "runtime/runtime.hpp"
#include "src/client/config.hpp"
#include "src/client/page_roots.hpp"
#include "src/link/protocol/dispatcher.hpp"
#include "src/link/protocol/envelope.hpp"
#include "src/link/protocol/request_task.hpp"
#include "src/link/protocol/workspace_methods.hpp"
#include "tests/support/client_tables.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::link::protocol {
namespace {

namespace fs = std::filesystem;
using json::Json;

Json parse(const char* text) { return Json::parse(text); }

class ProtocolDispatch : public ::testing::Test {
 protected:
  void TearDown() override { rt_.shutdown(); }

  Result<Json> send(const Json& request) { return rt_.block_on(test::dispatch_client_request(request)); }
  Result<Json> call(std::string_view method, std::optional<Json> params = std::nullopt) {
    Json r{{"id", 1}, {"method", method}};
    if (params) r["params"] = *params;
    return send(r);
  }

  Runtime rt_{1, 1};
};

TEST(ProtocolEnvelope, RepliesAreCompactWithKeysInByteOrder) {
  struct Case {
    Json id;
    Result<Json> outcome;
    const char* frame;
  } cases[] = {
      {1, Json{{"pong", true}}, R"({"id":1,"result":{"pong":true}})"},
      {nullptr, Json{{"pong", true}}, R"({"id":null,"result":{"pong":true}})"},
      {"req-7", fail("未知指令: Ping"), R"({"error":{"code":-32000,"message":"未知指令: Ping"},"id":"req-7"})"},
      {parse(R"({"n":[1,2]})"), Json{{"b", 1}, {"a", 2}}, R"({"id":{"n":[1,2]},"result":{"a":2,"b":1}})"},
      {2.5, Json(nullptr), R"({"id":2.5,"result":null})"},
      {-3, fail(""), R"({"error":{"code":-32000,"message":""},"id":-3})"},
      // Invalid UTF-8 in a message is replaced, never sent as is.
      {4, fail("bad \xff byte"), "{\"error\":{\"code\":-32000,\"message\":\"bad \xEF\xBF\xBD byte\"},\"id\":4}"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_frame(c.id, c.outcome), c.frame);
}

TEST(ProtocolEnvelope, BinaryResultsGoOutAsTheirBase64) {
  auto bin = [](std::string_view bytes) {
    return Json::binary(Json::binary_t::container_type(bytes.begin(), bytes.end()));
  };
  struct Case {
    Json id;
    Json result;
    const char* frame;
  } cases[] = {
      {1, Json{{"content", bin("hello")}, {"mtime", 5}, {"size", 5}},
       R"({"id":1,"result":{"content":"aGVsbG8=","mtime":5,"size":5}})"},
      {"r", Json{{"a", Json::array({bin(""), bin("\xff"), "t\"x"})}, {"\xfe", bin("ab")}},
       "{\"id\":\"r\",\"result\":{\"a\":[\"\",\"/w==\",\"t\\\"x\"],\"\xEF\xBF\xBD\":\"YWI=\"}}"},
      {Json(), bin("xyz"), R"({"id":null,"result":"eHl6"})"},
  };
  for (const auto& c : cases) {
    const std::string frame = reply_frame(c.id, c.result);
    EXPECT_EQ(frame, c.frame);
    EXPECT_TRUE(json::parse_strict(frame)) << frame;
  }
}

// A long plain text in the result becomes the frame where it lies (when
// the rest fits its room); the frame is the one the copying path makes,
// whatever else the result holds.
TEST(ProtocolEnvelope, ALongPlainTextIsMadeIntoTheFrameInPlace) {
  const std::string plain((std::size_t{1} << 20) + 1, 'Q');
  std::string quoted = plain;
  quoted[7] = '"';
  struct Case {
    Json id;
    std::string id_text;
    Json result;
    bool in_place;
  } cases[] = {
      {7, "", Json{{"content", plain}, {"mtime", 5}, {"size", 3}}, true},
      {"r", "", Json{{"a", "x\"y"}, {"content", plain}, {"z", Json::array({1, "\xff"})}}, true},
      {1, "18446744073709551616", Json{{"b", plain.substr(1)}, {"content", plain}}, false},
      {1, "18446744073709551616", Json{{"b", 1}, {"content", plain}}, true},
      {2, "", Json{{"content", quoted}}, false},
      {3, "", Json{{"content", plain.substr(0, 100)}}, false},
      {4, "", Json::array({plain}), false},
  };
  for (auto& c : cases) {
    Request request(Json{{"id", c.id}, {"method", "file.read"}});
    request.id_text = c.id_text;
    const std::string want = reply_frame(request, Result<Json>(c.result));
    Result<Json> outcome(c.result);
    const char* text = nullptr;
    if (auto* content = outcome->is_object() ? &(*outcome)["content"] : nullptr; content != nullptr) {
      auto& s = content->get_ref<std::string&>();
      s.reserve(s.size() + json::kReplyTextRoom);
      text = s.data();
    }
    const std::string frame = reply_frame_taking(request, std::move(outcome));
    EXPECT_TRUE(frame == want) << want.substr(0, 80);
    EXPECT_EQ(frame.data() == text, c.in_place) << want.substr(0, 80);
  }
  EXPECT_EQ(reply_frame_taking(Request(Json{{"id", 9}}), fail("x")),
            R"({"error":{"code":-32000,"message":"x"},"id":9})");
}

TEST(ProtocolEnvelope, RequestsAreReadStrictlyWithLargeParamsAsViews) {
  const std::string big(kLargeParamBytes, 'Q');
  const std::string text = R"({"id":")" + big + R"(","method":"file.write","params":{"content":")" + big +
                           R"(","path":"a","deep":{"s":")" + big + R"("}}})";
  auto frame = json::PaddedText::copy_of(text);
  auto r = read_request(frame);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->large_params.find("content"), big);
  EXPECT_EQ(r->large_params.find("content")->data(), frame->view().data() + text.find(big, 20));
  // Only members of params stay views; the rest is put back.
  Json expected = Json::parse(text);
  EXPECT_EQ(id_of(r->envelope), big);
  expected["params"].erase("content");
  EXPECT_EQ(r->envelope, expected);
  frame.reset();
  EXPECT_EQ(r->large_params.find("content"), big) << "the request keeps the text alive";

  // One byte short of large: a plain member.
  const std::string shorter = R"({"method":"m","params":{"content":")" + big.substr(1) + R"("}})";
  auto small = read_request(json::PaddedText::copy_of(shorter));
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->large_params.empty());
  EXPECT_EQ(*string_member(params_of(small->envelope), "content"), big.substr(1));
}

TEST(ProtocolEnvelope, UnusableFramesAreNoRequests) {
  const std::string big(kLargeParamBytes, 'A');
  for (const std::string& text : {
           std::string(R"({"id":1})"),
           std::string("[]"),
           std::string(R"({"method":"ping")"),
           std::string(R"({"method":"ping","method":"ping"})"),
           std::string("\xEF\xBB\xBF{\"method\":\"ping\"}"),
           std::string(R"({"method":"ping"} // c)"),
           std::string(R"({"method":"ping"} {})"),
           std::string(R"({"method":"ping","params":{"content":")") + big + R"(","content":1}})",
           std::string(R"({"method":"p\ud800"})"),
           std::string("{\"method\":\"\xff\"}"),
           std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']'),
           std::string(R"({"method":"ping"})") + '\0',
       }) {
    EXPECT_FALSE(read_request(json::PaddedText::copy_of(text))) << text.substr(0, 60);
  }
}

TEST(ProtocolRequestTask, LargeMembersReachOnlyTheRowsThatViewThem) {
  MethodTable t;
  Method show = [](const MethodCall& call) -> boost::asio::awaitable<Result<Json>> {
    Json out{{"params", call.params}};
    if (auto c = call.large.find("content")) out["viewed"] = std::string(*c);
    co_return out;
  };
  t.add("plain", show).add("viewing", show, {"content"});
  const std::string big(kLargeParamBytes, 'Z');
  Runtime rt(1, 1);
  auto run = [&](const char* method) {
    auto r =
        read_request(json::PaddedText::copy_of(std::string(R"({"method":")") + method + R"(","params":{"content":")" +
                                               big + R"(","other":")" + big + R"(","n":1}})"));
    EXPECT_TRUE(r);
    return rt.block_on(dispatch_request(std::move(*r), t, {}));
  };
  EXPECT_EQ(*run("plain"), (Json{{"params", {{"content", big}, {"n", 1}, {"other", big}}}}));
  EXPECT_EQ(*run("viewing"), (Json{{"params", {{"n", 1}, {"other", big}}}, {"viewed", big}}));
  rt.shutdown();
}

TEST(ProtocolRequestTask, FrameTasksReadSmallAndLargeFramesAndDropJunk) {
  Runtime rt(1, 1);
  std::vector<std::string> sent;
  auto sink = [&](std::string frame) { sent.push_back(std::move(frame)); };
  Dispatcher ok = test::client_dispatcher();
  const std::string pad(kInlineReadBytes, ' ');  // white space: the large frame goes through the pool
  std::string buffer = R"({"id":1,"method":"ping"})" + pad;
  auto task = frame_request_task(buffer, rt, ok, sink);
  buffer.assign(buffer.size(), 'x');  // the task has its own copy
  rt.block_on(std::move(task));
  rt.block_on(frame_request_task(R"({"id":2,"method":"ping","params":{"a":1}})", rt, ok, sink));
  for (const char* junk : {"", "{", R"({"id":3})", R"({"id":4,"method":"ping","id":5})", "[1]\n"}) {
    rt.block_on(frame_request_task(junk, rt, ok, sink));
  }
  rt.shutdown();
  EXPECT_EQ(sent,
            (std::vector<std::string>{R"({"id":1,"result":{"pong":true}})", R"({"id":2,"result":{"pong":true}})"}));
}

// An id comes back as the text it came in, whatever its type, also where
// no number type holds a number in it.
TEST(ProtocolRequestTask, IdsComeBackUnchangedInTypeAndValue) {
  Runtime rt(1, 1);
  std::vector<std::string> sent;
  auto sink = [&](std::string frame) { sent.push_back(std::move(frame)); };
  Dispatcher ok = test::client_dispatcher();
  const std::string big(kLargeParamBytes, 'Q');
  std::string ones;
  for (std::size_t i = 0; i < json::kMaxValues; ++i) ones += "1,";
  const std::string deep = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
  struct Case {
    std::string frame;
    std::string reply;
  } cases[] = {
      {R"({"id":1e999,"method":"ping"})", R"({"id":1e999,"result":{"pong":true}})"},
      {R"({"id":18446744073709551616,"method":"ping"})", R"({"id":18446744073709551616,"result":{"pong":true}})"},
      {R"({"id":1e-999,"method":"ping"})", R"({"id":1e-999,"result":{"pong":true}})"},
      {R"({"id":-0,"method":"ping"})", R"({"id":-0,"result":{"pong":true}})"},
      {R"({"id":1.50E+2,"method":"nope"})", R"({"error":{"code":-32000,"message":"未知指令: nope"},"id":1.50E+2})"},
      // Wherever the id stands, however its key is spelt.
      {R"({"method":"ping","params":{"id":7,"s":"}\""}, "\u0069d" : 12345678901234567890123})",
       R"({"id":12345678901234567890123,"result":{"pong":true}})"},
      {R"({"id":7,"method":"ping","params":{"c":")" + big + R"("}})", R"({"id":7,"result":{"pong":true}})"},
      {R"({"id":"1e999","method":"ping"})", R"({"id":"1e999","result":{"pong":true}})"},
      // Numbers inside an object or array id, escapes and member order.
      {R"({"id":{"a":1e999},"method":"ping"})", R"({"id":{"a":1e999},"result":{"pong":true}})"},
      {R"({"id":[1e999],"method":"ping"})", R"({"id":[1e999],"result":{"pong":true}})"},
      {R"({"id":{"a":{"b":-1e999}},"method":"ping"})", R"({"id":{"a":{"b":-1e999}},"result":{"pong":true}})"},
      {R"({"id":[1e-999, 2.50,"x"],"method":"ping"})", R"({"id":[1e-999, 2.50,"x"],"result":{"pong":true}})"},
      {R"({"id":{"z":1,"a":"\u00e9\/"},"method":"ping"})", R"({"id":{"z":1,"a":"\u00e9\/"},"result":{"pong":true}})"},
      {R"({"id":"\u0041","method":"ping"})", R"({"id":"\u0041","result":{"pong":true}})"},
      // A number out of range elsewhere: answered with an error, never carried out.
      {R"({"id":5,"method":"ping","params":{"n":1e999}})",
       R"({"error":{"code":-32000,"message":"请求无法读取: number overflow"},"id":5})"},
      {R"({"id":1e999,"method":"ping","x":1e999})",
       R"({"error":{"code":-32000,"message":"请求无法读取: number overflow"},"id":1e999})"},
      {R"({"id":[1e999],"method":"ping","x":[1e999]})",
       R"({"error":{"code":-32000,"message":"请求无法读取: number overflow"},"id":[1e999]})"},
      // Past the values' bound: the same.
      {R"({"id":"s","method":"ping","params":{"n":[)" + ones + "1]}}",
       R"({"error":{"code":-32000,"message":"请求无法读取: more than 262144 values in one document"},"id":"s"})"},
      // Well formed, refused by the strict rules: the same, with the id as sent.
      {R"({"id":6,"method":"ping","params":)" + deep + "}",
       R"({"error":{"code":-32000,"message":"请求无法读取: nesting deeper than 512"},"id":6})"},
      {R"({"id":[7],"method":"ping","params":{"a":1,"a":2}})",
       R"({"error":{"code":-32000,"message":"请求无法读取: duplicate key \"a\""},"id":[7]})"},
      {R"({"id":8,"method":"ping","params":{"s":"\ud800"}})",
       R"x({"error":{"code":-32000,"message":"请求无法读取: invalid JSON (lone surrogate in a string)"},"id":8})x"},
      {R"({"method":"ping","params":{"\ud800":1},"id":"k"})",
       R"x({"error":{"code":-32000,"message":"请求无法读取: invalid JSON (lone surrogate in a key)"},"id":"k"})x"},
  };
  for (const auto& c : cases) rt.block_on(frame_request_task(c.frame, rt, ok, sink));
  // Not numbers, nor JSON: still no request.
  for (const char* junk :
       {R"({"id":01,"method":"ping"})", R"({"id":1e,"method":"ping"})", R"({"id":[1e999,01],"method":"ping"})",
        R"({"id":{"a":1e999,"a":2},"method":"ping"})", R"({"id":[1e999,],"method":"ping"})",
        R"({"id":[1e999,01],"method":"ping","x":1e999})", R"({"id":01,"method":"ping","x":1e999})"}) {
    rt.block_on(frame_request_task(junk, rt, ok, sink));
  }
  // Refused and no request, or no id that reads: never answered.
  const std::string unanswered[] = {
      R"({"id":"s","params":{"n":[)" + ones + "1]}}",     // no method
      R"({"id":[)" + ones + R"(1],"method":"ping"})",     // an id past the values' bound
      R"({"id":1,"method":"ping","x":1e999,"id":2})",     // two ids
      R"({"id":"\ud800","method":"ping"})",               // an id that is no text
      R"({"id":1,"method":"ping","p":{"a":1,"a":2}} x)",  // not laid out as one object
      "[" + deep + ",1e999]",
  };
  for (const std::string& frame : unanswered) rt.block_on(frame_request_task(frame, rt, ok, sink));
  rt.shutdown();
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.reply);
  EXPECT_EQ(sent, want);
}

TEST(ProtocolEnvelope, RegisterFrameNamesClientAndVersion) {
  EXPECT_EQ(register_frame(), R"({"client":"quillon-client","type":"register","version":"0.2.11"})");
}

TEST(ProtocolEnvelope, ReadsMembersByExactNameAndType) {
  Json r = parse(R"({"id":"x","method":5,"params":[1]})");
  EXPECT_TRUE(is_request(r));
  EXPECT_EQ(request_method(r), "");
  EXPECT_EQ(params_of(r), parse("[1]"));
  EXPECT_EQ(id_of(r), "x");
  EXPECT_EQ(member(params_of(r), "0"), nullptr);  // not an object: every member absent

  Json bare = parse(R"({"method":"ping"})");
  EXPECT_TRUE(params_of(bare).is_null());
  EXPECT_TRUE(id_of(bare).is_null());
  EXPECT_TRUE(is_request(parse(R"({"method":null})")));
  for (const char* not_request : {R"({"id":1})", "[]", R"("method")", "null"}) {
    EXPECT_FALSE(is_request(parse(not_request))) << not_request;
  }
  Json p = parse(R"({"page":"a","Page":"b","n":1})");
  EXPECT_EQ(*string_member(p, "page"), "a");
  EXPECT_EQ(string_member(p, "n"), nullptr);
  EXPECT_EQ(string_member(p, "PAGE"), nullptr);
}

TEST(ProtocolRequestTask, RepliesWithTheRequestIdAndDispatchOutcome) {
  Runtime rt(1, 1);
  std::vector<std::string> sent;
  auto sink = [&](std::string frame) { sent.push_back(std::move(frame)); };
  Dispatcher ok = test::client_dispatcher();
  Dispatcher throws = [](const Json&) -> boost::asio::awaitable<Result<Json>> {
    throw std::runtime_error("boom");
    co_return Json();
  };
  rt.block_on(handle_request_task(parse(R"({"id":{"k":1},"method":"ping"})"), ok, sink));
  rt.block_on(handle_request_task(parse(R"({"method":"nope"})"), ok, sink));
  rt.block_on(handle_request_task(parse(R"({"id":9,"method":"ping"})"), throws, sink));
  rt.shutdown();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], R"({"id":{"k":1},"result":{"pong":true}})");
  EXPECT_EQ(sent[1], R"({"error":{"code":-32000,"message":"未知指令: nope"},"id":null})");
  // A fault inside a method still answers its request.
  EXPECT_EQ(sent[2], R"({"error":{"code":-32000,"message":"内部错误: boom"},"id":9})");
}

TEST_F(ProtocolDispatch, OnlyExactMethodNamesAreKnown) {
  for (const char* name : {"Ping", "ping ", " ping", "PING", "workspace.List", "config_get", ""}) {
    auto r = call(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), std::string("未知指令: ") + name);
  }
  EXPECT_EQ(send(parse(R"({"id":1,"method":5})")).error(), "未知指令: ");
  EXPECT_EQ(send(parse(R"({"id":1,"method":["ping"]})")).error(), "未知指令: ");
}

TEST_F(ProtocolDispatch, WorkspaceMethodsNameThePageWithoutARootBeforeAnythingElse) {
  // Even an unknown file method would give the root text first; the page is
  // "default" unless a non-empty text names it. The pages are this test's
  // own, whatever another test registered.
  client::PageRoots none;
  auto call_in = [&](const char* name, Json params) {
    return rt_.block_on(test::dispatch_client_request(Json{{"id", 1}, {"method", name}, {"params", params}}, &none));
  };
  for (const char* name :
       {"exec.run", "dir.list", "file.read", "file.stat", "dir.mkdir", "file.write", "file.exists", "file.delete"}) {
    EXPECT_EQ(call_in(name, Json::object()).error(), "客户端未配置工作区路径（page=default）") << name;
    EXPECT_EQ(call_in(name, Json{{"page", "p"}}).error(), "客户端未配置工作区路径（page=p）") << name;
    EXPECT_EQ(call_in(name, Json{{"page", ""}}).error(), "客户端未配置工作区路径（page=default）") << name;
  }
}

TEST_F(ProtocolDispatch, PingIgnoresItsParams) {
  for (const Json& params : {Json(), Json::array({1}), Json("x"), Json::object(), parse(R"({"page":"a"})")}) {
    auto r = call("ping", params);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, parse(R"({"pong":true})"));
  }
  EXPECT_EQ(*send(parse(R"({"method":"ping"})")), parse(R"({"pong":true})"));
}

TEST_F(ProtocolDispatch, AppFocusBeforeSetupIsNotReady) {
  EXPECT_EQ(call("app.focus").error(), "客户端尚未就绪（AppHandle 未初始化）");
}

TEST(ProtocolMethods, ConfigGetAndWorkspaceListBeforeAnyRoot) {
  client::PageRoots fresh;
  EXPECT_EQ(json::dump(config_get(fresh)), R"({"client_version":"0.2.11","pages":{},"workspace_root":""})");
  EXPECT_EQ(json::dump(workspace_list(fresh)), R"({"pages":{}})");
}

TEST_F(ProtocolDispatch, ConfigGetReportsTheExactPageDefault) {
  client::set_page_root("Default", "/elsewhere");
  EXPECT_EQ((*call("config.get"))["workspace_root"], "");
  client::set_page_root("default", "/ws/default");
  auto r = *call("config.get");
  EXPECT_EQ(r["workspace_root"], "/ws/default");
  EXPECT_EQ(r["pages"]["Default"], "/elsewhere");
  EXPECT_EQ(r["client_version"], "0.2.11");
  EXPECT_EQ((*call("workspace.list"))["pages"], r["pages"]);
}

class ProtocolWorkspaceSet : public ProtocolDispatch {
 protected:
  fs::path home() const { return fs::canonical(home_.path()); }
  fs::path app_folder() const { return home() / "veltrano"; }

  Result<Json> set(Json params) { return call("workspace.set", std::move(params)); }

  // The page is nowhere: not in the registry, not in the configuration.
  void expect_unregistered(const std::string& page) {
    EXPECT_EQ(client::lookup_page_root(page), "") << page;
    auto cfg = client::client_config().lock_blocking();
    EXPECT_FALSE(cfg->page_roots.contains(page)) << page;
  }

  test::TempHome home_;
};

TEST_F(ProtocolWorkspaceSet, DefaultRootIsThePagesFolderUnderTheAppFolder) {
  auto r = set(Json{{"page", "ws-a"}});
  ASSERT_TRUE(r) << r.error();
  std::string root = (app_folder() / "ws-a").string();
  EXPECT_EQ(*r, (Json{{"ok", true}, {"page", "ws-a"}, {"root", root}}));
  EXPECT_EQ(json::dump(*r), R"({"ok":true,"page":"ws-a","root":")" + root + R"("})");
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(client::lookup_page_root("ws-a"), root);
  EXPECT_EQ(client::client_config().lock_blocking()->page_roots.at("ws-a"), root);
  // Saved: config.json carries the root for the next start.
  auto saved = Json::parse(test::read_text(client::config_path()));
  EXPECT_EQ(saved["page_roots"]["ws-a"], root);
  EXPECT_EQ((*call("workspace.list"))["pages"]["ws-a"], root);
}

TEST_F(ProtocolWorkspaceSet, SpellingsOfOneFolderGiveOneRoot) {
  std::string expected = (app_folder() / "b" / "x").string();
  for (const char* rel : {"veltrano/b/x", "veltrano\\b\\x", "veltrano/./b//x/", "veltrano/q/../b/x"}) {
    auto r = set(Json{{"page", "ws-b"}, {"rel", rel}});
    ASSERT_TRUE(r) << rel << ": " << r.error();
    EXPECT_EQ((*r)["root"], expected) << rel;
  }
}

TEST_F(ProtocolWorkspaceSet, EmptyOrNonTextRelFallsBackToTheDefault) {
  for (const Json& rel : {Json(""), Json(5), Json(nullptr), Json::array({"veltrano/x"})}) {
    auto r = set(Json{{"page", "ws-c"}, {"rel", rel}});
    ASSERT_TRUE(r) << rel.dump();
    EXPECT_EQ((*r)["root"], (app_folder() / "ws-c").string()) << rel.dump();
  }
}

// Roots outside the app folder, through workspace_set itself: without a way
// to ask they are refused; with one, the question is about the folder that
// would really be created and its refusal is the answer. Nothing is created
// either way. (The client's own question: the grant service's tests.)
TEST_F(ProtocolWorkspaceSet, RefusesRootsOutsideTheAppFolderAndCreatesNothing) {
  fs::create_directories(app_folder());
  fs::create_directories(home() / "elsewhere");
  fs::create_symlink(home() / "elsewhere", app_folder() / "link");
  // Names beside the profile folder are unique to this run: that folder is shared.
  std::string mine = home().filename().string();
  struct Case {
    std::string page;
    std::string rel;  // empty: the default for the page
    fs::path asked;   // the folder the question names
    fs::path would_create;
  } cases[] = {
      {"ws-abs", (home() / "abs").string(), home() / "abs", home() / "abs"},
      {"ws-up", "../" + mine + "-up", home().parent_path() / (mine + "-up"), home().parent_path() / (mine + "-up")},
      {"ws-doc", "Documents/w", home() / "Documents" / "w", home() / "Documents"},
      {"ws-climb", "veltrano/../../" + mine + "-climb", home().parent_path() / (mine + "-climb"),
       home().parent_path() / (mine + "-climb")},
      {"ws-link", "veltrano/link/w", home() / "elsewhere" / "w", home() / "elsewhere" / "w"},
  };
  for (const auto& c : cases) {
    Json params{{"page", c.page}};
    if (!c.rel.empty()) params["rel"] = c.rel;
    auto r = rt_.block_on(workspace_set(params));
    ASSERT_FALSE(r) << c.page << " " << c.rel;
    EXPECT_TRUE(r.error().starts_with("工作区必须位于 " + app_folder().string() + " 之内")) << r.error();

    std::vector<std::string> asked;
    OutsideRootQuestion refuse = [&asked](std::string folder) -> boost::asio::awaitable<Result<std::string>> {
      asked.push_back(std::move(folder));
      co_return fail("用户未授权");
    };
    auto refused = rt_.block_on(workspace_set(params, refuse));
    ASSERT_FALSE(refused) << c.page;
    EXPECT_EQ(refused.error(), "用户未授权");
    EXPECT_EQ(asked, std::vector<std::string>{c.asked.string()}) << c.page;
    if (!c.would_create.empty()) {
      EXPECT_FALSE(fs::exists(c.would_create)) << c.would_create;
    }
    expect_unregistered(c.page);
  }
}

// The app folder holds every page's folder: named itself, in any spelling,
// it is refused before anyone could be asked, and nothing is registered.
TEST_F(ProtocolWorkspaceSet, TheAppFolderItselfIsNoWorkspace) {
  fs::create_directories(app_folder() / "ws");
  const std::string refused = "工作区路径无效: " + app_folder().string() +
                              " 是应用目录本身（所有页面的工作区都在其中），不能作为工作区，拒绝设置";
  std::size_t asked = 0;
  OutsideRootQuestion allow = [&asked](std::string folder) -> boost::asio::awaitable<Result<std::string>> {
    ++asked;
    co_return folder;
  };
  int n = 0;
  for (const std::string& rel : {std::string("veltrano"), std::string("veltrano/."), std::string("veltrano/ws/.."),
                                 std::string("./veltrano"), app_folder().string(), app_folder().string() + "/"}) {
    const std::string page = "ws-app-" + std::to_string(++n);
    auto r = rt_.block_on(workspace_set(Json{{"page", page}, {"rel", rel}}, allow));
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error(), refused) << rel;
    expect_unregistered(page);
  }
  EXPECT_EQ(asked, 0u);
}

// A folder judged inside the app folder is made beneath it with no link
// followed: a name swapped for a link since the judgement makes nothing
// where the link leads.
TEST_F(ProtocolWorkspaceSet, AFolderInsideIsMadeBeneathTheAppFolderFollowingNoLink) {
  fs::create_directories(app_folder());
  fs::create_directories(home() / "elsewhere");
  fs::create_directory_symlink(home() / "elsewhere", app_folder() / "swapped");
  auto r = make_workspace_root("ws-made", app_folder(), app_folder() / "swapped" / "w");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建工作区目录失败: ")) << r.error();
  EXPECT_FALSE(fs::exists(home() / "elsewhere" / "w"));
  expect_unregistered("ws-made");

  auto made = make_workspace_root("ws-made", app_folder(), app_folder() / "a" / "b");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, (app_folder() / "a" / "b").string());
  EXPECT_TRUE(fs::is_directory(app_folder() / "a" / "b"));
}

// What is registered is the folder the user was asked about, never the
// text's own reading: ".." after a link is taken on the text, as the
// question was. The question makes the folder it allowed (the client's does
// so beneath what it judged); workspace.set makes nothing more by path.
TEST_F(ProtocolWorkspaceSet, AnAllowedOutsideRootIsTheFolderTheQuestionNamed) {
  fs::create_directories(app_folder());
  fs::create_directories(home() / "elsewhere");
  fs::create_symlink(home() / "elsewhere", app_folder() / "link");
  OutsideRootQuestion allow = [](std::string folder) -> boost::asio::awaitable<Result<std::string>> {
    fs::create_directories(folder);
    co_return folder;
  };
  struct Case {
    std::string rel;
    fs::path root;
    fs::path not_created;
  } cases[] = {
      {"projects/w", home() / "projects" / "w", {}},
      {"veltrano/link/w", home() / "elsewhere" / "w", {}},
      {"veltrano/link/../w2", app_folder() / "w2", home() / "w2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string page = "ws-out-" + std::to_string(++n);
    auto r = rt_.block_on(workspace_set(Json{{"page", page}, {"rel", c.rel}}, allow));
    ASSERT_TRUE(r) << c.rel << ": " << r.error();
    EXPECT_EQ(*r, (Json{{"ok", true}, {"page", page}, {"root", c.root.string()}})) << c.rel;
    EXPECT_TRUE(fs::is_directory(c.root)) << c.rel;
    if (!c.not_created.empty()) {
      EXPECT_FALSE(fs::exists(c.not_created)) << c.rel;
    }
    EXPECT_EQ(client::lookup_page_root(page), c.root.string());
    EXPECT_EQ(client::client_config().lock_blocking()->page_roots.at(page), c.root.string());
  }
}

TEST_F(ProtocolWorkspaceSet, ControlCharactersInPageOrRelAreRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string page, rel;
  } cases[] = {
      {"ws-nul", "veltrano/a\0/../../outside"s},
      {"ws-nul2", "veltrano/ws\0x"s},
      {"ws-ctl", "veltrano/a\nb"},
      {"ws\0page"s, ""},
  };
  for (const auto& c : cases) {
    Json params{{"page", c.page}};
    if (!c.rel.empty()) params["rel"] = c.rel;
    auto r = set(params);
    ASSERT_FALSE(r) << json::dump(params);
    EXPECT_EQ(r.error(), "工作区路径无效: 含控制字符（如 NUL），拒绝设置");
    expect_unregistered(c.page);
  }
  // Nothing was created on the way, not even the part before the NUL.
  EXPECT_FALSE(fs::exists(app_folder() / "ws"));
  EXPECT_FALSE(fs::exists(app_folder() / "a"));
}

TEST_F(ProtocolWorkspaceSet, NeedsATextPage) {
  for (const Json& params : {Json(), Json::array({"a"}), Json::object(), parse(R"({"page":""})"),
                             parse(R"({"page":7})"), parse(R"({"Page":"a"})")}) {
    EXPECT_EQ(set(params).error(), "workspace.set 缺少 page 参数") << params.dump();
  }
}

TEST_F(ProtocolWorkspaceSet, AFileInTheWayFailsToCreate) {
  fs::create_directories(app_folder());
  test::write_text(app_folder() / "taken", "x");
  auto r = set(Json{{"page", "ws-file"}, {"rel", "veltrano/taken"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建工作区目录失败: ")) << r.error();
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  expect_unregistered("ws-file");
}

TEST_F(ProtocolWorkspaceSet, TheSecondRootReplacesTheFirstEverywhere) {
  ASSERT_TRUE(set(Json{{"page", "ws-twice"}, {"rel", "veltrano/one"}}));
  ASSERT_TRUE(set(Json{{"page", "ws-twice"}, {"rel", "veltrano/two"}}));
  std::string two = (app_folder() / "two").string();
  EXPECT_EQ(client::lookup_page_root("ws-twice"), two);
  EXPECT_EQ(client::client_config().lock_blocking()->page_roots.at("ws-twice"), two);
  EXPECT_EQ((*call("workspace.list"))["pages"]["ws-twice"], two);
  EXPECT_EQ((*call("config.get"))["pages"]["ws-twice"], two);
  EXPECT_TRUE(fs::is_directory(app_folder() / "one"));  // earlier folders stay
}

TEST_F(ProtocolWorkspaceSet, PageNamesAreTakenExactly) {
  ASSERT_TRUE(set(Json{{"page", " ws-pad "}}));
  EXPECT_EQ(client::lookup_page_root("ws-pad"), "");
  EXPECT_EQ(client::lookup_page_root(" ws-pad "), (app_folder() / " ws-pad ").string());
}

}  // namespace
}  // namespace vt::link::protocol
