#pragma once
// Failures as values. `Result<T>` carries a ready-to-show text; `SysError`
// keeps the origin of an operating-system failure until a boundary formats it.
#include <cerrno>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace vt {

// std::expected that may not be dropped: g++ 12 does not warn on a discarded
// std::expected, so every function returning one would need its own
// [[nodiscard]]. A failure dropped on purpose is written `(void)f();` with the
// reason beside it. A discarded `co_await f()` is seen by clang only (g++ 12
// checks neither this attribute nor one on the coroutine there); the
// sanitizer build catches it.
template <class T, class E>
class Expected;

namespace error_detail {
template <class T, class E>
std::true_type derives_expected(const std::expected<T, E>*);
std::false_type derives_expected(const void*);
template <class U>
inline constexpr bool is_unexpected = false;
template <class G>
inline constexpr bool is_unexpected<std::unexpected<G>> = true;
// What std::expected compares as a value: neither an expected nor an unexpected.
template <class U>
concept plain_value =
    !decltype(derives_expected(static_cast<const U*>(nullptr)))::value && !is_unexpected<std::remove_cv_t<U>>;
}  // namespace error_detail

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  constexpr Expected() = default;
  constexpr Expected(const Base& b) : Base(b) {}
  constexpr Expected(Base&& b) noexcept(std::is_nothrow_move_constructible_v<Base>) : Base(std::move(b)) {}

  // Comparisons of its own: to std::expected's, an Expected on the other
  // side is no exact match for an expected, so they take it for a value.
  friend constexpr bool operator==(const Expected& x, const Expected& y) {
    return static_cast<const Base&>(x) == static_cast<const Base&>(y);
  }
  template <class T2, class E2>
  friend constexpr bool operator==(const Expected& x, const Expected<T2, E2>& y) {
    return static_cast<const Base&>(x) == static_cast<const std::expected<T2, E2>&>(y);
  }
  template <class T2, class E2>
  friend constexpr bool operator==(const Expected& x, const std::expected<T2, E2>& y) {
    return static_cast<const Base&>(x) == y;
  }
  template <class G>
  friend constexpr bool operator==(const Expected& x, const std::unexpected<G>& e) {
    return static_cast<const Base&>(x) == e;
  }
  template <error_detail::plain_value U>
  friend constexpr bool operator==(const Expected& x, const U& v) {
    return static_cast<const Base&>(x) == v;
  }
};

template <class T>
using Result = Expected<T, std::string>;

using Status = Expected<void, std::string>;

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
using SysResult = Expected<T, SysError>;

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
#define VT_TRY_IMPL_(expr, r)                                             \
  (__extension__({                                                        \
    auto r = (expr);                                                      \
    if (!r.has_value()) return ::std::unexpected(::std::move(r).error()); \
    ::std::move(r).value();                                               \
  }))

#define VT_CO_TRY(decl, expr) VT_CO_TRY_IMPL_(decl, expr, VT_TRY_CAT_(vt_co_try_r_, __COUNTER__))
#define VT_CO_TRY_IMPL_(decl, expr, r)                                     \
  auto r = (expr);                                                         \
  if (!r.has_value()) co_return ::std::unexpected(::std::move(r).error()); \
  decl = ::std::move(*r)

#define VT_CO_TRY_STATUS(expr)                                                                     \
  do {                                                                                             \
    auto vt_co_try_s_ = (expr);                                                                    \
    if (!vt_co_try_s_.has_value()) co_return ::std::unexpected(::std::move(vt_co_try_s_).error()); \
  } while (false)

#define VT_TRY_CAT_(a, b) VT_TRY_CAT2_(a, b)
#define VT_TRY_CAT2_(a, b) a##b
