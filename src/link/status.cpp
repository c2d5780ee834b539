#include "src/link/status.hpp"

#include <string>

#include "src/client/build_facts.hpp"
#include "src/client/config.hpp"
#include "src/client/page_roots.hpp"
#include "src/client/product.hpp"
#include "src/link/nav.hpp"

namespace vt::link {

using json::Json;

namespace {

template <class T>
boost::asio::awaitable<T> copy_cell(AsyncCell<T>& cell) {
  auto v = co_await cell.lock();
  co_return *v;
}

Json variant_json(const client::ProductVariant& v) {
  return Json{{"allow_local_exec", v.features.allow_local_exec},
              {"assets_delivery", v.assets.delivery},
              {"control_plane_override", v.control_plane.allow_user_override},
              {"display_name", v.display_name},
              {"is_private", v.variant == "private"},
              {"name", v.variant}};
}

}  // namespace

Json sandbox_json(const client::SandboxRules& rules) {
  return Json{{"enabled", rules.enabled},
              {"extra_write_roots", rules.extra_write_roots},
              {"rejected_extra_roots", rules.rejected_extra_roots}};
}

boost::asio::awaitable<Json> build_status_report(const client::AppState& state, const client::SandboxRules& sandbox,
                                                 const client::PageRoots& roots) {
  auto cfg = co_await client::client_config().lock();
  bool connected = co_await copy_cell(*state.connected);
  std::string user_uuid = co_await copy_cell(*state.user_uuid);
  bool pairing = co_await copy_cell(*state.pairing);
  std::string pair_code = co_await copy_cell(*state.pair_code);
  std::string pair_error = co_await copy_cell(*state.pair_error);

  Json config{{"ws_url", cfg->ws_url},
              {"workspace_path", roots.lookup(client::kDefaultPage)},
              {"pages", roots.to_json()},
              {"token_set", !cfg->token.empty()},
              {"ready", cfg->ready()}};
  if (config["pages"].is_null()) config["pages"] = Json::object();

  CloudStatus cloud = cloud_status();
  Json report{{"cloud", Json{{"api_base", cloud.api_base},
                             {"checked", cloud.checked},
                             {"error", cloud.error},
                             {"reachable", cloud.reachable}}},
              {"config", std::move(config)},
              {"connected", connected},
              {"pair_code", pair_code},
              {"pair_error", pair_error},
              {"pairing", pairing},
              {"product_line", "vt"},
              {"sandbox", sandbox_json(sandbox)},
              {"user_uuid", user_uuid},
              {"variant", variant_json(client::product_variant())},
              {"version", std::string(client::kVersion)}};
  co_return report;
}

}  // namespace vt::link
