// The grant store and the path checks: verdict words, labels, session
// grants and their revocation, the denial memory on an injected clock, and
// the in-workspace check on real folders and links.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "grant_test_support.hpp"
#include "runtime/clock.hpp"
#include "tests/support/log_capture.hpp"
#include "zph_local_host/grants.hpp"

namespace vt::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(GrantModel, VerdictWords) {
  const std::pair<std::string, Result<GrantVerdict>> cases[] = {
      {"  Allow-Once ", GrantVerdict::AllowOnce},
      {"once", GrantVerdict::AllowOnce},
      {"\tSESSION\n", GrantVerdict::AllowSession},
      {"allow-session", GrantVerdict::AllowSession},
      {"Reject", GrantVerdict::Deny},
      {"cancel", GrantVerdict::Deny},
      {"ALL-DENY", GrantVerdict::DenyAll},
      {"denyall", GrantVerdict::DenyAll},
      {"", fail("非法裁决: ")},
      {" Maybe ", fail("非法裁决: maybe")},
      {"allow once", fail("非法裁决: allow once")},
      {"ÖNCE", fail("非法裁决: Önce")},  // only ASCII letters are folded
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_verdict(text), want);
  }
}

TEST(GrantModel, LabelsAndViewOrder) {
  const std::pair<std::uint8_t, std::string> labels[] = {
      {0, "（无）"},  {3, "读取 / 列出、写入"}, {15, "读取 / 列出、写入、删除、在该目录执行命令"},
      {16, "（无）"}, {0x14, "删除"},
  };
  for (const auto& [mask, want] : labels) EXPECT_EQ(ops_label(mask), want) << int(mask);
  EXPECT_EQ(op_bit(GrantOp::Read), op_bit(GrantOp::List));

  PendingGrantView v{"g1-0", "/a/b.txt", "/a", GrantOp::Write, GrantKind::Rewrite, true, false, "s", "n"};
  EXPECT_EQ(pending_view_json(v).dump(),
            R"({"id":"g1-0","path":"/a/b.txt","root":"/a","op":"write","kind":"rewrite","exists":true,)"
            R"("is_dir":false,"summary":"s","session_note":"n"})");
}

class GrantStoreOps : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = top_ + "/ws";
    out_ = top_ + "/outside";
    fs::create_directories(ws_ + "/sub");
    fs::create_directories(out_);
    fs::create_directories(top_ + "/ws2");
    std::ofstream(out_ + "/real.txt") << "x";
    fs::create_symlink(out_ + "/missing.txt", ws_ + "/dangling");
    fs::create_symlink(ws_ + "/loop", ws_ + "/loop");
  }
  ManualClock clock_;
  GrantStore store_{clock_};
  test::TempTree tree_{"vt-grant-store"};
  const std::string top_ = tree_.path();
  std::string ws_, out_;
};

TEST_F(GrantStoreOps, WideningKeepsThePlaceAndTakesTheLaterTime) {
  store_.merge_session_grant(out_, GrantOp::Read);
  store_.merge_session_grant(ws_, GrantOp::Exec);
  auto first = store_.list_session_grants()[0]["created"].get<std::uint64_t>();
  clock_.advance(5s);
  store_.merge_session_grant(out_ + "/", GrantOp::Write);  // same folder, other spelling

  json list = store_.grant_list(json::object())["grants"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["path"], out_);
  EXPECT_EQ(list[0]["ops"], 3);
  EXPECT_EQ(list[0]["ops_label"], "读取 / 列出、写入");
  EXPECT_EQ(list[0]["created"].get<std::uint64_t>(), first + 5);
  EXPECT_EQ(list[1]["path"], ws_);

  // The op test and containment hold on the same grant.
  EXPECT_TRUE(store_.session_grant_covers(out_ + "/a/b", op_bit(GrantOp::List)));
  EXPECT_FALSE(store_.session_grant_covers(out_ + "/a/b", op_bit(GrantOp::Delete)));
  EXPECT_FALSE(store_.session_grant_covers(ws_ + "/x", op_bit(GrantOp::Read)));
  EXPECT_TRUE(store_.session_grant_covers(ws_ + "/x", 0));
  EXPECT_FALSE(store_.session_grant_covers(top_ + "/ws2/x", 0));
}

