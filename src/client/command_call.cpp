#include "src/client/command_call.hpp"

#include <fmt/format.h>

#include <limits>

namespace vt::client {

using json::Json;

namespace {

// How the reader names a value it refuses: its kind, and a scalar's value.
std::string describe(const Json& v) {
  const std::string_view kind = json::kind_name(v);
  switch (v.type()) {
    case Json::value_t::boolean:
      return fmt::format("{} `{}`", kind, v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("{} `{}`", kind, v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("{} `{}`", kind, v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("{} `{}`", kind, v.get<double>());
    case Json::value_t::string:
      return fmt::format("{} {}", kind, json::dump(v));
    default:
      return std::string(kind);
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// A count: a JSON integer in [0, max]; floats never count, even 5.0.
Result<std::uint64_t> read_count(const Json& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
    return n;
  }
  if (v.is_number_integer()) {  // negative (non-negative integers parse as unsigned)
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
    }
    return static_cast<std::uint64_t>(n);
  }
  return fail(invalid_type(v, expected));
}

}  // namespace

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string Args::fail_text(std::string_view key, std::string_view reason) const {
  return invalid_args_text(key, command_, reason);
}

Result<const Json*> Args::find(std::string_view key) const {
  if (body_.is_binary()) return fail(fail_text(key, bytes_payload_reason(command_, key)));
  if (!body_.is_object()) return nullptr;
  auto it = body_.find(key);
  return it == body_.end() ? nullptr : &*it;
}

Result<std::string> Args::text(std::string_view key) const {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (*v == nullptr) return fail(fail_text(key, missing_key_reason(command_, key)));
  if (!(*v)->is_string()) return fail(fail_text(key, invalid_type(**v, "a string")));
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return fail(fail_text(key, invalid_type(**v, "a string")));
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<std::vector<std::string>> Args::texts(std::string_view key) const {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (*v == nullptr) return fail(fail_text(key, missing_key_reason(command_, key)));
  if (!(*v)->is_array()) return fail(fail_text(key, invalid_type(**v, "a sequence")));
  std::vector<std::string> out;
  out.reserve((*v)->size());
  for (const Json& e : **v) {
    if (!e.is_string()) return fail(fail_text(key, invalid_type(e, "a string")));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::optional<std::uint64_t>> Args::optional_count_u64(std::string_view key) const {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (*v == nullptr || (*v)->is_null()) return std::optional<std::uint64_t>();
  auto n = read_count(**v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!n) return fail(fail_text(key, n.error()));
  return std::optional<std::uint64_t>(*n);
}

Result<std::optional<std::uint32_t>> Args::optional_count_u32(std::string_view key) const {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (*v == nullptr || (*v)->is_null()) return std::optional<std::uint32_t>();
  auto n = read_count(**v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return fail(fail_text(key, n.error()));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
}

Result<std::optional<Json>> Args::optional_value(std::string_view key) const {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (*v == nullptr || (*v)->is_null()) return std::optional<Json>();
  return std::optional<Json>(**v);
}

Result<Json> Args::object(std::string_view key) const {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (*v == nullptr) return fail(fail_text(key, missing_key_reason(command_, key)));
  if (!(*v)->is_object()) return fail(fail_text(key, invalid_type(**v, "a map")));
  return **v;
}

}  // namespace vt::client
