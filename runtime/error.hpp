#pragma once
// Failures as values. `Result<T>` carries a ready-to-show text; `SysError`
// keeps the origin of an operating-system failure until a boundary formats it.
#include <cerrno>
#include <expected>
#include <string>
#include <utility>

namespace vt {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// "message (os error N)", the platform's rendering of a system error.
std::string os_error_text(int err);

struct [[nodiscard]] SysError {
  std::string op;    // the failing step, e.g. "open"
  int err = 0;       // errno of that step
  std::string path;  // the object it worked on, may be empty

  static SysError last(std::string op, std::string path = {}) { return {std::move(op), errno, std::move(path)}; }
  // The system error as the user sees it: strerror + " (os error N)".
  std::string text() const { return os_error_text(err); }
  // Diagnostic form naming the step and the object.
  std::string describe() const;
};

template <class T>
using SysResult = std::expected<T, SysError>;

}  // namespace vt
