// The engine host: output relays, the slot (stdin lines, status, stop, an
// engine that ends by itself) and the start with the stand-in engine.
#include "zph_local_host/engine_host.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grant_test_support.hpp"
#include "platform/process.hpp"
#include "runtime/error.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/stand_in_engine.hpp"
#include "tests/support/stand_in_sidecar.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::host {
namespace {

namespace fs = std::filesystem;
namespace support = ::vt::test;
using nlohmann::json;
using Ms = std::chrono::milliseconds;

constexpr Ms kWait{10000};

// Records what the host hands the application.
class Recorder final : public HostCallbacks {
 public:
  struct Event {
    std::string name;
    json payload;
  };

  void log(const std::string& stream, const std::string& line) const override {
    std::lock_guard lk(mu_);
    logs_.emplace_back(stream, line);
  }
  void emit(const std::string& event, json payload, EventTaken taken) const override {
    {
      std::lock_guard lk(mu_);
      events_.push_back({event, std::move(payload)});
      if (holding_) {
        untaken_.push_back(std::move(taken));
        return;
      }
    }
    if (taken) taken();
  }
  // From now on the pages take nothing until take_all.
  void hold_events() {
    std::lock_guard lk(mu_);
    holding_ = true;
  }
  // The pages take what they were handed; how many that was.
  std::size_t take_all() const {
    std::vector<EventTaken> now;
    {
      std::lock_guard lk(mu_);
      now.swap(untaken_);
    }
    for (auto& t : now) {
      if (t) t();
    }
    return now.size();
  }
  void attach_to_job(const platform::Child& engine) const override {
    std::lock_guard lk(mu_);
    attached_.push_back(engine.pid());
  }
  void ask_approval(ApprovalItem, ApprovalDecision) const override {}

  std::vector<std::pair<std::string, std::string>> logs() const {
    std::lock_guard lk(mu_);
    return logs_;
  }
  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<int> attached() const {
    std::lock_guard lk(mu_);
    return attached_;
  }
  // The string payloads of one event, in order.
  std::vector<std::string> lines(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name == name && e.payload.is_string()) out.push_back(e.payload.get<std::string>());
    }
    return out;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.name == name ? 1 : 0;
    return n;
  }
  // The first line of `name` that `match` accepts, waiting for it.
  std::optional<std::string> wait_line(std::string_view name, const std::function<bool(const std::string&)>& match) {
    std::optional<std::string> found;
    support::eventually(
        [&] {
          for (const auto& l : lines(name)) {
            if (match(l)) {
              found = l;
              return true;
            }
          }
          return false;
        },
        kWait);
    return found;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, std::string>> logs_;
  mutable std::vector<Event> events_;
  mutable std::vector<int> attached_;
  bool holding_ = false;
  mutable std::vector<EventTaken> untaken_;
};

