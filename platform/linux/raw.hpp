#pragma once
// System calls for the processes the client forks without exec (the job
// keeper and the reapers). They start as a copy of a client that may run
// many threads, so they make async-signal-safe calls only; and once they
// have given back the client's memory (shed_inherited_memory) nothing of
// the C library may run but syscall(2) itself, which these helpers use for
// everything. No allocation, fixed buffers, errno as the C library sets it.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The sanitizer build: its runtime keeps its own state in anonymous memory
// and follows only processes that own their memory, so there the helpers
// keep what they inherited and programs start from a plain fork.
#if defined(__SANITIZE_ADDRESS__)
#define VT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef VT_ADDRESS_SANITIZER
#define VT_ADDRESS_SANITIZER 0
#endif

namespace vt::platform::raw {

// The name of the one thread that forks every reaper. A program that has
// not reached its exec still runs the client's image under this name.
inline constexpr char kSpawnerThreadName[] = "vt-spawner";

// Every argument widened to a full register: the kernel reads longs.
template <class T>
long arg(T v) {
  if constexpr (std::is_null_pointer_v<T>) {
    return 0;
  } else if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<long>(v);
  } else {
    return static_cast<long>(v);
  }
}

template <class... A>
long sys(long nr, A... a) {
  return ::syscall(nr, arg(a)...);
}

template <class... A>
long sys_retry(long nr, A... a) {
  long r;
  do {
    r = sys(nr, a...);
  } while (r < 0 && errno == EINTR);
  return r;
}

int open_path(const char* path, int flags);
void close_fd(int fd);
long read_fd(int fd, void* buf, std::size_t n);
// Writes all of `n` bytes (a pipe record up to PIPE_BUF is one write).
bool write_all(int fd, const void* buf, std::size_t n);
// Reads `path` whole into `buf` (at most `cap` bytes); -1 when unreadable.
long read_file(const char* path, char* buf, std::size_t cap);

std::size_t put_decimal(char* out, std::uint64_t v);
bool take_decimal(const char*& at, const char* end, std::uint64_t& v);
// "/proc/<pid>/<leaf>" into `out` (room for 64 bytes plus the leaf).
void proc_path(char* out, int pid, const char* leaf);
// Field `field` (numbered as in proc(5), 3 or more) of a /proc/<pid>/stat
// text; the name before it may hold spaces and parentheses.
bool stat_field(const char* text, long len, int field, std::uint64_t& out);

// poll(2) over `n` descriptors; `timeout_ms` < 0 waits without limit.
int poll_fds(pollfd* fds, unsigned n, int timeout_ms);

// Closes every descriptor but those in `keep`.
void close_all_but(const int* keep, int count);
// Points standard input, output and error at /dev/null.
void null_stdio();

// The name in a process list: the thread name (comm) and, where the
// argument area allows, the command line.
void set_title(const char* name);

// Gives back everything of the client's this copy could still read and the
// client could have written (heap, arenas, every thread's stack, the main
// stack with its argument area, small mappings, the libraries' and the
// executable's data), which it would otherwise keep alive page by page as
// the client changes it, and which may hold its secrets: private writable
// mappings are emptied (their file's content again where they have one),
// shared writable ones unmapped. Only the live top of the calling thread's
// stack (with its thread block) stays. Afterwards nothing but stack data,
// these helpers and the C library's system-call wrappers may be used.
// Does nothing in the sanitizer build.
void shed_inherited_memory();

// What a forked helper does to stand on its own: standard descriptors on
// /dev/null, every other descriptor closed but `keep` (a pipe kept open
// would keep its reader waiting; a reaper's socket kept open would hide the
// client's end from it), `name` in the process list, the client's memory
// given back. A kept descriptor among the standard three is moved above
// them first, and `keep` updated.
void detach_from_client(const char* name, int* keep, int count);

}  // namespace vt::platform::raw
