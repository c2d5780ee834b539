#pragma once
// Template bodies of app.hpp.
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace vt::shell {

template <class F>
auto AppHandle::on_main(F fn) const -> boost::asio::awaitable<decltype(fn())> {
  namespace asio = boost::asio;
  using R = decltype(fn());
  auto ex = co_await asio::this_coro::executor;
  std::exception_ptr ep;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
  // The frame stays suspended until the handler runs, so the references hold.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        run_on_main([&, ex, h] {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              out.emplace(true);
            } else {
              out.emplace(fn());
            }
          } catch (...) {
            ep = std::current_exception();
          }
          asio::post(ex, std::move(*h));
        });
      },
      asio::use_awaitable);
  if (ep) std::rethrow_exception(ep);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace vt::shell
