// The state of a started child: its program, its reaper, and the records
// the reaper sends.
#include "platform/linux/process_slot.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/process_table.hpp"
#include "platform/linux/reaper.hpp"

namespace vt::platform {

namespace {

// Records read in one go; more wait for the next round.
constexpr std::size_t kReadBatch = 16;
// A destroyed Child whose program still runs: how long ending its tree may
// take (each of two steps; see end_tree).
constexpr auto kDiscardWait = std::chrono::seconds(2);

// Until `until`: true once `pidfd`'s process has ended.
bool await_exit(int pidfd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    if (left <= 0 || r < 0) return false;
  }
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

ProcessSlot::ProcessSlot(int pid, UniqueFd pidfd, std::uint64_t start_time, Reaper reaper, TreeForm form)
    : pid_(pid), pidfd_(std::move(pidfd)), start_time_(start_time), form_(form), reaper_(std::move(reaper)) {}

ProcessSlot::~ProcessSlot() {
  // The reaper sees the end of its socket: it ends what it must and exits,
  // and the spawner thread reaps it then; nothing here waits for that.
  reaper_.link.reset();
  if (!reaper_.pidfd) return;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(reaper_.pidfd.get()), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0) {
    reaper::reap_when_ended(reaper_.pidfd.release());
  }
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

// The fallback's reaper may have been stopped by what it holds, or killed
// (its tree then lives on under the system's reaper): the client kills what
// it can pin below the reaper itself.
void ProcessSlot::kill_tree_directly() const {
  if (form_ != TreeForm::Shared) return;
  for (const auto& p : tree()) (void)p.kill();
}

SysResult<std::uint64_t> ProcessSlot::request_end_tree() {
  kill_tree_directly();
  std::lock_guard lk(mu_);
  if (form_ == TreeForm::Shared && !reaper_gone_) {
    (void)::syscall(SYS_pidfd_send_signal, reaper_.pidfd.get(), SIGCONT, nullptr, 0);
  }
  const std::uint64_t ticket = ++tickets_;
  if (auto r = send_locked(static_cast<char>(reaper::Command::EndTree), ticket); !r) return std::unexpected(r.error());
  return ticket;
}

bool ProcessSlot::await_end_tree(std::uint64_t ticket, Clock::time_point until) {
  return pump([&] { return ended_ >= ticket; }, until);
}

void ProcessSlot::kill_reaper_now() {
  std::lock_guard lk(mu_);
  if (!reaper_gone_) (void)::syscall(SYS_pidfd_send_signal, reaper_.pidfd.get(), SIGKILL, nullptr, 0);
}

bool ProcessSlot::kill_reaper(Clock::time_point until) {
  kill_tree_directly();
  {
    std::lock_guard lk(mu_);
    if (reaper_gone_) return true;
    (void)::syscall(SYS_pidfd_send_signal, reaper_.pidfd.get(), SIGKILL, nullptr, 0);
  }
  // Once it has ended its socket is at its end too.
  if (!await_exit(reaper_.pidfd.get(), until)) return false;
  pump([] { return false; }, Clock::now() + std::chrono::milliseconds(100));
  std::lock_guard lk(mu_);
  return reaper_gone_;
}

SysResult<bool> ProcessSlot::end_tree(std::chrono::milliseconds limit) {
  auto ticket = request_end_tree();
  if (!ticket) return std::unexpected(ticket.error());
  if (await_end_tree(*ticket, Clock::now() + limit)) return true;
  return kill_reaper(Clock::now() + limit);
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

SysResult<ExitStatus> ProcessHandle::wait() const {
  if (!slot_) return std::unexpected(SysError{"waitid", ECHILD, {}});
  return slot_->reap();
}

SysResult<bool> ProcessHandle::end_tree(std::chrono::milliseconds limit) const {
  if (!slot_) return std::unexpected(SysError{"kill", ESRCH, {}});
  return slot_->end_tree(limit);
}

Child::~Child() { discard(); }

int Child::pid() const { return slot_ ? slot_->pid() : 0; }

bool Child::has_process() const { return slot_ && !slot_->reaped(); }

TreeForm Child::form() const { return slot_ ? slot_->form() : TreeForm::Shared; }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    discard();
    slot_ = std::move(o.slot_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    exit_notice_ = std::move(o.exit_notice_);
  }
  return *this;
}

void Child::discard() {
  if (!slot_ || slot_->reaped()) return;
  // The whole tree: what the program started would otherwise live on.
  (void)slot_->end_tree(std::chrono::duration_cast<std::chrono::milliseconds>(kDiscardWait));
  (void)slot_->reap_within(std::chrono::duration_cast<std::chrono::milliseconds>(kDiscardWait));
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
