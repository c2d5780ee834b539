#include "src/zph_local/approval_http.hpp"

#include <chrono>

#include "src/net/http_client.hpp"

namespace vt::zph_local {

namespace {

namespace asio = boost::asio;

class CurlApprovalHttp final : public host::ApprovalHttp {
 public:
  explicit CurlApprovalHttp(Runtime& rt) : client_(rt) {}

  asio::awaitable<Result<host::ApprovalReply>> get(std::string url) override {
    net::HttpRequest req;
    req.url = std::move(url);
    co_return co_await send(std::move(req));
  }

  asio::awaitable<Result<host::ApprovalReply>> post_json(std::string url, std::string body) override {
    net::HttpRequest req;
    req.method = "POST";
    req.url = std::move(url);
    req.headers.push_back(net::HttpHeader{"Content-Type", "application/json"});
    req.body = std::move(body);
    co_return co_await send(std::move(req));
  }

 private:
  asio::awaitable<Result<host::ApprovalReply>> send(net::HttpRequest req) {
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(host::kApprovalHttpTimeout);
    req.max_response_bytes = host::kMaxPendingReplyBytes;
    auto sent = client_.send(std::move(req));
    net::HttpResult r = co_await std::move(sent);
    if (!r) co_return fail(r.error().text);
    co_return host::ApprovalReply{r->status, std::move(r->body)};
  }

  net::HttpClient client_;
};

}  // namespace

std::shared_ptr<host::ApprovalHttp> make_approval_http(Runtime& rt) { return std::make_shared<CurlApprovalHttp>(rt); }

}  // namespace vt::zph_local