// A pipe whose write end has been fed `bytes` and closed.
platform::UniqueFd fed_pipe(const std::string& bytes) {
  ::signal(SIGPIPE, SIG_IGN);  // a relay that ends early closes the pipe on the writer
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::UniqueFd r(fds[0]), w(fds[1]);
  // Written from a thread: the input may be larger than the pipe holds.
  std::thread writer([w = std::move(w), bytes]() mutable {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::write(w.get(), rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  writer.detach();
  return r;
}

TEST(EngineRelay, LinesSplitAtLineFeedOnlyAndBlankOrInvalidLinesAreNotRelayed) {
  const std::string long_line(20000, 'x');
  struct Case {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"a\r\n\r\n  \nb", {"a", "b"}},
      {"  x  \n \t \n", {"  x  "}},
      {"c\rd\r\r\n", {"c\rd\r"}},             // one CR before the LF goes, no more
      {"e\r", {"e\r"}},                       // a last line without LF keeps its CR
      {"\xe3\x80\x80\n\xc2\xa0\n", {}},       // Unicode blanks only
      {long_line + "\ny", {long_line, "y"}},  // longer than the reader's buffer
      {"ok\n\xff\xfe\nlater\n", {"ok"}},      // not UTF-8: the relay ends there
      {"", {}},
  };
  for (EngineStream stream : {EngineStream::Out, EngineStream::Err}) {
    const std::string tag = stream == EngineStream::Out ? "out" : "err";
    const std::string event(stream == EngineStream::Out ? kEngineOutEvent : kEngineErrEvent);
    for (const auto& c : cases) {
      auto rec = std::make_shared<Recorder>();
      relay_engine_output(stream, fed_pipe(c.input), rec, nullptr);
      EXPECT_EQ(rec->lines(event), c.want) << tag << " " << testing::PrintToString(c.input.substr(0, 40));
      std::vector<std::pair<std::string, std::string>> want_logs;
      for (const auto& l : c.want) want_logs.emplace_back(tag, l);
      EXPECT_EQ(rec->logs(), want_logs);
      EXPECT_EQ(rec->events().size(), c.want.size()) << "nothing but the stream's own event";
    }
  }
}

// A line without end arrives as bounded pieces, none cut inside a
// character, that together are the line.
TEST(EngineRelay, AnOverLongLineArrivesAsBoundedPiecesAndNothingIsLost) {
  constexpr std::size_t kMax = 4u << 20;
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"three pieces and a bit", std::string(3 * kMax + 5, 'x')},
      {"a character across the bound", std::string(kMax - 1, 'a') + "\xc3\xa9" + std::string(10, 'b')},
      {"a wide character across the bound", std::string(kMax - 2, 'a') + "\xf0\x9f\x98\x80" + "b"},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    relay_engine_output(EngineStream::Out, fed_pipe(c.line + "\nafter\n"), rec, nullptr);
    auto got = rec->lines(kEngineOutEvent);
    ASSERT_GE(got.size(), 3u) << c.name;
    EXPECT_EQ(got.back(), "after") << c.name;
    got.pop_back();
    std::string joined;
    for (const auto& piece : got) {
      EXPECT_LE(piece.size(), kMax) << c.name;
      joined += piece;
    }
    EXPECT_TRUE(joined == c.line) << c.name << ": " << joined.size() << " of " << c.line.size() << " bytes";
    EXPECT_EQ(rec->logs().size(), got.size() + 1) << c.name << ": each piece its own log record";
  }
}

