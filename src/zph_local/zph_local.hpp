#pragma once
// The local agent engine host, as far as the rest of the client uses it.
#include "src/client/command_call.hpp"

namespace vt::app {

// Stops the running engine; false when none was held.
bool stop_engine();

// The `zph_local_stop` command: true when an engine was held and stopped.
[[nodiscard]] Reply cmd_zph_local_stop(const CommandCall& call);

}  // namespace vt::app
