// What the headless backend models of the GTK one: scheme responses as the
// page receives them (whole and streamed bodies, their headers) and the
// download of a main-frame response (guard first, then the download hook,
// and the record of a failure).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "runtime/url.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_runner.hpp"

namespace vt::shell {
namespace {

using namespace std::chrono_literals;
using test::HeadlessApp;
namespace asio = boost::asio;

// A body in fixed parts; counts its pulls and lets the test see its end.
class Parts final : public BodyStream {
 public:
  struct Seen {
    std::atomic<int> pulls{0};
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
  };
  Parts(std::vector<std::string> parts, bool fails, std::shared_ptr<Seen> seen)
      : parts_(std::move(parts)), fails_(fails), seen_(std::move(seen)) {}

  asio::awaitable<Result<std::string>> next() override {
    int now = ++seen_->in_flight;
    for (int m = seen_->most_in_flight; now > m && !seen_->most_in_flight.compare_exchange_weak(m, now);) {
    }
    ++seen_->pulls;
    Result<std::string> out = std::string();
    if (i_ < parts_.size())
      out = parts_[i_++];
    else if (fails_)
      out = fail("upstream went away");
    --seen_->in_flight;
    co_return out;
  }

 private:
  std::vector<std::string> parts_;
  std::size_t i_ = 0;
  bool fails_;
  std::shared_ptr<Seen> seen_;
};

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kChunks = 64;  // 4 MiB in all

std::vector<std::string> big_parts() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kChunks; ++i) out.emplace_back(kChunk, static_cast<char>('a' + i % 26));
  return out;
}

struct Recorded {
  std::mutex mu;
  std::vector<std::string> hooks;
  std::weak_ptr<Parts> last_stream;
  std::shared_ptr<Parts::Seen> seen = std::make_shared<Parts::Seen>();

  void add(std::string s) {
    std::lock_guard lk(mu);
    hooks.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(hooks, {});
  }
};

class ShellHeadless : public ::testing::Test {
 protected:
  void start(LoggableUrlFn loggable = {}) {
    test::LogCapture::get();
    ShellContext ctx;
    ctx.loggable_url = std::move(loggable);
    app_ = std::make_unique<HeadlessApp>(std::move(ctx), [this](Builder& b) {
      b.register_uri_scheme("vttest", [this](AppHandle, SchemeRequest req) -> asio::awaitable<SchemeResponse> {
        auto u = parse_url(req.url);
        std::string path = u ? u->path : "";
        if (path == "/whole") co_return SchemeResponse::whole(201, "application/json", R"({"a":1})", {{"X-T", "1"}});
        if (path == "/untyped") co_return SchemeResponse::whole(200, "", "raw", {{"Content-Type", ""}});
        bool fails = path == "/broken";
        auto parts = fails ? std::vector<std::string>{"one", "two"} : big_parts();
        auto stream = std::make_shared<Parts>(std::move(parts), fails, rec_.seen);
        {
          std::lock_guard lk(rec_.mu);
          rec_.last_stream = stream;
        }
        co_return SchemeResponse::streamed(200, "application/octet-stream", std::move(stream));
      });
      b.setup([this](const AppHandle& app) -> Status {
        WindowSpec desc;
        desc.label = "main";
        desc.url = "index.html";
        desc.on_navigation = [this](const std::string& url) {
          rec_.add("nav " + url);
          return url.find("outside") == std::string::npos;
        };
        desc.on_download = [this](Window&, DownloadEvent& ev) {
          if (ev.kind == DownloadEvent::Kind::Finished) {
            rec_.add(std::string(ev.success ? "saved " : "failed ") + ev.destination.string());
            return true;
          }
          rec_.add("download " + ev.url);
          if (ev.url.find("refuse") != std::string::npos) return false;
          ev.destination = "/downloads/file.bin";
          return true;
        };
        if (auto w = app.create_window(desc); !w) return fail(w.error());
        return {};
      });
    });
    // The first page commits on the loop right after setup: its navigation record.
    ASSERT_TRUE(test::eventually([&] { return !rec_.take().empty(); }, 10s));
  }
  headless::HeadlessBackend& backend() { return app_->backend(); }

  Recorded rec_;
  std::unique_ptr<HeadlessApp> app_;
};

TEST_F(ShellHeadless, AWholeBodyReachesThePageWithItsTypeOnce) {
  start();
  auto r = backend().fetch("main", "vttest://localhost/whole");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.chunks, 0u);
  EXPECT_EQ(r.headers, (SchemeResponse::Headers{{"X-T", "1"}, {"Content-Type", "application/json"}}));
  auto untyped = backend().fetch("main", "vttest://localhost/untyped");
  EXPECT_EQ(untyped.body, "raw");
  EXPECT_TRUE(untyped.headers.empty()) << "an empty type goes out as none";
}

