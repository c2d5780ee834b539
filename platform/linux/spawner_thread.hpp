#pragma once
// The one spawner thread, which forks every reaper with all its signals
// blocked (see process_slot.hpp), and reaps the reapers of dropped slots.
// Internal to the spawn.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "platform/linux/spare_reapers.hpp"
#include "runtime/error.hpp"

namespace vt::platform::spawning {

// The spawner thread's work: spawn requests, and the reapers of dropped
// slots, each reaped when its pidfd says it has ended.
struct SpawnerQueue {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  std::vector<UniqueFd> arriving;  // reapers to reap once ended
  UniqueFd wake;                   // eventfd: tasks or reapers arrived
  std::atomic<int> tid{0};
  std::thread::id id;
  // The clone flags that make a reaper's namespaces, probed once on the
  // spawner thread; `ns_seen` publishes them to every thread after.
  static constexpr unsigned long kNotProbed = ~0UL;
  std::optional<unsigned long> ns_flags;
  std::atomic<unsigned long> ns_seen{kNotProbed};
  // The next namespace-form spawn's reaper, and the process that makes
  // them. The maker is made on the spawner thread only (the spares' parent
  // death follows that thread, which never ends); a spare may be asked for
  // and ordered from any thread.
  std::mutex spare_mu;
  std::optional<Spare> spare;
  std::optional<Maker> maker;
};

// The queue of the spawner thread, started on first use; the error of its
// start when it could not start.
const SysResult<std::shared_ptr<SpawnerQueue>>& spawner();

// Runs `fn` on the spawner thread and waits for it (at once when called
// there).
SysResult<void> run_on_spawner(const std::function<void()>& fn);

// Queues `fn` for the spawner thread without waiting for it.
void post_on_spawner(std::function<void()> fn);

// A clone of this thread that runs nothing but `reaper::run` (or exits at
// once, for the probe): like fork, with the namespaces `flags` names.
long clone_process(unsigned long flags);

// On the spawner thread: the clone flags that make a reaper's namespaces
// (0 when none can be made), probed on the first call.
unsigned long namespace_flags(SpawnerQueue& q);

// From any thread: the probed flags, empty until the spawner thread probed.
std::optional<unsigned long> probed_flags(const SpawnerQueue& q);

}  // namespace vt::platform::spawning

namespace vt::platform {

// Thread id of the spawner thread (started here when needed); 0 when it
// could not start.
int spawner_thread_id();

}  // namespace vt::platform
