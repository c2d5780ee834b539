#pragma once
// The three messages of the session protocol: the request envelope read
// from the control plane, the reply envelope sent back, and the register
// message that opens every connection. All are compact JSON with keys in
// byte order.
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/json.hpp"

namespace vt::app::protocol {

using Json = json::Json;

// Every failed request is answered with this code.
inline constexpr int kErrorCode = -32000;

// A text frame is a request when it parses as an object with "method".
bool is_request(const Json& frame);

// "method" when it is a string, else the empty text.
std::string method_of(const Json& request);
// "params" as sent, or null when absent (a reference into `request`).
const Json& params_of(const Json& request);
// "id" as sent, or null when absent.
Json id_of(const Json& request);

// {"id":..,"result":..} or {"error":{"code":-32000,"message":..},"id":..}.
std::string reply_frame(const Json& id, const Result<Json>& outcome);

// {"client":"quillon-client","type":"register","version":"0.2.11"}.
std::string register_frame();

// A member of an object parameter by exact name; absent when `params` is
// not an object or has no such member.
const Json* member(const Json& params, std::string_view name);
// The member when it is a string, else none.
const std::string* string_member(const Json& params, std::string_view name);

}  // namespace vt::app::protocol
