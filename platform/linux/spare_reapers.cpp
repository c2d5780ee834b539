// Spare reapers: the maker that makes them, and the orders that hand each
// its program.
#include "platform/linux/spare_reapers.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/linux/reaper.hpp"
#include "platform/linux/spawner_thread.hpp"

namespace vt::platform::spawning {

namespace {

// The pieces of a blob: texts appended, offset arrays laid out first.
class BlobWriter {
 public:
  explicit BlobWriter(std::size_t arrays) : buf_(sizeof(reaper::OrderBlob) + arrays * sizeof(std::uint64_t), '\0') {}
  // The array of `texts` at slot `first` (counted in offsets after the
  // header), ended by a 0; its offset.
  std::uint64_t array(std::size_t first, const std::vector<std::string>& texts) {
    const std::size_t at = sizeof(reaper::OrderBlob) + first * sizeof(std::uint64_t);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::uint64_t off = text(texts[i]);
      std::memcpy(buf_.data() + at + i * sizeof off, &off, sizeof off);
    }
    return at;
  }
  std::uint64_t text(const std::string& t) {
    const std::uint64_t off = buf_.size();
    buf_.append(t);
    buf_.push_back('\0');
    return off;
  }
  std::string& bytes() { return buf_; }

 private:
  std::string buf_;
};

// The program of `p` as an order's blob, in a memfd.
SysResult<UniqueFd> order_blob(const Prepared& p) {
  const std::size_t slots = p.candidates.size() + 1 + p.arg_strings.size() + 1 + p.env_strings.size() + 1;
  BlobWriter w(slots);
  reaper::OrderBlob head{};
  head.candidates = w.array(0, p.candidates);
  head.argv = w.array(p.candidates.size() + 1, p.arg_strings);
  head.envp = w.array(p.candidates.size() + 1 + p.arg_strings.size() + 1, p.env_strings);
  head.cwd = p.has_cwd ? w.text(p.cwd) : 0;
  // The last byte is a NUL even without a text.
  w.bytes().push_back('\0');
  head.size = w.bytes().size();
  head.rules = rules_of(p);
  std::memcpy(w.bytes().data(), &head, sizeof head);
  UniqueFd fd(::memfd_create("vt-spawn-order", MFD_CLOEXEC));
  if (!fd) return std::unexpected(SysError::last("memfd_create"));
  const std::string& b = w.bytes();
  for (std::size_t at = 0; at < b.size();) {
    ssize_t n = ::pwrite(fd.get(), b.data() + at, b.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(SysError::last("write", "spawn order"));
    at += static_cast<std::size_t>(n);
  }
  return fd;
}

// On the spawner thread: a new spare maker (its one fork of the client).
SysResult<Maker> make_maker(unsigned long ns) {
  int link[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) != 0) {
    return std::unexpected(SysError::last("socketpair"));
  }
  UniqueFd link_ours(link[0]), link_maker(link[1]);
  const reaper::Start spare{::getpid(),  -1,          nullptr,       -1, nullptr, 0, true, (ns & CLONE_NEWUSER) != 0,
                            ::geteuid(), ::getegid(), &start_program};
  const pid_t client = ::getpid();
  const auto pid = static_cast<pid_t>(clone_process(0));
  if (pid < 0) return std::unexpected(SysError::last("fork"));
  if (pid == 0) reaper::run_maker(client, link_maker.get(), ns, spare);
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    SysError e = SysError::last("pidfd_open");
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    return std::unexpected(e);
  }
  return Maker{std::move(pidfd), std::move(link_ours)};
}

// Asks `maker` for a spare: the spare, or the errno (EPIPE when the maker
// is gone).
SysResult<Spare> ask_maker(const Maker& maker) {
  reaper::CommandRecord c{reaper::Command::MakeSpare, 0};
  while (::send(maker.link.get(), &c, sizeof c, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof c)) {
    if (errno != EINTR) return std::unexpected(SysError::last("send"));
  }
  // A maker stopped from outside goes on (SIGCONT resumes it, whatever it
  // blocks), now and while it is waited for.
  (void)::syscall(SYS_pidfd_send_signal, maker.pidfd.get(), SIGCONT, nullptr, 0);
  if (!readable_within(maker.link.get(), kAnswerWaitMs, maker.pidfd.get())) {
    return std::unexpected(SysError{"recvmsg", ETIMEDOUT, {}});
  }
  reaper::MadeSpare a{};
  UniqueFd link;
  const ssize_t n = recv_with_fd(maker.link.get(), &a, sizeof a, link);
  if (n != static_cast<ssize_t>(sizeof a)) return std::unexpected(SysError{"recvmsg", n < 0 ? errno : EPIPE, {}});
  if (a.pid <= 0 || !link) return std::unexpected(SysError{"fork", a.err != 0 ? a.err : EAGAIN, {}});
  // The client's own child (CLONE_PARENT), unreaped: its number is its own.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, a.pid, 0)));
  if (!pidfd) return std::unexpected(SysError::last("pidfd_open"));
  return Spare{a.pid, std::move(pidfd), std::move(link)};
}

