// config.json as it may lie on disk: the reader either refuses it or gives a
// configuration that the writer's text reads back into the same one.
#include "src/client/config.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  auto cfg = client::parse_config_text(fuzz::text_of(data, size));
  if (!cfg) {
    fuzz::must(!cfg.error().empty(), "a refusal says why");
    return 0;
  }
  auto again = client::parse_config_text(client::config_text(*cfg));
  fuzz::must(again.has_value(), "the written configuration reads back");
  fuzz::must(again->ws_url == cfg->ws_url && again->token == cfg->token && again->refresh_token == cfg->refresh_token &&
                 again->workspace_path == cfg->workspace_path && again->variant == cfg->variant &&
                 again->page_roots == cfg->page_roots,
             "every field survives the round trip");
  return 0;
}
