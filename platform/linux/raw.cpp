// Raw system calls for forked helpers (see raw.hpp).
#include "platform/linux/raw.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// Runs without the client's heap: no byte loop may become a call of the C
// library (see raw.hpp).
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#endif

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstring>
#include <ctime>

namespace vt::platform::raw {

int open_path(const char* path, int flags) {
  return static_cast<int>(sys_retry(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, 0));
}

void close_fd(int fd) {
  if (fd >= 0) sys(SYS_close, fd);
}

long read_fd(int fd, void* buf, std::size_t n) { return sys_retry(SYS_read, fd, buf, n); }

bool write_all(int fd, const void* buf, std::size_t n) {
  const char* at = static_cast<const char*>(buf);
  while (n > 0) {
    long w = sys_retry(SYS_write, fd, at, n);
    if (w <= 0) return false;
    at += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

long read_file(const char* path, char* buf, std::size_t cap) {
  int fd = open_path(path, O_RDONLY);
  if (fd < 0) return -1;
  std::size_t got = 0;
  while (got < cap) {
    long n = read_fd(fd, buf + got, cap - got);
    if (n < 0) {
      int e = errno;
      close_fd(fd);
      errno = e;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  close_fd(fd);
  return static_cast<long>(got);
}

std::size_t put_decimal(char* out, std::uint64_t v) {
  char tmp[24];
  std::size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

bool take_decimal(const char*& at, const char* end, std::uint64_t& v) {
  const char* begin = at;
  v = 0;
  while (at < end && *at >= '0' && *at <= '9') v = v * 10 + static_cast<std::uint64_t>(*at++ - '0');
  return at != begin;
}

void proc_path(char* out, int pid, const char* leaf) {
  const char prefix[] = "/proc/";
  std::size_t n = 0;
  for (char c : prefix) {
    if (c != '\0') out[n++] = c;
  }
  n += put_decimal(out + n, static_cast<std::uint64_t>(pid));
  out[n++] = '/';
  while (*leaf != '\0') out[n++] = *leaf++;
  out[n] = '\0';
}

bool stat_field(const char* text, long len, int field, std::uint64_t& out) {
  const char* end = text + len;
  const char* at = end;
  while (at > text && at[-1] != ')') --at;
  if (at == text) return false;
  for (int f = 3; at < end; ++f) {
    while (at < end && *at == ' ') ++at;
    if (f == field) return take_decimal(at, end, out);
    while (at < end && *at != ' ') ++at;
  }
  return false;
}

int poll_fds(pollfd* fds, unsigned n, int timeout_ms) {
  timespec t{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1'000'000};
  return static_cast<int>(sys_retry(SYS_ppoll, fds, n, timeout_ms < 0 ? nullptr : &t, nullptr, 0));
}

void close_all_but(const int* keep, int count) {
  // The kept descriptors in order, so the gaps between them can be closed.
  int sorted[16];
  int n = 0;
  for (int i = 0; i < count && n < 16; ++i) {
    if (keep[i] < 0) continue;
    int at = n++;
    while (at > 0 && sorted[at - 1] > keep[i]) {
      sorted[at] = sorted[at - 1];
      --at;
    }
    sorted[at] = keep[i];
  }
  unsigned first = 0;
  bool ok = true;
  for (int i = 0; i <= n && ok; ++i) {
    unsigned last = i < n ? static_cast<unsigned>(sorted[i]) : ~0U;
    if (i < n && last < first) continue;  // a descriptor kept twice
    if (last > first) ok = sys(SYS_close_range, first, i < n ? last - 1 : last, 0) == 0;
    if (i < n) first = last + 1;
  }
  if (ok) return;
  // Without close_range: every number up to the descriptor limit.
  rlimit lim{};
  long top = 1024;
  if (sys(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    top = static_cast<long>(lim.rlim_cur < (1u << 20) ? lim.rlim_cur : (1u << 20));
  }
  for (long fd = 0; fd < top; ++fd) {
    bool kept = false;
    for (int i = 0; i < n; ++i) kept = kept || sorted[i] == fd;
    if (!kept) close_fd(static_cast<int>(fd));
  }
}

void null_stdio() {
  int nul = open_path("/dev/null", O_RDWR);
  if (nul < 0) return;
  for (int fd = 0; fd < 3; ++fd) {
    if (nul != fd) sys(SYS_dup3, nul, fd, 0);
  }
  if (nul > 2) close_fd(nul);
}

void set_title(const char* name) {
  sys(SYS_prctl, PR_SET_NAME, name, 0, 0, 0);
  char stat[1024];
  long len = read_file("/proc/self/stat", stat, sizeof stat);
  std::uint64_t start = 0, end = 0;
  // Fields 48 and 49: where the argument strings lie in memory.
  if (len <= 0 || !stat_field(stat, len, 48, start) || !stat_field(stat, len, 49, end) || end < start + 2) return;
  char* args = reinterpret_cast<char*>(start);
  std::size_t room = static_cast<std::size_t>(end - start);
  std::size_t n = 0;
  while (name[n] != '\0' && n + 2 < room) {
    args[n] = name[n];
    ++n;
  }
  args[n] = '\0';
  // A last byte other than NUL tells the kernel the area was rewritten:
  // the command line then ends at the first NUL.
  args[room - 1] = ' ';
}

namespace {

// Of the running stack, what lies this far below the stack pointer of the
// shedding call is emptied: the frames below it are ended ones (a secret
// may linger there), while the calls the shedding itself makes, and the
// frames above, are live.
constexpr std::uint64_t kLiveStackBelow = 16 * 1024;
constexpr std::uint64_t kPage = 4096;

bool hex(const char*& at, const char* end, std::uint64_t& v) {
  const char* begin = at;
  v = 0;
  for (; at < end; ++at) {
    char c = *at;
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      break;
    }
    v = v * 16 + d;
  }
  return at != begin;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
// Whatever the client could have written is given up: a private writable
// mapping is emptied (anonymous memory reads as zeros, a file's private
// copy as the file again: the heap, arenas, stacks, the libraries' data),
// a shared writable one (the client's own pages) unmapped. Of the running
// stack only its live top stays.
void shed_line(const char* at, const char* end, std::uint64_t sp) {
  std::uint64_t lo = 0, hi = 0;
  if (!hex(at, end, lo) || at == end || *at++ != '-' || !hex(at, end, hi) || at == end || *at++ != ' ') return;
  if (end - at < 4 || at[1] != 'w') return;
  if (at[3] == 's') {
    sys(SYS_munmap, lo, hi - lo);
    return;
  }
  if (sp >= lo && sp < hi) {
    if (sp - lo <= kLiveStackBelow + kPage) return;
    hi = (sp - kLiveStackBelow) & ~(kPage - 1);
  }
  sys(SYS_madvise, lo, hi - lo, MADV_DONTNEED);
}

}  // namespace

void shed_inherited_memory() {
  if constexpr (VT_ADDRESS_SANITIZER) return;
  // The compiler may turn copies and fills into calls of these: bind them
  // now, while what the dynamic linker needs is still mapped.
  volatile std::size_t len = 8;
  char a[8], b[8];
  std::memset(a, 0, len);
  std::memcpy(b, a, len);
  std::memmove(a, b, len);
  char here = 0;
  const auto sp = reinterpret_cast<std::uint64_t>(&here);
  int fd = open_path("/proc/self/maps", O_RDONLY);
  if (fd < 0) return;
  char buf[4096];
  std::size_t have = 0;
  for (;;) {
    long n = read_fd(fd, buf + have, sizeof buf - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t from = 0;
    for (std::size_t i = 0; i < have; ++i) {
      if (buf[i] != '\n') continue;
      shed_line(buf + from, buf + i, sp);
      from = i + 1;
    }
    // Keep the unfinished line; a line longer than the buffer is skipped.
    std::size_t rest = have - from;
    if (rest == sizeof buf) rest = 0;
    for (std::size_t i = 0; i < rest; ++i) buf[i] = buf[from + i];
    have = rest;
  }
  close_fd(fd);
}

void detach_from_client(const char* name, int* keep, int count) {
  for (int i = 0; i < count; ++i) {
    if (keep[i] >= 0 && keep[i] < 3) {
      long moved = sys(SYS_fcntl, keep[i], F_DUPFD_CLOEXEC, 3);
      if (moved >= 0) keep[i] = static_cast<int>(moved);
    }
  }
  null_stdio();
  int all[16] = {0, 1, 2};
  int n = 3;
  for (int i = 0; i < count && n < 16; ++i) all[n++] = keep[i];
  close_all_but(all, n);
  // The title goes into the argument area once that has been emptied too.
  shed_inherited_memory();
  set_title(name);
}

}  // namespace vt::platform::raw