// The op of the error a spare's making gives off the spawner thread when it
// would need a new maker there.
constexpr std::string_view kNeedsSpawner = "spawner";

// With `spare_mu` held: a spare reaper with the namespaces `ns` names, made
// by the maker (which is made first when there is none, or again once when
// the one there has died: on the spawner thread only, `on_spawner`).
SysResult<Spare> make_spare(SpawnerQueue& q, unsigned long ns, bool on_spawner = true) {
  for (int attempt = 0;; ++attempt) {
    if (!q.maker) {
      if (!on_spawner) return std::unexpected(SysError{std::string(kNeedsSpawner), EAGAIN, {}});
      auto made = make_maker(ns);
      if (!made) return std::unexpected(made.error());
      q.maker = std::move(*made);
    }
    auto spare = ask_maker(*q.maker);
    // A fork the maker could not make is the system's limit; anything else
    // means the maker is gone or stuck: it is ended, and a new one asked.
    if (spare || spare.error().op == "fork") return spare;
    (void)::syscall(SYS_pidfd_send_signal, q.maker->pidfd.get(), SIGKILL, nullptr, 0);
    reaper::reap_when_ended(q.maker->pidfd.release());
    q.maker.reset();
    if (attempt > 0) return spare;
  }
}

// Sends an order: its record and its descriptors. 0 or the errno.
int send_order(int link, const int* fds, int count) {
  reaper::CommandRecord c{reaper::Command::Order, static_cast<std::uint64_t>(count)};
  iovec iov{&c, sizeof c};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * reaper::kOrderFds)] = {};
  m.msg_control = control;
  m.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(count));
  cmsghdr* h = CMSG_FIRSTHDR(&m);
  h->cmsg_level = SOL_SOCKET;
  h->cmsg_type = SCM_RIGHTS;
  h->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(count));
  std::memcpy(CMSG_DATA(h), fds, sizeof(int) * static_cast<std::size_t>(count));
  for (;;) {
    if (::sendmsg(link, &m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof c)) return 0;
    if (errno != EINTR) return errno;
  }
}

// A spare's answer to its order: 0 once it took it, EPIPE when it ended
// first (its order then did nothing), ETIMEDOUT when it does not answer.
int await_accepted(int link, int spare_pidfd) {
  if (!readable_within(link, kAnswerWaitMs, spare_pidfd)) return ETIMEDOUT;
  reaper::EventRecord e{};
  ssize_t n;
  do {
    n = ::recv(link, &e, sizeof e, 0);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof e) && e.event == reaper::Event::Accepted) return 0;
  return n < 0 && errno != ECONNRESET ? errno : EPIPE;
}

// A descriptor the program inherits where the spawn pipes nothing: the
// client's own, as a reaper forked for it would pass on.
UniqueFd own_stdio(int fd) {
  UniqueFd d(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!d) d.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  return d;
}

}  // namespace

// After a namespace-form spawn: the next one's reaper, made while the
// program runs. A failure is left to the next spawn, which makes its own.
void refill_spare() {
  post_on_spawner([] {
    auto& q = **spawner();
    std::lock_guard lk(q.spare_mu);
    if (q.spare || namespace_flags(q) == 0) return;
    if (auto made = make_spare(q, *q.ns_flags)) q.spare = std::move(*made);
  });
}

