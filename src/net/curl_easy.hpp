#pragma once
// The libcurl set-up the whole-body client and the streamed one share: a
// request checked and turned into an easy handle, the header lines read into
// a response, and libcurl's failures mapped to HttpError. Internal to net/.
#include <curl/curl.h>

#include <array>
#include <expected>
#include <memory>
#include <string_view>

#include "src/net/http_client.hpp"

namespace vt::app::curl {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// An easy handle for one request, with what it points into while it runs.
// The handle also points into the request (its body and trust-anchor file),
// so the request must outlive the transfer.
struct Prepared {
  Easy easy;
  Slist headers;
  std::unique_ptr<std::array<char, CURL_ERROR_SIZE>> errbuf;
};

// libcurl's process-wide set-up, once; before any multi or easy handle.
void global_init();

// Every URL goes through the strict parser; only http and https, no user
// information. The body and header callbacks are left to the caller.
[[nodiscard]] std::expected<Prepared, HttpError> prepare(const HttpRequest& request);

// The failure of a finished transfer. Call before the handle is cleaned up.
HttpError failure(CURL* easy, CURLcode rc, const char* errbuf);

// Adds one received header line to `r`. A status line starts a new block
// (interim 1xx answers are dropped that way). True when the line is the
// blank one that ends the final (non-1xx) block.
bool add_header_line(HttpResponse& r, std::string_view line);

bool iequals(std::string_view a, std::string_view b);

}  // namespace vt::app::curl
