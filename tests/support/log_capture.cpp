#include "tests/support/log_capture.hpp"

#include <memory>
#include <utility>

namespace vt::test {

namespace {
class CaptureSink final : public log::Sink {
 public:
  explicit CaptureSink(LogCapture& c) : c_(c) {}
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override { c_.add({r.level, std::string(r.target), std::string(r.text)}); }
  void flush() override {}

 private:
  LogCapture& c_;
};
}  // namespace

LogCapture& LogCapture::get() {
  static LogCapture* instance = [] {
    static LogCapture c;
    log::install_sink(std::make_unique<CaptureSink>(c), log::Level::Trace);
    return &c;
  }();
  return *instance;
}

std::vector<LogCapture::Entry> LogCapture::entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

void LogCapture::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

std::vector<LogCapture::Entry> LogCapture::take() {
  std::lock_guard lk(mu_);
  return std::exchange(entries_, {});
}

void LogCapture::add(Entry e) {
  std::lock_guard lk(mu_);
  entries_.push_back(std::move(e));
}

bool LogCapture::contains(const std::string& needle) const { return count(needle) > 0; }

bool LogCapture::contains(log::Level level, const std::string& needle) const {
  std::lock_guard lk(mu_);
  for (const auto& e : entries_) {
    if (e.level == level && e.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::size_t LogCapture::count(const std::string& needle) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.text.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace vt::test
