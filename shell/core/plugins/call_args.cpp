#include "shell/core/plugins/call_args.hpp"

#include "runtime/json.hpp"
#include "runtime/runtime.hpp"

namespace vt::shell::plugins {

namespace {

// A null argument counts as not given.
const Json* given(const Json& args, std::string_view name) {
  const Json* v = json::member(args, name);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

asio::awaitable<void> blocking_task(Runtime& rt, Resolver done, std::function<Result<Json>()> work,
                                    std::shared_ptr<AsyncSemaphore> share = {}) {
  Result<Json> r = fail("unfinished");
  AsyncSemaphore::Guard turn;
  if (share) turn = co_await share->lock();
  try {
    r = co_await rt.run_blocking(std::move(work));
  } catch (const std::exception& e) {
    r = fail(e.what());
  }
  turn.release();
  if (r)
    done.resolve(std::move(*r));
  else
    done.reject(Json(r.error()));
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view what) {
  return "invalid args for " + std::string(key) + ": " + std::string(what);
}

Result<std::string> required_text(const Json& args, std::string_view key, std::string_view name) {
  const Json* v = given(args, name);
  if (v == nullptr) return fail(invalid_args(key, "missing `" + std::string(name) + "`"));
  if (!v->is_string()) return fail(invalid_args(key, "`" + std::string(name) + "` is not a text"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const Json& args, std::string_view key, std::string_view name) {
  const Json* v = given(args, name);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return fail(invalid_args(key, "`" + std::string(name) + "` is not a text"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> optional_bool(const Json& args, std::string_view key, std::string_view name, bool fallback) {
  const Json* v = given(args, name);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) return fail(invalid_args(key, "`" + std::string(name) + "` is not a boolean"));
  return v->get<bool>();
}

void run_blocking(Runtime& rt, Resolver done, std::function<Result<Json>()> work) {
  rt.spawn(blocking_task(rt, std::move(done), std::move(work)));
}

void run_blocking(Runtime& rt, std::shared_ptr<AsyncSemaphore> share, Resolver done,
                  std::function<Result<Json>()> work) {
  rt.spawn(blocking_task(rt, std::move(done), std::move(work), std::move(share)));
}

}  // namespace vt::shell::plugins
