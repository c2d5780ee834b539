#pragma once
// The approval poller's HTTP client: the client's own libcurl client with a
// 5 s limit on every request, no proxy, and a pending list past its limit
// refused before it is held whole.
#include <memory>

#include "runtime/runtime.hpp"
#include "zph_local_host/approval.hpp"

namespace vt::zph_local {

[[nodiscard]] std::shared_ptr<host::ApprovalHttp> make_approval_http(Runtime& rt = Runtime::global());

}  // namespace vt::zph_local
