#include "src/app/updater_env.hpp"

#include "src/net/http_client.hpp"

namespace vt::app {

namespace updater = shell::plugins::updater;

updater::FetchFn updater_fetch() {
  return [](const std::string& url, std::chrono::milliseconds timeout,
            std::size_t max_bytes) -> Result<updater::FetchReply> {
    net::HttpRequest req;
    req.url = url;
    req.timeout = timeout;
    req.max_response_bytes = max_bytes;
    // Release files are commonly served from a storage host behind a redirect.
    req.redirects = net::Redirects::Follow;
    auto r = net::perform(req);
    if (!r) return fail(r.error().text);
    return updater::FetchReply{r->status, std::move(r->body)};
  };
}

std::shared_ptr<updater::UpdaterEnv> make_updater_env() {
  auto env = std::make_shared<updater::UpdaterEnv>();
  env->fetch = updater_fetch();
  // exit_process and temp_root: the plugin's defaults.
  return env;
}

}  // namespace vt::app
