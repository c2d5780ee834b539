#include "platform/data_protect.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform::protect {

DataProtector::DataProtector(DataProtector&& o) noexcept : key_(std::exchange(o.key_, {})) {}

DataProtector::~DataProtector() = default;

Result<DataProtector> DataProtector::open_existing(const std::filesystem::path&) {
  return unsupported::text("令牌保护");
}

Result<DataProtector> DataProtector::open_or_create(const std::filesystem::path&) {
  return unsupported::text("令牌保护");
}

Result<std::string> DataProtector::protect(std::string_view) const { return unsupported::text("令牌保护"); }

Result<std::string> DataProtector::unprotect(std::string_view) const { return unsupported::text("令牌保护"); }

}  // namespace vt::platform::protect
