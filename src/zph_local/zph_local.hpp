#pragma once
// The local agent engine as the rest of the client uses it: the exit step's
// stop and the page commands (start, send, status, stop).
#include <boost/asio/awaitable.hpp>

#include "src/client/command_call.hpp"
#include "src/workspace/grant_gate.hpp"

namespace vt::zph_local {

// Stops the running engine (shutdown line, grace, kill of its tree); false
// when none was held. Returns once the engine has ended.
bool stop_engine();

// `zph_local_start` {cfg}: the start reply, or its error text. The
// workspace goes through `gate`'s grant flow first (it may wait for the
// user); the start then runs on the runtime's blocking pool.
[[nodiscard]] boost::asio::awaitable<client::Reply> cmd_zph_local_start(client::CommandCall call,
                                                                        workspace::GrantGate gate);
// `zph_local_send` {line}: null, or the error text of the write.
[[nodiscard]] client::Reply cmd_zph_local_send(const client::CommandCall& call);
// `zph_local_status`: the engine's status object; never rejects.
[[nodiscard]] client::Reply cmd_zph_local_status(const client::CommandCall& call);
// `zph_local_stop`: true when an engine was held and stopped.
[[nodiscard]] client::Reply cmd_zph_local_stop(const client::CommandCall& call);

}  // namespace vt::zph_local
