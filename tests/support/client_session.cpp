#include "tests/support/client_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "src/app/methods.hpp"
#include "src/link/ws_client.hpp"

namespace vt::test {

namespace asio = boost::asio;

namespace {

class FixedConfig final : public link::SessionConfig {
 public:
  explicit FixedConfig(link::SessionSettings s) : s_(std::move(s)) {}
  asio::awaitable<link::SessionSettings> read() override { co_return s_; }
  asio::awaitable<bool> store_refreshed(const link::TokenPair&, const link::TokenPair&) override { co_return false; }

 private:
  link::SessionSettings s_;
};

}  // namespace

ClientSession::ClientSession(std::string ws_url, shell::AppHandle app) {
  link::WsClientDeps d;
  d.config = std::make_shared<FixedConfig>(link::SessionSettings{std::move(ws_url), "t", ""});
  d.connected = std::make_shared<AsyncCell<bool>>(false);
  d.dispatch = app::client_dispatcher(std::move(app));
  d.runtime = &rt_;
  d.refresh = [](std::string, std::string) -> asio::awaitable<Result<link::TokenPair>> {
    co_return fail("no refresh");
  };
  client_ = link::WsClient::create(std::move(d));
  done_ = asio::co_spawn(rt_.context(), link::run_ws_client(client_), asio::use_future);
}

ClientSession::~ClientSession() {
  client_->stop();
  (void)done_.wait_for(std::chrono::seconds(10));
  rt_.shutdown();
}

}  // namespace vt::test