TEST_F(GrantStoreOps, ClearCountsAndLeavesDenyAllSet) {
  auto& logs = vt::test::LogCapture::get();
  logs.clear();
  for (const auto& p : {out_, ws_, top_}) store_.merge_session_grant(p, GrantOp::Read);
  store_.set_deny_all();
  EXPECT_EQ(store_.grant_clear(json::object()), json({{"cleared", 3}}));
  EXPECT_EQ(store_.grant_clear(json::object()), json({{"cleared", 0}}));
  EXPECT_EQ(logs.count("[grant] 已清空全部会话授权"), 1u);
  EXPECT_TRUE(store_.deny_all());
  EXPECT_EQ(store_.grant_list(json::object()), json({{"grants", json::array()}}));
}

TEST_F(GrantStoreOps, RevokeMatchesTheCanonicalOrTheLexicalForm) {
  fs::create_directories(top_ + "/gone");
  fs::create_directory_symlink(out_, top_ + "/to_out");
  store_.merge_session_grant(out_, GrantOp::Read);
  store_.merge_session_grant(top_ + "/gone", GrantOp::Read);
  store_.merge_session_grant(ws_, GrantOp::Read);
  fs::remove(top_ + "/gone");

  struct Case {
    json params;
    int removed;
  };
  const Case cases[] = {
      {json::object(), 0},
      {{{"path", "   "}}, 0},
      {{{"path", 7}}, 0},
      {{{"path", top_ + "/ws2"}}, 0},                 // a sibling with a longer name
      {{{"path", " " + top_ + "/to_out/ "}}, 1},      // through a link, blanks around it
      {{{"path", top_ + "/x/../gone"}}, 1},           // gone: only its lexical form matches
      {{{"path", "\\" + ws_.substr(1) + "\\."}}, 1},  // incoming "\" separators
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(store_.grant_revoke(c.params), json({{"removed", c.removed}}));
  }
  EXPECT_TRUE(store_.grant_list(json::object())["grants"].empty());
}

TEST_F(GrantStoreOps, DenialMemoryAgesOnTheInjectedClock) {
  store_.record_denial(out_ + "/a.txt", GrantOp::Read, false);
  EXPECT_TRUE(store_.denial_records().empty());

  store_.record_denial(out_ + "/a.txt", GrantOp::Read, true);
  clock_.advance(10s);
  store_.record_denial(out_ + "/b.txt", GrantOp::Read, true);  // same folder, same bit: replaces
  store_.record_denial(out_ + "/b.txt", GrantOp::Write, true);
  auto records = store_.denial_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].root, out_);
  EXPECT_EQ(records[0].ops, 1);
  EXPECT_EQ(records[0].time, store_.unix_secs());

  EXPECT_TRUE(store_.recently_denied(out_, op_bit(GrantOp::List)));  // read and list share a bit
  EXPECT_FALSE(store_.recently_denied(out_, op_bit(GrantOp::Delete)));
  clock_.advance(299s);
  EXPECT_TRUE(store_.recently_denied(out_, op_bit(GrantOp::Read)));
  clock_.advance(1s);
  EXPECT_FALSE(store_.recently_denied(out_, op_bit(GrantOp::Read)));
  EXPECT_TRUE(store_.denial_records().empty());  // pruned by the look-up
}

TEST_F(GrantStoreOps, IdsAndExpiredAnswers) {
  // The clock stands still: the ids of one millisecond differ by their counter.
  std::string ms = std::to_string(store_.unix_millis());
  EXPECT_EQ(store_.next_grant_id(), "g" + ms + "-0");
  EXPECT_EQ(store_.next_grant_id(), "g" + ms + "-1");
  EXPECT_FALSE(store_.peek_pending_grant().has_value());
  EXPECT_EQ(store_.answer_grant("g" + ms + "-0", GrantVerdict::AllowOnce),
            Status(fail("授权请求已过期（id 不匹配或已被处理）")));
}

