// Streamed bodies against the fake control plane: the head, the pieces, a
// reader that falls behind or goes away, and failures before the headers.
#include "src/net/http_stream.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "tests/support/endless_peer.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/process_runner.hpp"

namespace vt::net {
namespace {

using namespace std::chrono_literals;
using test::FakeControlPlane;
using test::HttpReply;

HttpRequest stream_request(std::string url, std::chrono::milliseconds timeout = 10000ms) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeout = timeout;
  return r;
}

StreamedResult open(HttpStreamer& s, HttpRequest r) { return Runtime::global().block_on(s.open(std::move(r))); }

Result<std::string> rest(HttpBody& body) {
  std::string all;
  for (;;) {
    auto chunk = Runtime::global().block_on(body.next());
    if (!chunk) return chunk;
    if (chunk->empty()) return all;
    all += *chunk;
  }
}

std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return s;
}

TEST(HttpStream, HeadThenEveryByteEvenWhenTheReaderFallsBehind) {
  FakeControlPlane fake;
  const std::string big = patterned(std::size_t{32} << 20);
  fake.on_http("/big", HttpReply(201, big, {{"X-Answer", "42"}}));
  fake.on_http("/empty", HttpReply(204));
  HttpStreamer streamer;

  // The time limit covers the whole transfer, and 32 MiB through a paused
  // reader on a loaded sanitizer build takes seconds: this test is about the
  // buffer, so its limit is far away.
  auto r = open(streamer, stream_request(fake.http_base() + "/big", 120000ms));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->head.status, 201);
  EXPECT_EQ(r->head.header("x-answer"), "42");
  EXPECT_EQ(r->length, big.size());
  // Nobody reads: the transfer fills its buffer and waits there.
  ASSERT_TRUE(test::eventually([&] { return r->body->held_peak() >= kStreamBufferBytes; }, 10s));
  auto got = rest(*r->body);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == big) << "got " << got->size() << " of " << big.size() << " bytes";
  EXPECT_LT(r->body->held_peak(), kStreamBufferBytes + (std::size_t{1} << 20));

  auto e = open(streamer, stream_request(fake.http_base() + "/empty"));
  ASSERT_TRUE(e) << e.error().text;
  EXPECT_EQ(e->head.status, 204);
  EXPECT_FALSE(e->length);
  EXPECT_EQ(rest(*e->body), std::string());
}

TEST(HttpStream, AReaderThatGoesAwayEndsTheUpstreamTransfer) {
  FakeControlPlane fake;
  fake.on_http("/big", HttpReply(200, patterned(std::size_t{32} << 20)));
  HttpStreamer streamer;
  auto r = open(streamer, stream_request(fake.http_base() + "/big"));
  ASSERT_TRUE(r) << r.error().text;
  auto first = Runtime::global().block_on(r->body->next());
  ASSERT_TRUE(first && !first->empty());
  EXPECT_EQ(streamer.transfers(), 1u);
  r->body.reset();
  EXPECT_TRUE(fake.wait_http_replies_cut(1));
  EXPECT_TRUE(test::eventually([&] { return streamer.transfers() == 0; }, 10s));
}

TEST(HttpStream, FailuresBeforeTheHeadersAreErrorsAndAStallCutsTheBody) {
  FakeControlPlane fake;
  fake.on_http("/late", HttpReply(200, "late", {}, 3000ms));
  HttpReply stalled(200, std::string(5000, 'x'));
  stalled.stall_after = 100;
  fake.on_http("/stalled", stalled);
  HttpStreamer streamer;

  struct Case {
    std::string url;
    HttpErrorKind kind;
  } cases[] = {
      {"ftp://127.0.0.1/x", HttpErrorKind::InvalidRequest},
      {"http://user:pw@127.0.0.1/x", HttpErrorKind::InvalidRequest},
      {"http://127.0.0.1:" + std::to_string([] {
         FakeControlPlane gone;
         return gone.port();
       }()) +
           "/x",
       HttpErrorKind::Connect},
      {fake.http_base() + "/late", HttpErrorKind::Timeout},
  };
  for (const auto& c : cases) {
    auto r = open(streamer, stream_request(c.url, 300ms));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url << ": " << r.error().text;
  }

  auto s = open(streamer, stream_request(fake.http_base() + "/stalled", 300ms));
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->length, 5000u);
  std::string seen;
  Result<std::string> chunk;
  while ((chunk = Runtime::global().block_on(s->body->next())) && !chunk->empty()) seen += *chunk;
  EXPECT_FALSE(chunk);
  EXPECT_EQ(seen, std::string(100, 'x'));
  EXPECT_TRUE(fake.wait_http_replies_cut(1));
  EXPECT_TRUE(test::eventually([&] { return streamer.transfers() == 0; }, 10s));
}

// A reader that keeps up with a peer that never stops still meets the time
// limit (the bound asserted is loose: the point is that it ends).
TEST(HttpStream, ItsTimeLimitHoldsWhileThePeerKeepsSending) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n";
  struct Case {
    const char* name;
    test::EndlessPeer::Script script;
  } cases[] = {
      {"a fast endless body", {head, std::string(std::size_t{1} << 20, 'x'), 0ms}},
      {"a body that trickles", {head, "x", 2ms}},
  };
  HttpStreamer streamer;
  for (const auto& c : cases) {
    test::EndlessPeer peer(c.script, 20s);
    const auto start = std::chrono::steady_clock::now();
    auto r = open(streamer, stream_request(peer.url(), 300ms));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    std::uint64_t seen = 0;
    Result<std::string> chunk;
    while ((chunk = Runtime::global().block_on(r->body->next())) && !chunk->empty()) seen += chunk->size();
    ASSERT_FALSE(chunk) << c.name << " after " << seen << " bytes";
    EXPECT_GT(seen, 0u) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << c.name;
    EXPECT_TRUE(test::eventually([&] { return peer.client_left(); }, 10s)) << c.name;
  }
  EXPECT_TRUE(test::eventually([&] { return streamer.transfers() == 0; }, 10s));
}

}  // namespace
}  // namespace vt::net
