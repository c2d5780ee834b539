// The engine's output relays: lines to the client log (masked) and to the
// pages (unchanged).
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "runtime/text.hpp"
#include "selvarn-zph-local-host/src/host/pipe_io.hpp"
#include "zph_local_host/engine_host.hpp"

namespace vt::host {

LineMask::LineMask(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
  std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
  // Longest first: a value that holds another is masked whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
}

std::string LineMask::apply(std::string_view line) const {
  std::string out(line);
  for (const std::string& secret : secrets_) text::replace_all(out, secret, kMaskedValue);
  return out;
}

namespace {

// The relay's lines the pages have not taken yet. Shared with the taken
// callbacks, which may run after the relay has ended.
class UntakenPieces : public std::enable_shared_from_this<UntakenPieces> {
 public:
  // Waits until fewer than the limit are out, then counts one more.
  void wait_for_room() {
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return out_ < kMaxUntakenEnginePieces; });
    ++out_;
  }
  // The callback that counts one back once the pages have taken it.
  EventTaken on_taken() {
    return [self = shared_from_this()] {
      {
        std::lock_guard lk(self->mu_);
        --self->out_;
      }
      self->room_.notify_one();
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable room_;
  std::size_t out_ = 0;
};

}  // namespace

void relay_engine_output(EngineStream stream, platform::UniqueFd pipe, std::shared_ptr<const HostCallbacks> callbacks,
                         std::shared_ptr<const LineMask> mask) {
  const std::string tag = stream == EngineStream::Out ? "out" : "err";
  const std::string event(stream == EngineStream::Out ? kEngineOutEvent : kEngineErrEvent);
  auto untaken = std::make_shared<UntakenPieces>();
  LineReader reader(pipe.get());
  while (auto line = reader.next()) {
    // What follows a line that is not UTF-8 is not relayed either.
    if (!text::valid_utf8(*line)) break;
    std::string_view body = *line;
    if (body.ends_with('\n')) {
      body.remove_suffix(1);
      if (body.ends_with('\r')) body.remove_suffix(1);
    }
    if (text::trim_unicode(body).empty()) continue;
    // Before the line is logged: a relay held here reads nothing more, and
    // the engine blocks on its pipe until the pages catch up.
    untaken->wait_for_room();
    callbacks->log(tag, mask ? mask->apply(body) : std::string(body));
    callbacks->emit(event, nlohmann::json(std::string(body)), untaken->on_taken());
  }
  // From here the engine's writes to this stream fail instead of blocking.
  pipe.reset();
}

}  // namespace vt::host
