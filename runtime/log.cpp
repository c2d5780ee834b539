#include "runtime/log.hpp"

#include <atomic>
#include <mutex>

namespace vt::log {

namespace {
struct Facade {
  std::once_flag once;
  std::atomic<Sink*> sink{nullptr};
  std::atomic<int> max_level{0};
  std::unique_ptr<Sink> owned;
};

Facade& facade() {
  static Facade f;
  return f;
}
}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

bool install_sink(std::unique_ptr<Sink> sink, Level max_level) {
  Facade& f = facade();
  bool installed = false;
  std::call_once(f.once, [&] {
    f.owned = std::move(sink);
    f.max_level.store(static_cast<int>(max_level));
    f.sink.store(f.owned.get());
    installed = true;
  });
  return installed;
}

void write(Level level, std::string_view target, std::string_view text) {
  Facade& f = facade();
  Sink* s = f.sink.load(std::memory_order_acquire);
  if (s == nullptr || static_cast<int>(level) > f.max_level.load(std::memory_order_relaxed)) return;
  if (!s->enabled(level, target)) return;
  s->log(Record{level, target, text});
}

}  // namespace vt::log
