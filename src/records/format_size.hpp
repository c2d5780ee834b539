#pragma once
// Byte counts as the self-check and the repair actions show them: one
// decimal, a blank and B, KB, MB or GB (1024 steps; GB is the largest
// unit, so 3 TiB shows as "3072.0 GB"). Pure; any thread.
#include <cstdint>
#include <string>

namespace vt::records {

[[nodiscard]] std::string format_size(std::uint64_t bytes);

}  // namespace vt::records