// An engine that writes faster than the pages take: after a few pieces the
// relay reads nothing more and the engine blocks on its full pipe; as the
// pages take them the rest arrives, nothing of it dropped.
TEST(EngineRelay, WhileThePagesTakeNothingTheRelayStopsReadingAndTheEngineBlocks) {
  constexpr std::size_t kPiece = 4u << 20;
  constexpr std::size_t kTotal = (kMaxUntakenEnginePieces + 4) * kPiece;
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::UniqueFd r(fds[0]), w(fds[1]);
  platform::UniqueFd watch(::fcntl(r.get(), F_DUPFD_CLOEXEC, 0));  // to see how full the pipe is
  const int capacity = ::fcntl(w.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);

  std::atomic<bool> written{false};
  std::thread engine([w = std::move(w), &written]() mutable {
    const std::string chunk(1 << 16, 'x');
    for (std::size_t sent = 0; sent < kTotal;) {
      ssize_t n = ::write(w.get(), chunk.data(), std::min(chunk.size(), kTotal - sent));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    written = true;
  });
  auto rec = std::make_shared<Recorder>();
  rec->hold_events();
  std::atomic<bool> relayed{false};
  std::atomic<pid_t> relay_tid{0};
  std::thread relay([&, r = std::move(r)]() mutable {
    relay_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    relay_engine_output(EngineStream::Out, std::move(r), rec, nullptr);
    relayed = true;
  });

  // Held: the relay sleeps on a lock (the only one it would take, the
  // recorder's, is not contended here), not in a read, and the pipe stays full.
  auto relay_waits = [&] {
    const pid_t tid = relay_tid.load();
    if (tid == 0) return false;
    const std::string state = support::read_text(fs::path("/proc/self/task") / std::to_string(tid) / "syscall");
    return state.rfind(std::to_string(SYS_futex) + " ", 0) == 0;
  };
  auto pipe_full = [&] {
    int queued = 0;
    return ::ioctl(watch.get(), FIONREAD, &queued) == 0 && queued >= capacity;
  };
  EXPECT_TRUE(support::eventually([&] { return written.load() || (pipe_full() && relay_waits()); }, kWait));
  EXPECT_FALSE(written.load()) << "the engine was never held up";
  EXPECT_EQ(rec->count(kEngineOutEvent), kMaxUntakenEnginePieces);

  EXPECT_TRUE(support::eventually(
      [&] {
        (void)rec->take_all();
        return relayed.load();
      },
      kWait));
  engine.join();
  relay.join();
  std::size_t bytes = 0;
  for (const auto& piece : rec->lines(kEngineOutEvent)) {
    EXPECT_EQ(piece.find_first_not_of('x'), std::string::npos);
    bytes += piece.size();
  }
  EXPECT_EQ(bytes, kTotal) << "nothing dropped";
  EXPECT_EQ(rec->logs().size(), rec->lines(kEngineOutEvent).size());
}

TEST(EngineRelay, LoggedLinesMaskTheSecretsWhileEventsCarryTheLineUnchanged) {
  auto mask = std::make_shared<const LineMask>(std::vector<std::string>{"", "sk-1", "sk-1234", "tok"});
  auto rec = std::make_shared<Recorder>();
  const std::string line = R"({"key":"sk-1234","short":"sk-1","t":"tok tok"})";
  relay_engine_output(EngineStream::Out, fed_pipe(line + "\n"), rec, mask);
  ASSERT_EQ(rec->logs().size(), 1u);
  EXPECT_EQ(rec->logs()[0].second, R"({"key":"***","short":"***","t":"*** ***"})");
  EXPECT_EQ(rec->lines(kEngineOutEvent), std::vector<std::string>{line});
}

// ----- The slot, with plain programs as engines --------------------------

struct Spawned {
  EngineProcess engine;
  platform::UniqueFd out;
  platform::ProcessHandle process;
  int pid = 0;
};

Spawned spawn_engine(std::vector<std::string> argv, const fs::path& workspace) {
  platform::SpawnSpec launch;
  launch.program = argv.front();
  launch.args.assign(argv.begin() + 1, argv.end());
  launch.env = {{"PATH", "/usr/bin:/bin"}};
  launch.stdin_mode = platform::Stdio::Pipe;
  launch.stdout_mode = platform::Stdio::Pipe;
  auto child = platform::spawn(launch);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().describe());
  Spawned s;
  s.pid = child->pid();
  s.out = child->take_stdout();
  s.process = child->handle();
  s.engine.stdin_pipe = child->take_stdin();
  int flags = ::fcntl(s.engine.stdin_pipe.get(), F_GETFL);
  ::fcntl(s.engine.stdin_pipe.get(), F_SETFL, flags | O_NONBLOCK);
  s.engine.child = std::move(*child);
  s.engine.workspace = workspace;
  return s;
}

