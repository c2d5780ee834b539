#pragma once
// The local agent engine host, as far as the rest of the client uses it.
namespace vt::app {

// Stops the running engine; false when none was held.
bool stop_engine();

}  // namespace vt::app
