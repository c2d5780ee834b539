#pragma once
// The process's log facade: records with a level and a target (the writer's
// module path; each layer names its own, the runtime "vt_runtime") go to one
// installed sink.
//
// Thread rules: every function may be called from any thread. The sink is
// installed at most once per process; later attempts change nothing.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace vt::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level l);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
  Level level;
  std::string_view target;
  std::string_view text;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs `sink` with `max_level` unless a sink is already installed.
// Returns false (and drops `sink`) when one was.
bool install_sink(std::unique_ptr<Sink> sink, Level max_level);

void write(Level level, std::string_view target, std::string_view text);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace vt::log
