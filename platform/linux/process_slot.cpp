// The state of a started child: its program, its reaper, and the records
// the reaper sends.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/reaper.hpp"
#include "platform/process.hpp"

namespace vt::platform {

namespace {

// How long a dropped slot waits for its reaper to end (after ending its tree
// for a kill-on-close job) before leaving it to a later sweep.
constexpr auto kReaperExitWait = std::chrono::seconds(2);
// Records read in one go; more wait for the next round.
constexpr std::size_t kReadBatch = 16;

// Reapers that had not ended when their slot was dropped; each sweep reaps
// those that have. Process-wide, as the reapers are the client's children,
// and never destroyed, so that slots dropped during exit can still use it.
class LateReapers {
 public:
  void add(UniqueFd pidfd) {
    std::lock_guard lk(mu_);
    fds_.push_back(std::move(pidfd));
  }
  void sweep() {
    std::lock_guard lk(mu_);
    std::erase_if(fds_, [](const UniqueFd& fd) {
      siginfo_t info{};
      int r = ::waitid(P_PIDFD, static_cast<id_t>(fd.get()), &info, WEXITED | WNOHANG);
      return r != 0 || info.si_pid != 0;
    });
  }

 private:
  std::mutex mu_;
  std::vector<UniqueFd> fds_;
};

LateReapers& late_reapers() {
  static LateReapers* const late = std::make_unique<LateReapers>().release();
  return *late;
}

ExitStatus status_of(const reaper::EventRecord& e, std::optional<int> job_code) {
  ExitStatus st;
  if (e.how == CLD_EXITED) {
    st.code = e.value;
  } else {
    st.signal = e.value;
    if (e.value == SIGKILL && job_code) st.code = job_code;
  }
  st.user_time = std::chrono::microseconds(e.user_usec);
  return st;
}

}  // namespace

void reaper::sweep_late_reapers() { late_reapers().sweep(); }

ProcessSlot::ProcessSlot(int pid, UniqueFd pidfd, std::uint64_t start_time, Reaper reaper)
    : pid_(pid), pidfd_(std::move(pidfd)), start_time_(start_time), reaper_(std::move(reaper)) {}

ProcessSlot::~ProcessSlot() {
  // The reaper sees the end of its socket: it ends what it must and exits.
  reaper_.link.reset();
  if (reaper_.pidfd) {
    pollfd p{reaper_.pidfd.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kReaperExitWait).count()));
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(reaper_.pidfd.get()), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0) {
      late_reapers().add(std::move(reaper_.pidfd));
    }
  }
  late_reapers().sweep();
}

bool ProcessSlot::reaped() const {
  std::lock_guard lk(mu_);
  return status_.has_value();
}

std::optional<ExitStatus> ProcessSlot::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

void ProcessSlot::set_job_exit_code(int code) {
  std::lock_guard lk(mu_);
  if (!status_) job_exit_code_ = code;
}

SysResult<void> ProcessSlot::kill() {
  std::lock_guard lk(mu_);
  if (status_) return {};
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return std::unexpected(SysError::last("pidfd_send_signal"));
  }
  return {};
}

SysResult<void> ProcessSlot::send_locked(char command, std::uint64_t seq) {
  if (reaper_gone_) return {};
  reaper::CommandRecord c{static_cast<reaper::Command>(command), seq};
  for (;;) {
    if (::send(reaper_.link.get(), &c, sizeof c, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof c)) return {};
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) {
      lost_reaper_locked();
      return {};
    }
    return std::unexpected(SysError::last("send"));
  }
}

SysResult<void> ProcessSlot::start() {
  std::lock_guard lk(mu_);
  return send_locked(static_cast<char>(reaper::Command::Go), 0);
}

SysResult<std::uint64_t> ProcessSlot::request_end_tree() {
  std::lock_guard lk(mu_);
  const std::uint64_t ticket = ++tickets_;
  if (auto r = send_locked(static_cast<char>(reaper::Command::EndTree), ticket); !r) return std::unexpected(r.error());
  return ticket;
}

bool ProcessSlot::await_end_tree(std::uint64_t ticket, Clock::time_point until) {
  return pump([&] { return ended_ >= ticket; }, until);
}

SysResult<bool> ProcessSlot::end_tree(std::chrono::milliseconds limit) {
  auto ticket = request_end_tree();
  if (!ticket) return std::unexpected(ticket.error());
  return await_end_tree(*ticket, Clock::now() + limit);
}