TEST_F(ShellHeadless, AStreamedBodyIsPulledOneChunkAtATimeToItsEnd) {
  start();
  auto r = backend().fetch("main", "vttest://localhost/big");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), kChunk * kChunks);
  EXPECT_EQ(r.chunks, kChunks);
  EXPECT_FALSE(r.cut);
  EXPECT_EQ(r.body.substr(kChunk * 27, 3), "bbb");
  EXPECT_EQ(rec_.seen->pulls, static_cast<int>(kChunks) + 1);  // the last pull ends the body
  EXPECT_EQ(rec_.seen->most_in_flight, 1);
  std::lock_guard lk(rec_.mu);
  EXPECT_TRUE(rec_.last_stream.expired()) << "the producer outlived its body";
}

TEST_F(ShellHeadless, AProducerErrorCutsTheBodyAndEndsThePulls) {
  start();
  auto r = backend().fetch("main", "vttest://localhost/broken");
  EXPECT_EQ(r.body, "onetwo");
  EXPECT_EQ(r.chunks, 2u);
  EXPECT_TRUE(r.cut);
  EXPECT_EQ(rec_.seen->pulls, 3);
  std::lock_guard lk(rec_.mu);
  EXPECT_TRUE(rec_.last_stream.expired());
}

TEST_F(ShellHeadless, APageLinkReachesTheGuardAsWritten) {
  start();
  const std::string outside[] = {"https://www.example.org/outside?a[]=1", "https://bad host/outside|x"};
  for (const auto& url : outside) {
    ASSERT_TRUE(backend().navigate("main", url)) << url;
    EXPECT_EQ(rec_.take(), std::vector<std::string>{"nav " + url});
  }
  ASSERT_TRUE(backend().navigate("main", "index.html?x=1"));
  EXPECT_EQ(rec_.take(), std::vector<std::string>{"nav vtapp://localhost/index.html?x=1"});
  std::string shown;
  backend().run_sync([&] { shown = app_->handle().get_window("main")->url(); });
  EXPECT_EQ(shown, "vtapp://localhost/index.html?x=1");
}

TEST_F(ShellHeadless, AMainFrameDownloadAsksTheGuardFirst) {
  start();
  struct Case {
    std::string url;
    std::optional<std::filesystem::path> saved;
    std::vector<std::string> hooks;
  } cases[] = {
      {"https://files.example.org/outside/report[1].pdf",
       std::nullopt,
       {"nav https://files.example.org/outside/report[1].pdf"}},
      {"vtapp://localhost/refuse.bin",
       std::nullopt,
       {"nav vtapp://localhost/refuse.bin", "download vtapp://localhost/refuse.bin"}},
      {"vtapp://localhost/file.bin",
       "/downloads/file.bin",
       {"nav vtapp://localhost/file.bin", "download vtapp://localhost/file.bin", "saved /downloads/file.bin"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backend().download("main", c.url), c.saved) << c.url;
    EXPECT_EQ(rec_.take(), c.hooks) << c.url;
  }
}

TEST_F(ShellHeadless, AFailedDownloadIsRecordedWithoutItsSecrets) {
  // The application's form of its addresses, when it gives one.
  start([](std::string_view url) { return "app-form(" + std::string(url.substr(0, url.find('/', 8))) + ")"; });
  const std::string url = "vtws://localhost/tok-SECRET-1/s/-/a.md?sig=SIG-2#frag";
  auto saved = backend().download("main", url, "connection to " + url + " lost");
  EXPECT_EQ(saved, std::filesystem::path("/downloads/file.bin"));
  EXPECT_EQ(rec_.take(), (std::vector<std::string>{"nav " + url, "download " + url, "failed /downloads/file.bin"}));
  auto& logs = test::LogCapture::get();
  EXPECT_TRUE(
      logs.contains(log::Level::Warn,
                    "[download] 下载失败: app-form(vtws://localhost) (connection to app-form(vtws://localhost) lost)"));
  EXPECT_FALSE(logs.contains("SECRET")) << "the bearer token reached the log";
  EXPECT_FALSE(logs.contains("SIG-2"));
}

TEST_F(ShellHeadless, WithoutTheApplicationsFormARecordShowsTheOriginOnly) {
  start();
  const std::string url = "https://files.example.org:8443/a/report.pdf?token=TOKEN-3";
  ASSERT_TRUE(backend().download("main", url, "reset"));
  EXPECT_TRUE(test::LogCapture::get().contains("[download] 下载失败: https://files.example.org:8443 (reset)"));
  EXPECT_FALSE(test::LogCapture::get().contains("TOKEN-3"));
}

}  // namespace
}  // namespace vt::shell
