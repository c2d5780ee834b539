#pragma once
// File helpers the deploy module's parts share.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vt::host::deploy_io {

// The system's error as the platform renders it ("message (os error N)").
std::string error_text(const std::error_code& ec);

// The whole file, or none when it cannot be opened or read to the end.
std::optional<std::string> read_whole(const std::filesystem::path& p);

// Both files open and hold the same bytes (compared in chunks, never
// whole in memory).
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vt::host::deploy_io
