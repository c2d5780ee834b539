// The approval bridge of a running engine, end to end: the stand-in engine
// serves the bridge on its fixed port, the client's poller shows each
// waiting request once on the native dialog and posts the answer; a
// listener on that port that is not the engine's is never polled. The port
// is fixed, so these tests run one at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "runtime/json.hpp"
#include "shell/headless/headless.hpp"
#include "src/workspace/sidecar.hpp"
#include "src/zph_local/engine_start.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/stand_in_engine.hpp"
#include "tests/support/temp_home.hpp"
#include "zph_local_host/approval.hpp"
#include "zph_local_host/engine_host.hpp"

namespace vt::zph_local {
namespace {

namespace fs = std::filesystem;
using json::Json;
using shell::headless::MessageScript;
using namespace std::chrono_literals;

// A listening socket on the bridge's port, or none when the port is taken.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(host::kApprovalPort);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

bool port_free() { return PortHolder().ok(); }

class ApprovalBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!port_free()) GTEST_SKIP() << "port " << host::kApprovalPort << " is taken on this machine";
    sidecar_ = fs::canonical(home_.path()) / "sidecar";
    fs::create_directories(sidecar_);
    test::add_stand_in_engine(sidecar_);
    workspace_ = fs::canonical(home_.path()) / "work";
    fs::create_directories(workspace_);
    test::LogCapture::get().clear();
  }
  void TearDown() override {
    if (slot_) (void)slot_->stop();
  }

  Result<Json> start() {
    ZphLocalConfig cfg;
    cfg.workspace = workspace_.string();
    slot_.emplace();
    // Judged already: the canonical folder of the test.
    return start_engine_host_in(app_.handle(), cfg, EngineWorkspace{workspace_.string()},
                                workspace::sidecar_paths_in(sidecar_), *slot_);
  }
  std::size_t bridge_gets() const {
    const std::string text = test::read_text(workspace_ / std::string(test::kBridgeGetsFile));
    return text.empty() ? 0 : std::stoul(text);
  }
  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    std::istringstream lines(test::read_text(workspace_ / std::string(test::kBridgeAnswersFile)));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  shell::headless::ScriptedServices& dialogs() { return app_.backend().scripted(); }

  test::TempHome home_;
  fs::path sidecar_, workspace_;
  test::HeadlessApp app_{shell::ShellContext{}, [](shell::Builder&) {}};
  std::optional<host::EngineSlot> slot_;
};

TEST_F(ApprovalBridge, ADuplicatedRequestIsAskedOnceAndAnsweredOnce) {
  const fs::path pending = home_.path() / "pending.json";
  test::write_text(pending, R"([{"id": "a1", "kind": "write", "tool": "fs", "target": "/x"},
                                {"id": "a1", "kind": "write", "tool": "fs", "target": "/x"}])");
  test::ScopedEnv bridge(std::string(test::kBridgeVar), pending.string());
  dialogs().queue_message(MessageScript::press(0));
  auto r = start();
  ASSERT_TRUE(r.has_value()) << r.error();

  ASSERT_TRUE(test::eventually([&] { return answers().size() == 1; }, 20s));
  EXPECT_EQ(answers()[0], R"({"decision":"allow-once","id":"a1"})");
  // Two more looks at the bridge, which no longer lists it: nothing more.
  const std::size_t seen = bridge_gets();
  ASSERT_TRUE(test::eventually([&] { return bridge_gets() >= seen + 2; }, 20s));
  EXPECT_EQ(answers().size(), 1u);
  auto shown = dialogs().messages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].message.find("目标：/x"), std::string::npos) << shown[0].message;
}

TEST_F(ApprovalBridge, AListenerThatIsNotTheEnginesIsNeverPolled) {
  PortHolder foreign;
  ASSERT_TRUE(foreign.ok());
  std::atomic<int> connections{0};
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done) {
      pollfd p{foreign.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        int c = ::accept4(foreign.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++connections;
          ::close(c);
        }
      }
    }
  });
  auto r = start();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(test::eventually(
      [] {
        return test::LogCapture::get().contains(log::Level::Warn,
                                                "[审批] 端口 8799 上的监听不属于本次启动的引擎，跳过轮询");
      },
      20s));
  EXPECT_EQ(connections.load(), 0);
  done = true;
  acceptor.join();
}

}  // namespace
}  // namespace vt::zph_local