// Exactly `n` bytes from `fd`, or what came before the end or the limit.
std::string read_bytes(int fd, std::size_t n) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (out.size() < n && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

EngineTimings quick_timings() {
  EngineTimings t;
  t.stop_grace = Ms{20};
  t.stdin_write_limit = Ms{300};
  t.exit_event_delay = Ms{10};
  return t;
}

TEST(EngineSlot, LinesReachTheEngineWithoutTrailingBlanksAndOneLineFeed) {
  EngineSlot slot(quick_timings());
  auto s = spawn_engine({"/bin/cat"}, "/w/s");
  const int pid = s.pid;
  const auto gen = slot.install(std::move(s.engine));

  struct Case {
    std::string line, written;
  } cases[] = {
      {"hello \r\n", "hello\n"},
      {"", "\n"},
      {" \t\r\n", "\n"},
      {"  a\tb \xe3\x80\x80", "  a\tb\n"},  // leading blanks stay; U+3000 is trailing white space
      {"x\ny\n\n", "x\ny\n"},               // inner line feeds stay
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(slot.send_line(c.line).has_value()) << c.line;
    EXPECT_EQ(read_bytes(s.out.get(), c.written.size()), c.written) << testing::PrintToString(c.line);
  }

  EXPECT_EQ(slot.status(), (json{{"pid", pid}, {"profile", "sdk"}, {"running", true}, {"workspace", "/w/s"}}));
  EXPECT_TRUE(slot.holds(gen));
  EXPECT_EQ(slot.process_group(gen), pid) << "the engine leads its own group";
  EXPECT_FALSE(slot.holds(gen + 1));

  EXPECT_TRUE(slot.stop());
  EXPECT_EQ(read_bytes(s.out.get(), kShutdownLine.size()), kShutdownLine) << "the shutdown line came first";
  EXPECT_EQ(slot.status(), (json{{"running", false}}));
  EXPECT_FALSE(slot.holds(gen));
  EXPECT_EQ(slot.send_line("hello"), fail("本地 zph 未启动"));
  EXPECT_FALSE(slot.stop()) << "nothing left to stop";
}

TEST(EngineSlot, AnEngineThatReadsNothingNeverHangsASendOrAStop) {
  EngineSlot slot(quick_timings());
  auto s = spawn_engine({"/bin/sleep", "600"}, "/w");
  const support::SeenProcess engine(s.pid);
  slot.install(std::move(s.engine));

  const std::string big(std::size_t{4} << 20, 'z');  // far beyond what a pipe holds
  auto sent = slot.send_line(big);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "写 zph stdin 失败: " + os_error_text(ETIMEDOUT));

  EXPECT_TRUE(slot.stop()) << "the shutdown line gives up too, and the kill follows";
  EXPECT_TRUE(support::eventually([&] { return engine.ended(); }, kWait));
}

// Everything `fd` yields until its writer has gone.
std::string read_to_end(int fd) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// An engine that reads slowly takes part of a long line; nothing that
// follows may be glued onto that piece.
TEST(EngineSlot, ALineCutByTheLimitIsNeverFollowedByAnotherWrite) {
  EngineSlot slot(quick_timings());
  // cat stalls once nobody reads what it writes: it takes some of the line.
  auto s = spawn_engine({"/bin/cat"}, "/w");
  slot.install(std::move(s.engine));
  const std::string big(std::size_t{4} << 20, 'z');
  auto cut = slot.send_line(big);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "写 zph stdin 失败: " + os_error_text(ETIMEDOUT));
  auto next = slot.send_line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), "写 zph stdin 失败: 上一行只写入了一部分，请重启本地 zph 后再发送");

  EXPECT_TRUE(slot.stop());
  const std::string seen = read_to_end(s.out.get());
  EXPECT_FALSE(seen.empty());
  EXPECT_LT(seen.size(), big.size());
  EXPECT_EQ(seen.find_first_not_of('z'), std::string::npos) << "only the piece of the cut line reached the engine";

  // A new engine starts clean.
  auto again = spawn_engine({"/bin/cat"}, "/w");
  slot.install(std::move(again.engine));
  ASSERT_TRUE(slot.send_line("ping").has_value());
  EXPECT_EQ(read_bytes(again.out.get(), 5), "ping\n");
  EXPECT_TRUE(slot.stop());
}

TEST(EngineSlot, AnEngineThatEndedIsDroppedByItsExitWaiterAfterTheOneExitEvent) {
  EngineSlot slot(quick_timings());
  auto s = spawn_engine({"/bin/true"}, "/w");
  ASSERT_TRUE(s.process.wait().has_value());
  const auto gen = slot.install(std::move(s.engine));

  // Before the waiter ran: the write meets a closed pipe, and the client lives.
  EXPECT_EQ(slot.send_line("hello"), fail("写 zph stdin 失败: " + os_error_text(EPIPE)));

  auto rec = std::make_shared<Recorder>();
  slot.notify_exit(gen, s.process, rec);
  EXPECT_TRUE(support::eventually([&] { return !slot.holds(gen); }, kWait));
  EXPECT_EQ(slot.status(), (json{{"running", false}}));
  EXPECT_FALSE(slot.stop());
  auto events = rec->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, kEngineExitEvent);
  EXPECT_EQ(events[0].payload, (json{{"code", 0}}));
}