// With `spare_mu` held: the spare reaper takes the program of `p` (a new
// spare is made first when there is none, or the one there has died).
SysResult<Forked> order_spare(SpawnerQueue& q, unsigned long ns, Prepared& p, const std::string& program,
                              bool on_spawner) {
  int gate[2] = {-1, -1}, report[2], notice[2];
  if (p.gated && ::pipe2(gate, O_CLOEXEC) != 0) return std::unexpected(SysError::last("pipe2"));
  UniqueFd gate_rd(gate[0]), gate_wr(gate[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(SysError::last("pipe2"));
  UniqueFd report_rd(report[0]), report_wr(report[1]);
  if (::pipe2(notice, O_CLOEXEC) != 0) return std::unexpected(SysError::last("pipe2"));
  UniqueFd notice_rd(notice[0]), notice_wr(notice[1]);
  if (p.nproc_wanted && (ns & CLONE_NEWUSER) != 0) {
    p.has_nproc = true;
    p.nproc = *p.nproc_wanted;
  }
  auto blob = order_blob(p);
  if (!blob) return std::unexpected(blob.error());
  // Where the client is now, not where it was when the spare was made.
  UniqueFd cwd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cwd) cwd.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cwd) return std::unexpected(SysError::last("open", "."));
  UniqueFd stdio_own[3];
  int fds[reaper::kOrderFds];
  fds[reaper::kOrderBlob] = blob->get();
  fds[reaper::kOrderReport] = report_wr.get();
  fds[reaper::kOrderNotice] = notice_wr.get();
  for (int i = 0; i < 3; ++i) {
    if (!p.child_end[i]) stdio_own[i] = own_stdio(i);
    fds[reaper::kOrderStdin + i] = p.child_end[i] ? p.child_end[i].get() : stdio_own[i].get();
    if (fds[reaper::kOrderStdin + i] < 0) return std::unexpected(SysError::last("open", "/dev/null"));
  }
  fds[reaper::kOrderCwd] = p.cwd_dir ? p.cwd_dir.get() : cwd.get();
  fds[reaper::kOrderGate] = gate_rd.get();
  const int count = p.gated ? reaper::kOrderFds : reaper::kOrderGate;

  // A spare that died meanwhile (killed from outside) shows as the end of
  // its socket: it is reaped, and a new one takes the order.
  for (int attempt = 0;; ++attempt) {
    if (!q.spare) {
      auto made = make_spare(q, ns, on_spawner);
      if (!made) return std::unexpected(made.error());
      q.spare = std::move(*made);
    }
    // Stopped from outside while it waited (it ignores every signal but
    // these two): it goes on now, or its answer is waited for in bounds.
    (void)::syscall(SYS_pidfd_send_signal, q.spare->pidfd.get(), SIGCONT, nullptr, 0);
    int err = send_order(q.spare->link.get(), fds, count);
    if (err == 0) err = await_accepted(q.spare->link.get(), q.spare->pidfd.get());
    if (err == 0) break;
    (void)::syscall(SYS_pidfd_send_signal, q.spare->pidfd.get(), SIGKILL, nullptr, 0);
    reaper::reap_when_ended(q.spare->pidfd.release());
    q.spare.reset();
    if (attempt > 0 || (err != EPIPE && err != ECONNRESET && err != ENOTCONN && err != ETIMEDOUT)) {
      return std::unexpected(SysError{"sendmsg", err, program});
    }
  }
  for (auto& fd : p.child_end) fd.reset();
  p.pid_namespace = true;
  Forked f;
  f.rpid = q.spare->rpid;
  f.reaper_pidfd = std::move(q.spare->pidfd);
  f.link = std::move(q.spare->link);
  q.spare.reset();
  f.report = std::move(report_rd);
  f.notice = std::move(notice_rd);
  f.gate = std::move(gate_wr);
  f.form = TreeForm::Sealed;
  return f;
}

// The namespace form's order sent from the calling thread, without a hop to
// the spawner thread and back, once the namespaces are known and a maker is
// there to ask for spares. Empty when the spawner thread must do it.
std::optional<SysResult<Forked>> order_here(Prepared& p, const std::string& program) {
  const auto& sq = spawner();
  if (!sq || std::this_thread::get_id() == (*sq)->id) return std::nullopt;
  SpawnerQueue& q = **sq;
  const auto probed = probed_flags(q);
  if (!probed || *probed == 0) return std::nullopt;
  const unsigned long ns = *probed;
  std::lock_guard lk(q.spare_mu);
  if (!q.maker && !q.spare) return std::nullopt;
  auto f = order_spare(q, ns, p, program, false);
  if (!f && f.error().op == kNeedsSpawner) return std::nullopt;
  return f;
}

}  // namespace vt::platform::spawning
