#include "src/net/curl_easy.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>

#include "runtime/url.hpp"

namespace vt::app::curl {

namespace {

struct FileDeleter {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// CR and LF would split the header; NUL would cut it short in libcurl's
// list; no other control character is a valid field value either.
bool bad_header_value(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

// Headers libcurl adds by itself and that `suppress_default_headers` removes.
constexpr std::string_view kCurlDefaultHeaders[] = {"Accept", "Expect", "Content-Type", "Transfer-Encoding"};

// Adds the PEM certificates of `file` to the verifying store of the
// handshake, leaving the system store in place.
CURLcode add_extra_anchors(CURL*, void* ssl_ctx, void* user) {
  const auto* path = static_cast<const std::string*>(user);
  std::unique_ptr<std::FILE, FileDeleter> f(std::fopen(path->c_str(), "rb"));
  if (!f) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  int added = 0;
  while (X509* cert = PEM_read_X509(f.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

HttpError invalid(std::string text) { return HttpError{HttpErrorKind::InvalidRequest, std::move(text)}; }
HttpError other(std::string text) { return HttpError{HttpErrorKind::Other, std::move(text)}; }

}  // namespace

// Not safe to race with the first handle, hence once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::expected<Prepared, HttpError> prepare(const HttpRequest& request) {
  auto url = parse_url(request.url);
  if (!url) return std::unexpected(invalid(url.error()));
  if (url->scheme != "http" && url->scheme != "https") return std::unexpected(invalid("只支持 http 与 https: " + url->scheme));
  if (url->host.empty()) return std::unexpected(invalid("URL 缺少主机名"));
  if (url->has_userinfo) return std::unexpected(invalid("URL 不得携带用户信息"));
  if (!valid_token(request.method)) return std::unexpected(invalid("无效的 HTTP 方法"));

  global_init();
  Prepared p;
  p.easy.reset(curl_easy_init());
  if (!p.easy) return std::unexpected(other("curl_easy_init failed"));
  p.errbuf = std::make_unique<std::array<char, CURL_ERROR_SIZE>>();
  CURL* c = p.easy.get();

  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(p.headers.get(), line.c_str());
    if (next != nullptr) {
      (void)p.headers.release();
      p.headers.reset(next);
    }
    return next != nullptr;
  };
  auto explicitly_named = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const HttpHeader& hd) { return iequals(hd.name, name); });
  };
  for (const auto& hd : request.headers) {
    if (!valid_token(hd.name) || (hd.value && bad_header_value(*hd.value))) {
      return std::unexpected(invalid("无效的请求头: " + hd.name));
    }
    // libcurl's syntax: "Name:" drops its own header, "Name;" sends it empty.
    std::string line = !hd.value ? hd.name + ":" : hd.value->empty() ? hd.name + ";" : hd.name + ": " + *hd.value;
    if (!append(line)) return std::unexpected(other("curl_slist_append failed"));
  }
  if (request.suppress_default_headers) {
    for (std::string_view name : kCurlDefaultHeaders) {
      if (!explicitly_named(name) && !append(std::string(name) + ":")) {
        return std::unexpected(other("curl_slist_append failed"));
      }
    }
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // the environment's proxy never applies
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, p.errbuf->data());
  if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (!request.extra_ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_anchors);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &request.extra_ca_file);
  }
  if (p.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, p.headers.get());

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || request.body) {
      // libcurl reads the body during the transfer: it must point into `request`.
      static const char kEmpty[] = "";
      const char* data = request.body ? request.body->data() : kEmpty;
      curl_off_t size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, size);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
    }
  }
  return p;
}

HttpError failure(CURL* easy, CURLcode rc, const char* errbuf) {
  std::string text = errbuf != nullptr && errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  curl_off_t connect_us = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
  bool never_connected = connect_us == 0;
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError{HttpErrorKind::Connect, std::move(text)};
    case CURLE_OPERATION_TIMEDOUT:
      // A limit that ran out before the connection stood is a failed connection.
      return HttpError{never_connected ? HttpErrorKind::Connect : HttpErrorKind::Timeout, std::move(text)};
    default:
      return HttpError{HttpErrorKind::Other, std::move(text)};
  }
}

bool add_header_line(HttpResponse& r, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    r.headers.clear();
    r.status = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      long status = 0;
      if (std::from_chars(code.data(), code.data() + code.size(), status).ec == std::errc{}) r.status = status;
    }
    return false;
  }
  if (line.empty()) return r.status >= 200;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return false;
}

}  // namespace vt::app::curl
