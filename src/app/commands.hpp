#pragma once
// The bodies of this client's page commands: each reads its arguments in
// the table's order (the first argument error ends the call) and gives the
// reply value or the ready-to-show rejection text.
//
// Thread rules: every body here is an Async row: it runs as a runtime task.
// choose_folder shows the picker from the main thread and waits for it
// without holding a worker.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "shell/core/app.hpp"
#include "src/client/command_call.hpp"

namespace vt::app {

// Rows of the command table.
boost::asio::awaitable<client::Reply> cmd_open_file(client::CommandCall call);
boost::asio::awaitable<client::Reply> cmd_get_status(client::CommandCall call);
boost::asio::awaitable<client::Reply> cmd_save_config(client::CommandCall call);
boost::asio::awaitable<client::Reply> cmd_choose_folder(client::CommandCall call);
boost::asio::awaitable<client::Reply> cmd_save_workspace_path(client::CommandCall call);

// Why `path` must not go to the default application: it is missing, no
// regular file or folder, an executable (an execute bit, an ELF or "#!"
// file) or a desktop launcher (".desktop"). Success: the resolved target,
// which may be opened.
[[nodiscard]] Result<std::filesystem::path> openable_path(const std::filesystem::path& path);

struct ConfigUpdate {
  std::string ws_url;                        // empty keeps the stored value
  std::string token;                         // empty keeps the stored value
  std::string workspace_path;                // empty keeps the stored value
  std::optional<std::string> refresh_token;  // not given or empty keeps it
};

// {"ready", "success": true} or the save's error text; the new values stay
// in memory either way. A changed ws_url or token ends the live session.
// A token or refresh token that cannot go into the connect address (a
// blank, a line break, over 8192 bytes) is refused first with the texts of
// login and pairing ("配置的 token 含回车或换行"), and nothing changes.
boost::asio::awaitable<client::Reply> save_config(ConfigUpdate update);

// {"success": true} or the save's error text; `path` stored as sent.
boost::asio::awaitable<client::Reply> save_workspace_path(std::string path);

}  // namespace vt::app