TEST(EngineSlot, TheExitWaiterOfAnOlderStartLeavesTheNewerEngineAlone) {
  EngineSlot slot(quick_timings());
  auto first = spawn_engine({"/bin/true"}, "/w1");
  ASSERT_TRUE(first.process.wait().has_value());
  const auto old_gen = slot.install(std::move(first.engine));
  auto second = spawn_engine({"/bin/cat"}, "/w2");
  const auto new_gen = slot.install(std::move(second.engine));
  ASSERT_NE(old_gen, new_gen);

  auto rec = std::make_shared<Recorder>();
  slot.notify_exit(old_gen, first.process, rec);
  // The waiter lets go of the process once it has done its step.
  ASSERT_TRUE(support::eventually([&] { return first.process.slot().use_count() == 1; }, kWait));
  EXPECT_EQ(rec->count(kEngineExitEvent), 1u);
  EXPECT_TRUE(slot.holds(new_gen));
  EXPECT_EQ(slot.status()["workspace"], "/w2");
}

// ----- The start, with the stand-in engine ---------------------------------

class EngineStart : public ::testing::Test {
 protected:
  void SetUp() override {
    sidecar_ = fs::path(tree_.path()) / "sidecar";
    support::add_stand_in_engine(sidecar_);
  }

  HostStartConfig config(const std::string& ws = "ws") const {
    HostStartConfig c;
    c.sidecar_dir = sidecar_;
    c.data_dir = fs::path(tree_.path()) / "data";
    c.workspace = fs::path(tree_.path()) / ws;
    c.version = "0.2.11";
    c.provider = " prov ";
    c.model = "m";
    c.path_prefixes = {sidecar_ / "bash" / "usr" / "bin", sidecar_ / "bash"};
    return c;
  }

  // The ready line of the engine whose pid is `pid`.
  json ready_of(Recorder& rec, int pid) {
    auto line = rec.wait_line(kEngineOutEvent, [&](const std::string& l) {
      auto r = support::stand_in_ready(l);
      // The engine names itself by its number in its own PID namespace.
      return r && (*r)["pid"] == support::innermost_pid(pid);
    });
    EXPECT_TRUE(line.has_value()) << "no ready line of pid " << pid;
    return line ? *support::stand_in_ready(*line) : json();
  }

  host::test::TempTree tree_{"engine-start"};
  fs::path sidecar_;
  EngineSlot slot_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
};

