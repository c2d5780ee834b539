// The vtws request path: a path it takes gives an upstream address that the
// strict parser takes, on the upstream's raw-file route, with no dot
// segment that the upstream could resolve out of it.
#include <string>

#include "runtime/url.hpp"
#include "src/link/workspace_scheme.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string_view seg = path.substr(start, i - start);
      if (seg == "." || seg == ".." || seg == "%2e" || seg == "%2E" || seg == ".%2e" || seg == "%2e." ||
          seg == ".%2E" || seg == "%2E." || seg == "%2e%2e" || seg == "%2E%2E" || seg == "%2e%2E" || seg == "%2E%2e") {
        return true;
      }
      start = i + 1;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  const std::string url = "vtws://localhost/" + std::string(fuzz::text_of(data, size));
  auto target = link::parse_workspace_path(link::scheme_url_path(url));
  if (!target) return 0;
  fuzz::must(!target->token.empty() && !target->second.empty() && !target->selector.empty() && !target->file.empty(),
             "every segment is there");
  const std::string upstream = link::workspace_upstream_url("https://upstream.example", *target);
  auto u = parse_url(upstream);
  fuzz::must(u.has_value(), "the upstream address parses strictly");
  fuzz::must(u->host == "upstream.example" && !u->port, "the upstream host is the configured one");
  fuzz::must(u->path.starts_with("/api/v1/workspace/raw/"), "the upstream route is the raw-file one");
  fuzz::must(!has_dot_segment(u->path), "no dot segment reaches the upstream");
  fuzz::must(!u->fragment, "no fragment reaches the upstream");
  return 0;
}