TEST_F(GrantStoreOps, ResolveGrantPathJudgesCanonicalTargets) {
  fs::create_directories(top_ + "/extra");
  store_.merge_session_grant(top_ + "/granted", GrantOp::Write);
  fs::create_directories(top_ + "/granted");
  const std::vector<std::string> extra = {top_ + "/extra", top_ + "/vanished"};
  struct Case {
    std::string root, target;
    std::uint8_t bit;
    Result<std::string> want;
  };
  const Case cases[] = {
      {ws_, ws_, 1, ws_},
      {ws_, "", 1, ws_},
      {ws_, "sub/new/file.txt", 2, ws_ + "/sub/new/file.txt"},
      {ws_, "sub\\win\\f.txt", 2, ws_ + "/sub/win/f.txt"},
      {ws_, "C:\\x.txt", 2, ws_ + "/C:/x.txt"},  // a drive text is a relative name here
      {ws_, "../../../x", 1, fail("路径超出工作区范围: ../../../x")},
      {ws_, top_ + "/ws2/f.txt", 1, fail("路径超出工作区范围: " + top_ + "/ws2/f.txt")},
      {ws_, "dangling", 2, fail("路径超出工作区范围: dangling")},  // judged on where it points
      {ws_, "loop", 1, fail("路径不存在或无法访问: loop")},
      {ws_, top_ + "/granted/a.txt", 2, top_ + "/granted/a.txt"},
      {ws_, top_ + "/granted/a.txt", 1, fail("路径超出工作区范围: " + top_ + "/granted/a.txt")},
      {ws_, top_ + "/extra/e.txt", 4, top_ + "/extra/e.txt"},
      {top_ + "/no-ws", "a.txt", 1, fail("工作区路径无效: " + top_ + "/no-ws")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " | " + c.target);
    auto got = resolve_grant_path(store_, c.root, c.target, extra, c.bit);
    EXPECT_EQ(got ? Result<std::string>(got->target) : Result<std::string>(fail(got.error())), c.want);
  }
  auto control = normalize_target_path("/a\x01");
  ASSERT_FALSE(control.has_value());
  EXPECT_EQ(control.error(), "路径无法访问: /a\\u0001");
}

// The verdict names what the target was let through on, the first of the
// covers in the flow's order, and the folder the act works beneath. Beneath
// a held root a name is judged on its text: nothing is looked up, and a
// link there is the act's to meet (it is confined to the root); judged on
// the canonical form beneath it, the same name goes where its links lead.
TEST_F(GrantStoreOps, ResolveGrantPathNamesTheBasisItLetTheTargetThroughOn) {
  fs::create_directories(top_ + "/granted/inner");
  fs::create_directories(top_ + "/extra");
  store_.merge_session_grant(top_ + "/granted", GrantOp::Write);
  store_.merge_session_grant(top_ + "/granted/inner", GrantOp::Write);
  fs::create_symlink(out_, ws_ + "/out-link");
  fs::create_symlink(top_ + "/granted", ws_ + "/granted-link");
  const std::vector<std::string> extra = {top_ + "/granted", top_ + "/extra"};
  struct Case {
    std::string target;
    RootForm form;
    GrantPass want;
  };
  const Case cases[] = {
      {"sub/a.txt", RootForm::Resolve, {ws_ + "/sub/a.txt", ws_, GrantBasis::Root}},
      {"./sub/../b.txt", RootForm::Held, {ws_ + "/b.txt", ws_, GrantBasis::Root, true}},
      {"out-link/real.txt", RootForm::Held, {ws_ + "/out-link/real.txt", ws_, GrantBasis::Root, true}},
      {"out-link/real.txt", RootForm::Resolve, {}},  // judged where it leads: outside
      {"out-link/real.txt", RootForm::HeldCanonical, {}},
      {"./sub/../b.txt", RootForm::HeldCanonical, {ws_ + "/b.txt", ws_, GrantBasis::Root}},
      {"granted-link/f", RootForm::Held, {ws_ + "/granted-link/f", ws_, GrantBasis::Root, true}},
      {"granted-link/f", RootForm::HeldCanonical, {top_ + "/granted/f", top_ + "/granted", GrantBasis::SessionGrant}},
      {top_ + "/granted/inner/f",
       RootForm::Held,
       {top_ + "/granted/inner/f", top_ + "/granted/inner", GrantBasis::SessionGrant}},
      {top_ + "/granted/f", RootForm::Held, {top_ + "/granted/f", top_ + "/granted", GrantBasis::SessionGrant}},
      {top_ + "/extra/e", RootForm::Held, {top_ + "/extra/e", top_ + "/extra", GrantBasis::ExtraRoot}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = resolve_grant_path(store_, ws_, c.target, extra, 2, c.form);
    if (c.want.target.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->target, c.want.target);
    EXPECT_EQ(got->folder, c.want.folder);
    EXPECT_EQ(got->basis, c.want.basis);
    EXPECT_EQ(got->on_text, c.want.on_text);
  }
}

}  // namespace
}  // namespace vt::host
