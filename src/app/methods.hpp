#pragma once
// The control-plane method table: one row per method the client answers,
// the bodies in their subsystems. Adding a method: one row in methods.cpp
// (through method_row); a file method is a row of file_methods() instead,
// which the table takes whole. Methods whose services arrive later join it
// when they are wired in; until then they are unknown.
#include "src/link/protocol/dispatcher.hpp"
#include "src/link/protocol/request_task.hpp"

namespace vt::app {

// Built once, read-only afterwards.
const link::protocol::MethodTable& client_methods();

// The session's dispatcher over client_methods(), with `app` in every call.
link::protocol::Dispatcher client_dispatcher(shell::AppHandle app);

}  // namespace vt::app