TEST_F(EngineStart, TheEngineRunsWithItsCommandLineFolderAndEnvironment) {
  support::ScopedEnv client_path("PATH", "/usr/bin:/bin");
  support::ScopedEnv client_base("DEEPSEEK_BASE_URL", "from-the-client");
  HostStartConfig c = config();
  c.api_key = "  sk-live-123\t";
  c.mcp_key = "mk-456";
  c.mcp_url = "http://127.0.0.1:9/mcp";
  c.base_url = "   ";  // blank: the engine sees the client's own value
  c.extra_env = {{"STANDIN_EXTRA", "one"}, {"STANDIN_EXTRA", "two"}, {"ZPH_PERMISSION_MODE", "read-only"}};
  const fs::path ws = c.workspace;
  const fs::path data = c.data_dir;

  auto reply = host_start(c, rec_, slot_);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const int pid = (*reply)["pid"].get<int>();
  const std::string patch = (data / "zph-runtime.patch.yml").string();
  EXPECT_EQ(*reply, (json{{"ok", true},
                          {"pid", pid},
                          {"workspace", ws.string()},
                          {"zph", engine_executable(sidecar_).string()},
                          {"profile", "sdk"},
                          {"config", patch},
                          {"zph_home", (data / "zph-home").string()},
                          {"provider", " prov "},
                          {"model", "m"}}));
  EXPECT_EQ(rec_->attached(), std::vector<int>{pid});

  json ready = ready_of(*rec_, pid);
  EXPECT_EQ(ready["argv"], (json{"--profile", "sdk", "--patch", patch}));
  EXPECT_EQ(ready["cwd"], fs::canonical(ws).string());
  const json& env = ready["env"];
  EXPECT_EQ(env["ZPH_HOME"], (data / "zph-home").string());
  EXPECT_EQ(env["ZPH_CWD"], ws.string());
  EXPECT_EQ(env["ZPH_PERMISSION_MODE"], "read-only") << "extra_env comes later and wins";
  EXPECT_EQ(env["STANDIN_EXTRA"], "two");
  EXPECT_EQ(env["NO_PROXY"], "127.0.0.1,localhost");
  EXPECT_EQ(env["no_proxy"], "127.0.0.1,localhost");
  EXPECT_EQ(env["DEEPSEEK_API_KEY"], "sk-live-123");
  EXPECT_EQ(env["VT_MCP_HTTP_KEY"], "mk-456");
  EXPECT_EQ(env["VT_MCP_HTTP_URL"], "http://127.0.0.1:9/mcp");
  EXPECT_EQ(env["DEEPSEEK_BASE_URL"], "from-the-client");
  EXPECT_TRUE(env["DEEPSEEK_SEARCH_BASE_URL"].is_null());
  EXPECT_EQ(env["PATH"],
            (sidecar_ / "bash" / "usr" / "bin").string() + ":" + (sidecar_ / "bash").string() + ":/usr/bin:/bin");

  EXPECT_TRUE(rec_->wait_line(kEngineErrEvent, [](const std::string& l) { return l == support::kStandInStderrLine; }));
  EXPECT_EQ(support::read_text(data / "zph-home" / "AGENTS.md"), support::kStandInAgents);

  // The keys the engine printed never reach the log; the page sees the line as it was.
  for (const auto& [stream, line] : rec_->logs()) {
    EXPECT_EQ(line.find("sk-live-123"), std::string::npos) << line;
    EXPECT_EQ(line.find("mk-456"), std::string::npos) << line;
  }
  EXPECT_NE(rec_->lines(kEngineOutEvent).front().find("sk-live-123"), std::string::npos);

  ASSERT_TRUE(slot_.send_line("hello \r\n").has_value());
  EXPECT_TRUE(
      rec_->wait_line(kEngineOutEvent, [](const std::string& l) { return support::stand_in_echo(l) == "hello"; }));

  ASSERT_TRUE(support::eventually([&] { return rec_->count(kEngineExitEvent) == 1; }, kWait));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(slot_.stop());
  EXPECT_GE(std::chrono::steady_clock::now() - before, Ms{400});
  EXPECT_EQ(support::read_text(ws / support::kShutdownSeenFile), kShutdownLine);
  EXPECT_EQ(kShutdownLine.size(), 60u);
  EXPECT_EQ(slot_.status(), (json{{"running", false}}));
  EXPECT_EQ(rec_->count(kEngineExitEvent), 1u) << "a stop sends no exit event of its own";
  for (const auto& e : rec_->events()) {
    if (e.name == kEngineExitEvent) {
      EXPECT_EQ(e.payload, (json{{"code", 0}}));
    }
  }
}

TEST_F(EngineStart, AStubbornEngineIsKilledWithItsChild) {
  HostStartConfig c = config();
  c.extra_env = {{std::string(support::kStubbornVar), "1"}};
  const fs::path ws = c.workspace;
  auto reply = host_start(c, rec_, slot_);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const int pid = (*reply)["pid"].get<int>();
  ready_of(*rec_, pid);
  const support::SeenProcess engine(pid);
  ASSERT_NE(engine.start, 0u);
  ASSERT_TRUE(support::eventually([&] { return fs::exists(ws / support::kChildPidFile); }, kWait));
  const int child_pid = support::child_known_as(pid, std::stoi(support::read_text(ws / support::kChildPidFile)));
  const support::SeenProcess child(child_pid);
  ASSERT_NE(child.start, 0u);

  EXPECT_TRUE(slot_.stop());
  EXPECT_EQ(support::read_text(ws / support::kShutdownSeenFile), kShutdownLine) << "it saw the line and stayed";
  EXPECT_TRUE(support::eventually([&] { return engine.ended(); }, kWait));
  EXPECT_TRUE(support::eventually([&] { return child.ended(); }, kWait));
}

TEST_F(EngineStart, AnEngineThatExitsByItselfIsNoLongerReported) {
  auto reply = host_start(config(), rec_, slot_);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ready_of(*rec_, (*reply)["pid"].get<int>());
  ASSERT_TRUE(slot_.send_line("exit").has_value());
  EXPECT_TRUE(support::eventually([&] { return slot_.status() == json{{"running", false}}; }, kWait));
  EXPECT_EQ(slot_.send_line("hello"), fail("本地 zph 未启动"));
  EXPECT_FALSE(slot_.stop());
  EXPECT_EQ(rec_->count(kEngineExitEvent), 1u);
}

