// The client with its updater pointed at a test's peer and throwaway key
// (UPDTEST_ENDPOINT, UPDTEST_PUBKEY) and every dialog answered with its
// first button, so a test can watch the start-up update run to its end.
// Headless backend only; everything else is the client's own start.
#include <cstdlib>
#include <string>

#include "shell/headless/headless.hpp"
#include "src/app/run.hpp"

int main() {
  const char* endpoint = std::getenv("UPDTEST_ENDPOINT");
  const char* pubkey = std::getenv("UPDTEST_PUBKEY");
  vt::app::ClientHooks hooks;
  hooks.context = [endpoint = std::string(endpoint ? endpoint : ""),
                   pubkey = std::string(pubkey ? pubkey : "")](vt::manifest::AppContext& ctx) {
    ctx.shell.plugin_settings["updater"] = nlohmann::json{{"endpoints", nlohmann::json::array({endpoint})},
                                                          {"pubkey", pubkey},
                                                          {"windows", {{"installMode", "passive"}}}};
  };
  hooks.backend = [](vt::shell::Backend& be) {
    if (auto* headless = dynamic_cast<vt::shell::headless::HeadlessBackend*>(&be)) {
      headless->scripted().set_message_fallback(vt::shell::headless::MessageScript::press(0));
    }
  };
  vt::app::run(vt::app::BackendKind::Headless, hooks);
}
