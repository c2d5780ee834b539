#include "tests/support/client_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "src/app/methods.hpp"
#include "src/link/ws_client.hpp"

namespace vt::test {

namespace asio = boost::asio;

namespace {

class FixedConfig final : public app::SessionConfig {
 public:
  explicit FixedConfig(app::SessionSettings s) : s_(std::move(s)) {}
  asio::awaitable<app::SessionSettings> read() override { co_return s_; }
  asio::awaitable<bool> store_refreshed(const app::TokenPair&, const app::TokenPair&) override { co_return false; }

 private:
  app::SessionSettings s_;
};

}  // namespace

ClientSession::ClientSession(std::string ws_url, shell::AppHandle app) {
  app::WsClientDeps d;
  d.config = std::make_shared<FixedConfig>(app::SessionSettings{std::move(ws_url), "t", ""});
  d.connected = std::make_shared<AsyncCell<bool>>(false);
  d.dispatch = app::client_dispatcher(std::move(app));
  d.runtime = &rt_;
  d.refresh = [](std::string, std::string) -> asio::awaitable<Result<app::TokenPair>> { co_return fail("no refresh"); };
  client_ = app::WsClient::create(std::move(d));
  done_ = asio::co_spawn(rt_.context(), app::run_ws_client(client_), asio::use_future);
}

ClientSession::~ClientSession() {
  client_->stop();
  (void)done_.wait_for(std::chrono::seconds(10));
  rt_.shutdown();
}

}  // namespace vt::test
