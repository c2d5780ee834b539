#pragma once
// File helpers the deploy module's parts share.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vt::host::deploy_io {

// The largest state or template file the deployment reads whole.
inline constexpr std::size_t kMaxDeployFileBytes = std::size_t{64} << 20;

// The system's error as the platform renders it ("message (os error N)").
std::string error_text(const std::error_code& ec);

// The whole regular file, or none when it cannot be read to the end (a
// FIFO, device or folder fails at once; so does a file over `max_bytes`).
std::optional<std::string> read_whole(const std::filesystem::path& p, std::size_t max_bytes = kMaxDeployFileBytes);

}  // namespace vt::host::deploy_io
