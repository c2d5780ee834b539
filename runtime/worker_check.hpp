#pragma once
// Which threads drive a Runtime's coroutines, for the calls that must never
// park one (AsyncMutex::lock_blocking, Runtime::block_on). A parked worker
// stalls every task queued behind it and deadlocks when the awaited work
// needs that worker.
//
// The check is a thread-local read and stays in every build type: a release
// build that deadlocks on a user's machine is worse than an abort that names
// the call.
namespace vt {

// True on a thread that runs a Runtime's io_context (any Runtime) or that
// marked itself as driving coroutines the same way (a session's own network
// thread); false on the main thread, the blocking pool and every other
// thread.
bool on_runtime_worker() noexcept;

// Writes "contract violated: <what> on a runtime worker thread" to standard
// error and aborts when called on a runtime worker; does nothing elsewhere.
void require_off_runtime_worker(const char* what) noexcept;

namespace detail {
// Marks (or unmarks) the calling thread as a runtime worker.
void set_runtime_worker(bool on) noexcept;
}  // namespace detail

}  // namespace vt