TEST_F(EngineStart, AMissingEngineOrTemplateFileRefusesTheStartAndLeavesTheRunningEngine) {
  auto first = host_start(config(), rec_, slot_);
  ASSERT_TRUE(first.has_value()) << first.error();
  const json running = slot_.status();

  {
    HostStartConfig c = config("ws-none");
    const fs::path exe = engine_executable(sidecar_);
    fs::rename(exe, exe.string() + ".away");
    c.data_dir = fs::path(tree_.path()) / "data-none";
    auto r = host_start(c, rec_, slot_);
    fs::rename(exe.string() + ".away", exe);
    EXPECT_EQ(r, fail("sidecar 缺少 zph 引擎: " + exe.string()));
    EXPECT_FALSE(fs::exists(c.data_dir)) << "nothing is created before the engine check";
    EXPECT_FALSE(fs::exists(c.workspace));
  }

  const fs::path templ = sidecar_ / "zph" / "profiles";
  bool first_round = true;
  for (std::string_view name : required_template_files()) {
    HostStartConfig c = config("ws-t");
    c.data_dir = fs::path(tree_.path()) / "data-t";
    const fs::path file = templ / std::string(name);
    fs::rename(file, file.string() + ".away");
    auto r = host_start(c, rec_, slot_);
    fs::rename(file.string() + ".away", file);
    EXPECT_EQ(r, fail("sidecar 缺少 profile 模板: " + file.string()));
    if (first_round) {
      EXPECT_TRUE(fs::is_directory(c.workspace));
      EXPECT_TRUE(fs::is_directory(c.data_dir / "zph-home" / "profiles"));
      EXPECT_TRUE(fs::is_empty(c.data_dir / "zph-home" / "profiles")) << "nothing copied yet";
      first_round = false;
    }
  }
  EXPECT_EQ(slot_.status(), running) << "a refused start stops nothing";
  EXPECT_TRUE(slot_.stop());
}

TEST_F(EngineStart, APatchFileRefusalKeepsTheRunningEngineAndAFailedSpawnLeavesNone) {
  auto first = host_start(config(), rec_, slot_);
  ASSERT_TRUE(first.has_value()) << first.error();
  const json running = slot_.status();

  auto bad = host_start(config("ws\nline"), rec_, slot_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("写运行时 patch 失败: ", 0), 0u) << bad.error();
  EXPECT_EQ(slot_.status(), running) << "refused before the stop";

  // A start that gets past the stop and then cannot spawn leaves no engine.
  const fs::path exe = engine_executable(sidecar_);
  fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
  auto r = host_start(config(), rec_, slot_);
  fs::permissions(exe, fs::perms::owner_all);
  EXPECT_EQ(r, fail("启动 zph 失败: " + os_error_text(EACCES)));
  EXPECT_EQ(slot_.status(), (json{{"running", false}}));
}

TEST_F(EngineStart, TheInstructionsCopyIsRewrittenOnlyWhenItDiffers) {
  const fs::path copy = fs::path(tree_.path()) / "data" / "zph-home" / "AGENTS.md";
  ASSERT_TRUE(host_start(config(), rec_, slot_).has_value());
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(copy, old_time);
  ASSERT_TRUE(host_start(config(), rec_, slot_).has_value());
  EXPECT_EQ(fs::last_write_time(copy), old_time) << "same bytes: left alone";

  support::write_text(copy, "edited by hand\n");
  ASSERT_TRUE(host_start(config(), rec_, slot_).has_value());
  EXPECT_EQ(support::read_text(copy), support::kStandInAgents);
  fs::remove(copy);
  ASSERT_TRUE(host_start(config(), rec_, slot_).has_value());
  EXPECT_EQ(support::read_text(copy), support::kStandInAgents);
  EXPECT_TRUE(slot_.stop());
}

