#pragma once
// The command dispatcher of the pages: one table of rows {name, runs, body},
// exact name matching, argument readers with their fixed rejection texts.
//
// Thread rules: dispatch_invoke runs on the main thread (the shell calls it
// there). A Sync row's body runs inside it; an Async row's body runs as a
// detached task of the global runtime, which owns the call until it replies.
//
// Adding a command: write its body (a function over CommandCall), add one
// row to the table in dispatch.cpp and its name to kLocalOnlyCommands or
// kRemoteCommands (src/manifest/capabilities.hpp); a dispatch test names a
// command that has one without the other.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "shell/core/app.hpp"
#include "src/client/command_call.hpp"

namespace vt::app {

enum class Runs { Sync, Async };

using SyncBody = client::Reply (*)(const client::CommandCall& call);
using AsyncBody = boost::asio::awaitable<client::Reply> (*)(client::CommandCall call);

struct CommandRow {
  std::string_view name;
  Runs runs;
  SyncBody sync = nullptr;    // Runs::Sync
  AsyncBody async = nullptr;  // Runs::Async
};

// The rows in matching order.
std::span<const CommandRow> command_table();

// The row whose name equals `name` byte for byte; nullptr when none does.
const CommandRow* find_command(std::string_view name);

// The shell's command handler. True when the name is a command: the reply
// was given (Sync) or will be given by the started task (Async). False for
// any other name: nothing is read and `done` stays untouched.
bool dispatch_invoke(const shell::AppHandle& app, shell::Invocation& call, shell::Resolver& done);

// Delivers a body's outcome to the page.
void settle(shell::Resolver& done, client::Reply reply);

}  // namespace vt::app
