// vt-job-keeper: the job keeper as a program of its own (see
// platform/keeper.hpp). The client forks and at once execs it, with its end
// of the socket pair as standard input; it needs nothing of the client, so
// it maps only the C library.
//
// Messages are single SOCK_SEQPACKET records: "cgroup <dir>",
// "uncgroup <dir>", "terminate". On "terminate", and when the client's end
// closes (the client died in any way, SIGKILL included), it writes
// cgroup.kill of every registered leaf and removes the leaf.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kMaxMessage = kPathMax + 16;
// Kill-on-close leaves at once: one per job in flight; far fewer exist.
constexpr std::size_t kMaxCgroups = 256;
// A killed leaf empties within moments; its removal is retried that long.
constexpr int kRemoveTries = 100;
constexpr long kRemoveSpacingNs = 2'000'000;

struct Tables {
  char cgroups[kMaxCgroups][kPathMax];  // "": free slot
  char msg[kMaxMessage + 1];
  char path[kPathMax + 32];
};
Tables tables;  // zero-filled: every slot free; untouched pages cost nothing

void pause_briefly() {
  timespec ts{0, kRemoveSpacingNs};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void kill_registered(Tables& t) {
  static const char kKill[] = "/cgroup.kill";
  for (auto& dir : t.cgroups) {
    if (dir[0] == '\0') continue;
    std::size_t n = std::strlen(dir);
    std::memcpy(t.path, dir, n);
    std::memcpy(t.path + n, kKill, sizeof kKill);
    int fd = ::open(t.path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "1", 1);
      ::close(fd);
    }
    // Its job will never remove it now.
    for (int i = 0; i < kRemoveTries; ++i) {
      if (::rmdir(dir) == 0 || errno != EBUSY) break;
      pause_briefly();
    }
    dir[0] = '\0';
  }
}

// The verb alone or followed by one space; `rest` points after it.
bool verb_is(const char* at, const char* end, const char* verb, const char*& rest) {
  std::size_t n = std::strlen(verb);
  if (static_cast<std::size_t>(end - at) < n || std::memcmp(at, verb, n) != 0) return false;
  at += n;
  if (at == end) {
    rest = at;
    return true;
  }
  if (*at != ' ') return false;
  rest = at + 1;
  return true;
}

void handle(Tables& t, const char* at, const char* end) {
  const char* rest = nullptr;
  if (verb_is(at, end, "cgroup", rest) && rest < end && static_cast<std::size_t>(end - rest) < kPathMax) {
    for (auto& dir : t.cgroups) {
      if (dir[0] == '\0') {
        std::memcpy(dir, rest, static_cast<std::size_t>(end - rest));
        dir[end - rest] = '\0';
        break;
      }
    }
  } else if (verb_is(at, end, "uncgroup", rest)) {
    std::size_t n = static_cast<std::size_t>(end - rest);
    for (auto& dir : t.cgroups) {
      if (std::strlen(dir) == n && std::memcmp(dir, rest, n) == 0) dir[0] = '\0';
    }
  } else if (verb_is(at, end, "terminate", rest)) {
    kill_registered(t);
  }
}

// Its own session, so that signals meant for the client's terminal or
// group do not end it first; nothing inherited kept but the socket.
int stand_alone() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) ::sigaction(sig, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();
  (void)!::chdir("/");

  int sock = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (sock < 0) return -1;
  ::close_range(0, static_cast<unsigned>(sock) - 1, 0);
  ::close_range(static_cast<unsigned>(sock) + 1, ~0U, 0);
  int null = ::open("/dev/null", O_RDWR);  // lands on 0
  if (null == 0) {
    (void)!::dup2(0, 1);
    (void)!::dup2(0, 2);
  }
  return sock;
}

}  // namespace

int main() {
  int sock = stand_alone();
  if (sock < 0) return 1;
  for (;;) {
    ssize_t n;
    do {
      n = ::recv(sock, tables.msg, kMaxMessage, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;  // the client is gone (or this is no socket)
    const char* end = tables.msg + n;
    while (end > tables.msg && end[-1] == '\n') --end;
    handle(tables, tables.msg, end);
  }
  kill_registered(tables);
  return 0;
}
