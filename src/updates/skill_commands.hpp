#pragma once
// skills_sync {cfg}: one synchronisation of the cloud skills into
// skills_dir(), answered with its report.
//
// A call without `cfg`, or with one that does not read as SkillSyncConfig,
// is rejected with the shell's argument text; every other call resolves with
// the report, failures included. Runs take one process-wide lock in turn,
// so two runs never work on the same folders. One INFO line under
// target::skill_sync describes each run; it never holds the token.
//
// Thread rules: an async row; the network waits yield, the file work runs
// inline in the task.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "src/client/command_call.hpp"
#include "src/updates/skill_sync.hpp"

namespace vt::updates {

// "[skills_sync] base=... ok=... version=\"...\" fetched=Array [...] pruned=Array [...] err=\"...\"",
// with the trimmed `token` masked wherever it stands in the texts (not where
// it is letters or digits inside a longer word).
std::string skills_sync_log_line(const std::string& base, const SkillSyncReport& report, std::string_view token);

boost::asio::awaitable<client::Reply> cmd_skills_sync(client::CommandCall call);

}  // namespace vt::updates
