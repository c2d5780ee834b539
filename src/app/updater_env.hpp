#pragma once
// What the shell's updater plugin gets from the client: its fetch over the
// client's HTTP client (redirects followed hop by hop, http and https only,
// credentials never carried to another origin), the default process end and
// the default temporary folder.
//
// Thread rules: the fetch blocks and may run on any thread (the updater
// runs it on the runtime's blocking pool).
#include <memory>

#include "shell/core/plugins/updater.hpp"

namespace vt::app {

// GET through `perform` within the given time limit and body cap; a
// transport failure is the client's error text.
[[nodiscard]] shell::plugins::updater::FetchFn updater_fetch();

[[nodiscard]] std::shared_ptr<shell::plugins::updater::UpdaterEnv> make_updater_env();

}  // namespace vt::app
