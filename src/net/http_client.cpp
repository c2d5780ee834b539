#include "src/net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include "src/net/curl_easy.hpp"

namespace vt::app {

namespace {

struct Exchange {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->response.body.size() + len > ex->request->max_response_bytes) {
    ex->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  ex->response.body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  (void)curl::add_header_line(ex->response, std::string_view(data, size * n));
  return size * n;
}

}  // namespace

HttpRequest HttpRequest::post_json(std::string url, const json::Json& body, std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = json::dump(body);
  r.timeout = timeout;
  return r;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (curl::iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

HttpResult perform(const HttpRequest& request) {
  auto prepared = curl::prepare(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  CURL* c = prepared->easy.get();
  Exchange ex;
  ex.request = &request;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (ex.too_large) {
      return std::unexpected(
          HttpError{HttpErrorKind::Other, fmt::format("响应体超过上限 ({} 字节)", request.max_response_bytes)});
    }
    return std::unexpected(curl::failure(c, rc, prepared->errbuf->data()));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
  return std::move(ex.response);
}

boost::asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
  // Named, not a temporary in the co_await expression: g++ 12 mishandles
  // the lifetime of such temporaries.
  auto job = [req = std::move(request)] { return perform(req); };
  HttpResult result = co_await rt_->run_blocking(std::move(job));
  co_return result;
}

}  // namespace vt::app
