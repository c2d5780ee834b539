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

[[nodiscard]] inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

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

// Propagation of a failed Result/Status/SysResult.
//
//   auto u = VT_TRY(parse_url(text));   // Result<Url>: yields the Url
//   VT_TRY(write_file(path, bytes));    // Status: yields nothing
//
// The expression is evaluated once (its value is moved into a local); on
// failure the enclosing function returns std::unexpected(error), so its
// return type must be an expected with the same error type. A GNU statement
// expression (g++ and clang): `return` inside it leaves the enclosing
// function.
//
// Not for coroutines: a coroutine cannot `return`, and g++ refuses co_await
// inside a statement expression. There use the statement form below, whose
// expression may hold the co_await:
//
//   VT_CO_TRY(auto body, co_await fetch(url));   // Result<T> into a declaration
//   VT_CO_TRY_STATUS(co_await save(cfg));       // Status
//
// VT_CO_TRY expands to several statements in the enclosing scope (so the
// declaration stays visible): give it a block of its own under an if.
#define VT_TRY(expr) VT_TRY_IMPL_(expr, VT_TRY_CAT_(vt_try_r_, __COUNTER__))
#define VT_TRY_IMPL_(expr, r)                                              \
  (__extension__({                                                         \
    auto r = (expr);                                                       \
    if (!r.has_value()) return ::std::unexpected(::std::move(r).error()); \
    ::std::move(r).value();                                                \
  }))

#define VT_CO_TRY(decl, expr) VT_CO_TRY_IMPL_(decl, expr, VT_TRY_CAT_(vt_co_try_r_, __COUNTER__))
#define VT_CO_TRY_IMPL_(decl, expr, r)                                     \
  auto r = (expr);                                                         \
  if (!r.has_value()) co_return ::std::unexpected(::std::move(r).error()); \
  decl = ::std::move(*r)

#define VT_CO_TRY_STATUS(expr)                                              \
  do {                                                                      \
    auto vt_co_try_s_ = (expr);                                             \
    if (!vt_co_try_s_.has_value())                                          \
      co_return ::std::unexpected(::std::move(vt_co_try_s_).error());       \
  } while (false)

#define VT_TRY_CAT_(a, b) VT_TRY_CAT2_(a, b)
#define VT_TRY_CAT2_(a, b) a##b
