#include "relay.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <iostream>
#include <utility>

namespace vt::devcp {

namespace asio = boost::asio;

namespace {

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string text_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Relay::Relay(asio::any_io_executor ex) : ex_(std::move(ex)) {}

void Relay::note(std::string text) {
  std::cout << "dev-control-plane: " << text << std::endl;
  events_.push_back(Json{{"at", unix_ms(std::chrono::system_clock::now())}, {"text", std::move(text)}});
  while (events_.size() > kKeptEvents) events_.pop_front();
}

void Relay::expect_client(LoginId login) {
  if (session_ == 0) client_login_ = login;
}

bool Relay::admits(LoginId login) const { return login != 0 && (session_ == 0 || login == client_login_); }

std::optional<std::uint64_t> Relay::attach(Peer peer, LoginId login) {
  if (!admits(login)) {
    note("a session of another login was refused: the client's is connected");
    return std::nullopt;
  }
  if (session_ != 0) {
    end_calls(session_, "the session was replaced by a newer one");
    if (peer_.close) peer_.close();
  }
  session_ = ++sessions_seen_;
  client_login_ = login;
  peer_ = std::move(peer);
  client_.clear();
  version_.clear();
  since_ = std::chrono::system_clock::now();
  note(fmt::format("session {} opened", session_));
  return session_;
}

void Relay::detach(std::uint64_t session) {
  if (session != session_) return;
  end_calls(session, "the client's session ended");
  note(fmt::format("session {} closed", session));
  session_ = 0;
  peer_ = {};
}

void Relay::end_calls(std::uint64_t session, const std::string& why) {
  for (auto& [id, p] : pending_) {
    if (p->session != session || p->reply) continue;
    p->ended = why;
    p->timer.cancel();
  }
}

void Relay::on_frame(std::uint64_t session, std::string_view text) {
  if (session != session_) return;
  auto frame = parse_object(text);
  if (!frame) {
    note("a frame that is no JSON object was dropped");
    return;
  }
  if (text_of(*frame, "type") == "register") {
    client_ = text_of(*frame, "client");
    version_ = text_of(*frame, "version");
    note(fmt::format("client registered: {} {}", client_, version_));
    return;
  }
  auto id = frame->find("id");
  if (frame->contains("method") || id == frame->end() || !id->is_string()) return;
  auto it = pending_.find(id->get<std::string>());
  if (it == pending_.end() || it->second->session != session) return;
  const bool ok = frame->contains("result");
  note(fmt::format("reply {}: {}", it->first, ok ? "result" : "error"));
  it->second->reply = std::move(*frame);
  it->second->timer.cancel();
}

asio::awaitable<Result<Json>> Relay::call(std::string method, Json params, std::chrono::seconds limit) {
  if (session_ == 0) co_return fail("no client connected");
  const std::string id = fmt::format("dev-{}", next_id_++);
  auto pending = std::make_shared<Pending>(ex_);
  pending->session = session_;
  pending_.emplace(id, pending);
  ++calls_;
  note(fmt::format("request {}: {}", id, method));
  Json request{{"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
  peer_.send(dump(request));

  pending->timer.expires_after(limit);
  boost::system::error_code ec;
  co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  pending_.erase(id);
  if (pending->reply) co_return std::move(*pending->reply);
  if (!pending->ended.empty()) co_return fail(pending->ended);
  note(fmt::format("request {}: no reply within {} s", id, limit.count()));
  co_return fail(fmt::format("no reply within {} s", limit.count()));
}

Json Relay::state() const {
  Json events = Json::array();
  for (const auto& e : events_) events.push_back(e);
  return Json{{"connected", session_ != 0},
              {"session", session_},
              {"client", client_},
              {"version", version_},
              {"since", session_ != 0 ? Json(unix_ms(since_)) : Json(nullptr)},
              {"calls", calls_},
              {"events", std::move(events)}};
}

}  // namespace vt::devcp