TEST_F(EngineStart, ALinkPlantedAsTheInstructionsCopyIsReplacedNotWrittenThrough) {
  const fs::path home = fs::path(tree_.path()) / "data" / "zph-home";
  const fs::path user_file = fs::path(tree_.path()) / "user-notes.md";
  support::write_text(user_file, "the user's own notes\n");
  fs::create_directories(home);
  fs::create_symlink(user_file, home / "AGENTS.md");
  ASSERT_TRUE(host_start(config(), rec_, slot_).has_value());
  EXPECT_EQ(support::read_text(user_file), "the user's own notes\n");
  EXPECT_FALSE(fs::is_symlink(home / "AGENTS.md"));
  EXPECT_EQ(support::read_text(home / "AGENTS.md"), support::kStandInAgents);
  EXPECT_TRUE(slot_.stop());
}

TEST_F(EngineStart, OverlappingStartsLeaveOneEngineAndStopTheOther) {
  auto a = std::async(std::launch::async, [&] { return host_start(config("ws-a"), rec_, slot_); });
  auto b = std::async(std::launch::async, [&] { return host_start(config("ws-b"), rec_, slot_); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.has_value()) << ra.error();
  ASSERT_TRUE(rb.has_value()) << rb.error();
  const json status = slot_.status();
  const bool a_won = status["pid"] == (*ra)["pid"];
  ASSERT_TRUE(a_won || status["pid"] == (*rb)["pid"]);
  const std::string loser_ws = a_won ? "ws-b" : "ws-a";
  EXPECT_EQ(support::read_text(fs::path(tree_.path()) / loser_ws / support::kShutdownSeenFile), kShutdownLine)
      << "the later start stopped the earlier engine as a stop does";
  const int loser_pid = (a_won ? *rb : *ra)["pid"].get<int>();
  EXPECT_TRUE(support::eventually([&] { return support::SeenProcess(loser_pid).ended(); }, kWait));
  EXPECT_TRUE(slot_.stop());
}

TEST(EngineEnvironment, PathPutsThePrefixesFirstAndNeverEndsInAnEmptyEntry) {
  struct Case {
    std::vector<fs::path> prefixes;
    std::optional<std::string> client;
    std::string want;
  } cases[] = {
      {{"/s/bash/usr/bin", "/s/bash"}, "/usr/bin:/bin", "/s/bash/usr/bin:/s/bash:/usr/bin:/bin"},
      {{"/s/bash/usr/bin", "/s/bash"}, std::nullopt, "/s/bash/usr/bin:/s/bash"},
      {{"/s/bash/usr/bin", "/s/bash"}, "", "/s/bash/usr/bin:/s/bash"},
      {{"/s/bash"}, "/usr/\xff", "/s/bash"},  // not UTF-8: left out
      {{}, "/usr/bin", "/usr/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_path_value(c.prefixes, c.client), c.want) << c.want;
}

TEST(EngineEnvironment, SettingsAreTrimmedBlankOnesLeftToTheClientAndEachNameSetOnce) {
  HostStartConfig c;
  c.workspace = "/w";
  c.api_key = " k ";
  c.search_base_url = "\t";
  c.path_prefixes = {"/p"};
  std::vector<std::pair<std::string, std::string>> base = {
      {"HOME", "/h"}, {"DEEPSEEK_SEARCH_BASE_URL", "client"}, {"PATH", "/bin"}, {"ZPH_HOME", "old"}};
  auto env = engine_environment(c, "/d/zph-home", base);
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& [k, v] : env) seen[k].push_back(v);
  EXPECT_EQ(seen["HOME"], std::vector<std::string>{"/h"});
  EXPECT_EQ(seen["DEEPSEEK_API_KEY"], std::vector<std::string>{"k"});
  EXPECT_EQ(seen["DEEPSEEK_SEARCH_BASE_URL"], std::vector<std::string>{"client"});
  EXPECT_EQ(seen["ZPH_HOME"], std::vector<std::string>{"/d/zph-home"});
  EXPECT_EQ(seen["PATH"], std::vector<std::string>{"/p:/bin"});
  EXPECT_EQ(seen.count("DEEPSEEK_BASE_URL"), 0u);
  EXPECT_EQ(seen.count("VT_MCP_HTTP_KEY"), 0u);
}

}  // namespace
}  // namespace vt::host
