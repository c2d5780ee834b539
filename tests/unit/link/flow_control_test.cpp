// The session's flow control as a unit, without sockets: one account for
// every link's held requests, queued frames and reply room; a connection's
// reader waits at any figure and reads on once the account has room.
#include "src/link/flow_control.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vt::link {
namespace {

namespace asio = boost::asio;
using Kind = PeerAccount::Kind;

constexpr std::size_t kMiB = std::size_t{1} << 20;

SessionLimits small_limits() {
  SessionLimits l;
  l.owed_replies = 4;
  l.queued_bytes = 2 * kMiB;
  l.held_request_bytes = 10 * kMiB;
  l.reserved_reply_bytes = 100 * kMiB;
  return l;
}

struct FlowTest : ::testing::Test {
  asio::io_context ioc;
  std::shared_ptr<PeerAccount> account = std::make_shared<PeerAccount>(small_limits());

  // Runs what is ready (once out of work, the context must be restarted).
  void run() {
    ioc.restart();
    ioc.poll();
  }

  std::shared_ptr<Outbox> link() { return Outbox::create(account, account->limits().owed_replies, ioc.get_executor()); }

  // Starts a reader's wait for room; `*done` once it may read (true) or the
  // box closed (false).
  std::shared_ptr<std::optional<bool>> wait_for_room(const std::shared_ptr<Outbox>& box) {
    auto done = std::make_shared<std::optional<bool>>();
    asio::co_spawn(
        ioc, [box, done]() -> asio::awaitable<void> { *done = co_await box->wait_for_room(); }, asio::detached);
    run();
    return done;
  }

