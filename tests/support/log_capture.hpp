#pragma once
// Captures log-facade records in memory for the test process. The first
// call installs the capturing sink (a process can install only one sink);
// every later call returns the same instance.
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.hpp"

namespace vt::test {

class LogCapture {
 public:
  struct Entry {
    log::Level level;
    std::string target;
    std::string text;
  };

  static LogCapture& get();

  std::vector<Entry> entries() const;
  void clear();
  std::vector<Entry> take();
  // True when some record's text contains `needle` (at `level`, if given).
  bool contains(const std::string& needle) const;
  bool contains(log::Level level, const std::string& needle) const;
  std::size_t count(const std::string& needle) const;

  void add(Entry e);

 private:
  LogCapture() = default;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Every record since the last take or clear, and forget them.
inline std::vector<LogCapture::Entry> take_logs() { return LogCapture::get().take(); }

}  // namespace vt::test
