#include "deploy_io.hpp"

#include "platform/small_file.hpp"
#include "runtime/error.hpp"

namespace vt::host::deploy_io {

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

std::optional<std::string> read_whole(const std::filesystem::path& p, std::size_t max_bytes) {
  auto bytes = platform::read_small_file(p.string(), max_bytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace vt::host::deploy_io
