// The slot of the running engine: install, stop, the stdin line, status,
// and the exit notifier.
#include <fmt/format.h>

#include <exception>
#include <thread>

#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "selvarn-zph-local-host/src/host/pipe_io.hpp"
#include "zph_local_host/engine_host.hpp"

namespace vt::host {

struct EngineSlot::State {
  explicit State(EngineTimings t) : timings(t) {}
  const EngineTimings timings;
  std::mutex start_mu;
  std::mutex mu;
  std::optional<EngineProcess> engine;
  std::uint64_t generation = 0;
  // A send ran out of time part-way through its line: whatever is written
  // next would be glued to that piece, so nothing is until the next start.
  bool input_cut = false;
  // Engines whose tree did not end within the limit: dropping them would
  // wait for it without end, so they stay here and end with the shell job.
  std::vector<platform::Child> stuck;

  std::optional<EngineProcess> take_if(std::uint64_t gen) {
    std::lock_guard lk(mu);
    if (!engine || generation != gen) return std::nullopt;
    return std::exchange(engine, std::nullopt);
  }
};

namespace {

// `line` without its trailing Unicode white space.
std::string_view trim_end(std::string_view line) {
  const std::string_view kept = text::trim_unicode(line);
  if (kept.empty()) return {};
  return line.substr(0, static_cast<std::size_t>(kept.data() - line.data()) + kept.size());
}

constexpr std::string_view kInputCutText = "写 zph stdin 失败: 上一行只写入了一部分，请重启本地 zph 后再发送";

using text::path_text;

}  // namespace

EngineSlot::EngineSlot(EngineTimings timings) : state_(std::make_shared<State>(timings)) {
  // Writes to an engine that has gone must come back as EPIPE.
  ignore_sigpipe();
}

EngineSlot::~EngineSlot() = default;

EngineSlot& EngineSlot::global() {
  // Never torn down: an engine recorded at exit ends with the shell job, not
  // in a static destructor.
  static EngineSlot* slot = std::make_unique<EngineSlot>().release();
  return *slot;
}

const EngineTimings& EngineSlot::timings() const { return state_->timings; }

std::unique_lock<std::mutex> EngineSlot::lock_start() { return std::unique_lock(state_->start_mu); }

std::uint64_t EngineSlot::install(EngineProcess engine) {
  std::optional<EngineProcess> old;
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(state_->mu);
    old = std::exchange(state_->engine, std::move(engine));
    gen = ++state_->generation;
    state_->input_cut = false;
  }
  return gen;  // `old` goes here, outside the lock
}

bool EngineSlot::stop() {
  State& s = *state_;
  std::lock_guard lk(s.mu);
  if (!s.engine) return false;
  EngineProcess e = std::move(*s.engine);
  s.engine.reset();
  // Every failure here is ignored: the kill below ends the engine anyway.
  // After a cut line the shutdown request would not arrive as a line.
  if (!std::exchange(s.input_cut, false)) {
    (void)write_all_within(e.stdin_pipe.get(), kShutdownLine, s.timings.stdin_write_limit);
  }
  std::this_thread::sleep_for(s.timings.stop_grace);
  if (const auto proc = e.child.handle()) (void)proc.end_tree(s.timings.tree_end_limit);
  (void)e.child.wait_for(s.timings.tree_end_limit);
  if (e.child.has_process()) s.stuck.push_back(std::move(e.child));
  return true;
}

Status EngineSlot::send_line(std::string_view line) {
  State& s = *state_;
  std::lock_guard lk(s.mu);
  if (!s.engine) return fail("本地 zph 未启动");
  if (s.input_cut) return fail(std::string(kInputCutText));
  std::string bytes(trim_end(line));
  bytes += '\n';
  std::size_t written = 0;
  if (auto r = write_all_within(s.engine->stdin_pipe.get(), bytes, s.timings.stdin_write_limit, &written); !r) {
    // A line reaches the engine whole or not at all.
    s.input_cut = written > 0;
    return fail(fmt::format("写 zph stdin 失败: {}", r.error().text()));
  }
  return {};
}

nlohmann::json EngineSlot::status() const {
  State& s = *state_;
  std::lock_guard lk(s.mu);
  if (!s.engine) return nlohmann::json{{"running", false}};
  return nlohmann::json{{"pid", s.engine->child.pid()},
                        {"profile", kEngineProfile},
                        {"running", true},
                        {"workspace", path_text(s.engine->workspace)}};
}

bool EngineSlot::holds(std::uint64_t generation) const { return process_group(generation).has_value(); }

std::optional<int> EngineSlot::group_of(State& s, std::uint64_t generation) {
  std::lock_guard lk(s.mu);
  if (!s.engine || s.generation != generation) return std::nullopt;
  // The engine leads a session of its own: its pid is its group id.
  return s.engine->child.pid();
}

std::optional<int> EngineSlot::process_group(std::uint64_t generation) const { return group_of(*state_, generation); }

std::function<std::optional<int>()> EngineSlot::process_group_watch(std::uint64_t generation) const {
  return [weak = std::weak_ptr<State>(state_), generation]() -> std::optional<int> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return group_of(*s, generation);
  };
}

void EngineSlot::notify_exit(std::uint64_t generation, platform::ProcessHandle process,
                             std::shared_ptr<const HostCallbacks> callbacks) {
  std::weak_ptr<State> weak = state_;
  const auto delay = state_->timings.exit_event_delay;
  auto body = [weak, generation, delay, process = std::move(process), callbacks = std::move(callbacks)]() mutable {
    try {
      std::this_thread::sleep_for(delay);
      callbacks->emit(std::string(kEngineExitEvent), nlohmann::json{{"code", 0}}, {});
      callbacks.reset();
      // Ends when the engine ends: by itself, or killed by a stop.
      if (process) (void)process.wait();
      if (auto s = weak.lock()) {
        auto ended = s->take_if(generation);
        (void)ended;  // released here, outside the slot's lock
      }
      process = {};
    } catch (const std::exception& e) {
      log::warn(kHostLogTarget, "[zph] 退出通知线程异常: {}", e.what());
    }
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    log::warn(kHostLogTarget, "[zph] 无法创建退出通知线程: {}", e.what());
  }
}

bool stop_engine() { return EngineSlot::global().stop(); }

Status send_line(std::string_view line) { return EngineSlot::global().send_line(line); }

}  // namespace vt::host
