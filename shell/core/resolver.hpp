#pragma once
// One-shot completion of a page call. Exactly one of resolve/reject takes
// effect; a Resolver dropped unsettled rejects, so no page promise hangs.
// Movable, not copyable; may be settled from any thread (the delivery
// function marshals to wherever the backend needs it).
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

namespace vt::shell {

using Json = nlohmann::json;

class Resolver {
 public:
  using Deliver = std::function<void(bool ok, Json value)>;

  Resolver() = default;
  explicit Resolver(Deliver d) : deliver_(std::move(d)) {}
  Resolver(Resolver&& o) noexcept : deliver_(std::exchange(o.deliver_, nullptr)) {}
  Resolver& operator=(Resolver&& o) noexcept {
    if (this != &o) {
      drop();
      deliver_ = std::exchange(o.deliver_, nullptr);
    }
    return *this;
  }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver() { drop(); }

  void resolve(Json v) { settle(true, std::move(v)); }
  void reject(Json v) { settle(false, std::move(v)); }
  bool settled() const { return !deliver_; }

  static constexpr const char* kDroppedText = "command was dropped without an answer";

 private:
  void settle(bool ok, Json v) {
    if (auto d = std::exchange(deliver_, nullptr)) d(ok, std::move(v));
  }
  void drop() { settle(false, Json(kDroppedText)); }

  Deliver deliver_;
};

}  // namespace vt::shell
