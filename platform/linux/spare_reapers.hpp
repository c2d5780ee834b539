#pragma once
// Spare reapers (see process_slot.hpp): made ahead of their programs by the
// spare maker, and handed each its program by an order. Internal to the
// spawn.
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/fd.hpp"
#include "platform/linux/fork_exec.hpp"
#include "runtime/error.hpp"

namespace vt::platform::spawning {

struct SpawnerQueue;

// A reaper made ahead of its program, in the namespace form: making one
// copies the client's page tables and builds its namespaces, which a spawn
// then need not wait for. It waits for an Order on its socket.
struct Spare {
  pid_t rpid = 0;
  UniqueFd pidfd;
  UniqueFd link;
};

// The spare maker, as the client holds it (see reaper::run_maker).
struct Maker {
  UniqueFd pidfd;
  UniqueFd link;
};

// With `spare_mu` held: the spare reaper takes the program of `p` (a new
// spare is made first when there is none, or the one there has died).
SysResult<Forked> order_spare(SpawnerQueue& q, unsigned long ns, Prepared& p, const std::string& program,
                              bool on_spawner = true);

// The namespace form's order sent from the calling thread, without a hop to
// the spawner thread and back, once the namespaces are known and a maker is
// there to ask for spares. Empty when the spawner thread must do it.
std::optional<SysResult<Forked>> order_here(Prepared& p, const std::string& program);

// After a namespace-form spawn: the next one's reaper, made while the
// program runs. A failure is left to the next spawn, which makes its own.
void refill_spare();

}  // namespace vt::platform::spawning