  // Starts a reservation of `mib` MiB for `owed`; its name goes into `order`
  // once it holds the room.
  void reserve(const std::shared_ptr<Outbox>& box, std::shared_ptr<Owed> owed, std::size_t mib, std::string name,
               std::vector<std::string>& order) {
    asio::co_spawn(
        ioc,
        [box, owed, mib, name, &order]() -> asio::awaitable<void> {
          co_await box->reserve(owed, mib * kMiB);
          order.push_back(name);
        },
        asio::detached);
    run();
  }
};

// Requests of a link that has dropped keep their bytes charged until their
// work ends: the next link starts at what is still held, not at zero.
TEST_F(FlowTest, HeldRequestsCountAcrossLinksUntilTheirWorkEnds) {
  auto first = link();
  auto a = first->owe(6 * kMiB);
  auto b = first->owe(6 * kMiB);
  EXPECT_TRUE(first->full());
  EXPECT_TRUE(first->requests_full());
  first->close();  // the link drops; its runs go on

  auto second = link();
  EXPECT_TRUE(second->full()) << "the dropped link's requests still hold 12 MiB";
  auto reading = wait_for_room(second);
  EXPECT_FALSE(reading->has_value());
  EXPECT_TRUE(second->reader_waiting());

  a.reset();  // one run ends: 6 MiB held, below the figure
  run();
  ASSERT_TRUE(reading->has_value());
  EXPECT_TRUE(**reading);
  EXPECT_EQ(account->held(Kind::Requests), 6 * kMiB);
  b.reset();
  EXPECT_EQ(account->held(Kind::Requests), 0u);
}

// What a request holds is what it reports once read; a reply frame's bytes
// stay charged until the writer has put it on the wire.
TEST_F(FlowTest, RequestsAreChargedAsReadAndQueuedFramesUntilWritten) {
  auto box = link();
  auto owed = box->owe(reading_cost(kMiB));  // before it is parsed: the most it could cost
  EXPECT_EQ(account->held(Kind::Requests), reading_cost(kMiB));
  owed->hold(3 * kMiB);  // as read
  EXPECT_EQ(account->held(Kind::Requests), 3 * kMiB);

  box->push(OutFrame{OutFrame::Kind::Text, std::string(3 * kMiB, 'r'), owed, {}});
  owed.reset();
  EXPECT_EQ(account->held(Kind::Requests), 0u) << "the request is gone once its reply is made";
  EXPECT_EQ(account->held(Kind::Queued), 3 * kMiB);
  EXPECT_TRUE(box->full()) << "past the queued figure";
  auto reading = wait_for_room(box);
  EXPECT_FALSE(reading->has_value());

  std::vector<OutFrame> taken;
  box->take_all(taken);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(account->held(Kind::Queued), 3 * kMiB) << "taken is not written";
  box->written(taken[0]);
  run();
  EXPECT_EQ(account->held(Kind::Queued), 0u);
  ASSERT_TRUE(reading->has_value());
  EXPECT_TRUE(**reading);
  EXPECT_EQ(box->owed(), 0u);
}

TEST_F(FlowTest, AReaderWaitsAtTheRepliesALinkOwesAndAClosedLinkEndsTheWait) {
  auto box = link();
  std::vector<std::shared_ptr<Owed>> owed;
  for (int i = 0; i < 4; ++i) owed.push_back(box->owe(1));
  auto reading = wait_for_room(box);
  EXPECT_FALSE(reading->has_value());
  owed.pop_back();
  run();
  ASSERT_TRUE(reading->has_value());
  EXPECT_TRUE(**reading);

  owed.push_back(box->owe(1));
  auto again = wait_for_room(box);
  box->close();
  run();
  ASSERT_TRUE(again->has_value());
  EXPECT_FALSE(**again);
}

// Reply room is process-wide and taken in turn, whichever link asks; one
// larger than the whole figure goes once nothing else is held.
TEST_F(FlowTest, ReplyRoomIsTakenInTurnAcrossLinks) {
  auto one = link();
  auto two = link();
  std::vector<std::string> order;
  auto a = one->owe(1), b = two->owe(1), c = one->owe(1), d = two->owe(1);
  reserve(one, a, 60, "a", order);
  reserve(two, b, 60, "b", order);  // would pass 100 MiB beside a
  reserve(one, c, 10, "c", order);  // fits, but b asked first
  EXPECT_EQ(order, (std::vector<std::string>{"a"}));
  EXPECT_EQ(account->held(Kind::Replies), 60 * kMiB);

  a.reset();
  run();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  reserve(two, d, 300, "huge", order);
  EXPECT_EQ(order.size(), 3u);
  b.reset();
  c.reset();
  run();
  EXPECT_EQ(order.back(), "huge");
  EXPECT_EQ(account->held(Kind::Replies), 300 * kMiB);
  d.reset();
  EXPECT_EQ(account->held(Kind::Replies), 0u);
}

// Calls by one request add up; when every holder waits for more, none would
// let go first, so the one holding most goes through.
TEST_F(FlowTest, HoldersAskingAgainNeverDeadlock) {
  auto box = link();
  std::vector<std::string> order;
  auto a = box->owe(1), b = box->owe(1);
  reserve(box, a, 40, "a", order);
  reserve(box, b, 50, "b", order);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  reserve(box, a, 30, "a+", order);  // 120 of 100: waits for b
  EXPECT_EQ(order.size(), 2u);
  reserve(box, b, 30, "b+", order);  // now both wait: b holds most
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "b+"}));
  EXPECT_EQ(b->room()->reserved(), 80 * kMiB);
  b.reset();
  run();
  EXPECT_EQ(order.back(), "a+");
  EXPECT_EQ(account->held(Kind::Replies), 70 * kMiB);
}

// A link that closes drops its waiting reads: they go on without room (their
// replies are dropped) and the next in turn on another link is let in.
TEST_F(FlowTest, AClosedLinkLetsItsWaitingReadsGo) {
  auto one = link();
  auto two = link();
  std::vector<std::string> order;
  auto a = two->owe(1), b = one->owe(1), c = two->owe(1);
  reserve(two, a, 90, "a", order);
  reserve(one, b, 50, "b", order);
  reserve(two, c, 5, "c", order);
  EXPECT_EQ(order, (std::vector<std::string>{"a"}));
  one->close();
  run();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(account->held(Kind::Replies), 95 * kMiB);
}

}  // namespace
}  // namespace vt::link