SysResult<void> ProcessSlot::hold_kill_on_close(bool on) {
  std::lock_guard lk(mu_);
  if (on) {
    if (kill_on_close_holds_++ == 0) return send_locked(static_cast<char>(reaper::Command::KillOnClose), 0);
  } else if (kill_on_close_holds_ > 0 && --kill_on_close_holds_ == 0) {
    return send_locked(static_cast<char>(reaper::Command::NoKillOnClose), 0);
  }
  return {};
}

std::vector<PinnedProcess> ProcessSlot::tree() const {
  {
    std::lock_guard lk(mu_);
    if (reaper_gone_) return {};
  }
  // The reaper is reaped only when the slot is dropped: its number holds.
  return pinned_descendants(reaper_.pid);
}

std::uint64_t ProcessSlot::reaped_user_ticks() const {
  auto r = read_process(reaper_.pid);
  return r ? r->child_user_ticks : 0;
}

void ProcessSlot::lost_reaper_locked() {
  reaper_gone_ = true;
  // The program died with it (its parent-death signal), unseen; what else
  // the tree held is out of reach now.
  if (!status_) {
    ExitStatus st;
    st.signal = SIGKILL;
    st.code = job_exit_code_;
    status_ = st;
  }
  ended_ = tickets_;
  cv_.notify_all();
}

bool ProcessSlot::pump(const std::function<bool()>& done, std::optional<Clock::time_point> until) {
  std::unique_lock lk(mu_);
  for (bool tried = false;; tried = true) {
    if (done() || reaper_gone_) return done();
    if (tried && until && Clock::now() >= *until) return false;
    if (reading_) {
      if (until) {
        cv_.wait_until(lk, *until, [&] { return !reading_; });
      } else {
        cv_.wait(lk, [&] { return !reading_; });
      }
      continue;
    }
    reading_ = true;
    lk.unlock();
    int timeout = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    pollfd p{reaper_.link.get(), POLLIN, 0};
    reaper::EventRecord got[kReadBatch];
    std::size_t count = 0;
    bool gone = false;
    if (::poll(&p, 1, timeout) > 0) {
      while (count < kReadBatch) {
        ssize_t n = ::recv(reaper_.link.get(), &got[count], sizeof got[count], MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof got[count])) {
          ++count;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        gone = n == 0 || (n < 0 && errno != EAGAIN);
        break;
      }
    }
    lk.lock();
    reading_ = false;
    cv_.notify_all();
    for (std::size_t i = 0; i < count; ++i) {
      const auto& e = got[i];
      if (e.event == reaper::Event::Exited && !status_) status_ = status_of(e, job_exit_code_);
      if (e.event == reaper::Event::TreeEnded) ended_ = std::max(ended_, e.seq);
    }
    if (gone) lost_reaper_locked();
  }
}

SysResult<std::optional<ExitStatus>> ProcessSlot::try_reap() {
  pump([&] { return status_.has_value(); }, Clock::now());
  std::lock_guard lk(mu_);
  return status_;
}

SysResult<ExitStatus> ProcessSlot::reap() {
  pump([&] { return status_.has_value(); }, std::nullopt);
  std::lock_guard lk(mu_);
  return *status_;
}

SysResult<std::optional<ExitStatus>> ProcessSlot::reap_within(std::chrono::milliseconds limit) {
  pump([&] { return status_.has_value(); }, Clock::now() + limit);
  std::lock_guard lk(mu_);
  return status_;
}

// --- Child -------------------------------------------------------------------

Child::Child(std::shared_ptr<ProcessSlot> slot, UniqueFd in, UniqueFd out, UniqueFd err)
    : slot_(std::move(slot)), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

Child::~Child() { discard(); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    discard();
    slot_ = std::move(o.slot_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

void Child::discard() {
  if (!slot_ || slot_->reaped()) return;
  // The whole tree: what the program started would otherwise live on.
  (void)slot_->request_end_tree();
  (void)slot_->reap();
}

SysResult<void> Child::kill() {
  if (!slot_) return std::unexpected(SysError{"kill", ESRCH, {}});
  return slot_->kill();
}

SysResult<ExitStatus> Child::wait() {
  if (!slot_) return std::unexpected(SysError{"waitid", ECHILD, {}});
  return slot_->reap();
}

SysResult<std::optional<ExitStatus>> Child::try_wait() {
  if (!slot_) return std::unexpected(SysError{"waitid", ECHILD, {}});
  return slot_->try_reap();
}

SysResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  if (!slot_) return std::unexpected(SysError{"waitid", ECHILD, {}});
  return slot_->reap_within(limit);
}

}  // namespace vt::platform
