#pragma once
// What a page command's body gets and gives: the call record (application
// handle and arguments), argument readers with their fixed rejection texts,
// and the reply. Every subsystem writes its command bodies over these.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "shell/core/app.hpp"

namespace vt::client {

// The reasons of argument errors (the third placeholder of the rejection).
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);
// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// Reads a call's arguments by exact key. Each reader gives the value, the
// "not given" mark (std::nullopt) of an optional kind, or the complete
// rejection text. A body that is a JSON binary value is a raw byte payload:
// every key fails. A body that is no object has no keys.
class Args {
 public:
  Args(std::string command, json::Json body) : command_(std::move(command)), body_(std::move(body)) {}

  const std::string& command() const { return command_; }

  [[nodiscard]] Result<std::string> text(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key) const;
  [[nodiscard]] Result<std::vector<std::string>> texts(std::string_view key) const;
  // A non-negative integer that fits 64 (or 32) unsigned bits; null = not given.
  [[nodiscard]] Result<std::optional<std::uint64_t>> optional_count_u64(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::uint32_t>> optional_count_u32(std::string_view key) const;
  [[nodiscard]] Result<std::optional<json::Json>> optional_value(std::string_view key) const;
  [[nodiscard]] Result<json::Json> object(std::string_view key) const;

 private:
  // The present value, nullptr when missing; error for a bytes payload.
  [[nodiscard]] Result<const json::Json*> find(std::string_view key) const;
  std::string fail_text(std::string_view key, std::string_view reason) const;

  std::string command_;
  json::Json body_;
};

// What a body gets: the application handle and the call's arguments.
struct CommandCall {
  shell::AppHandle app;
  Args args;
};

// A body's outcome: the reply value, or the ready-to-show rejection text.
using Reply = Result<json::Json>;

}  // namespace vt::client
