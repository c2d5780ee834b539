#include "platform/process.hpp"

#include <utility>

namespace vt::platform {

// Every backend's Child holds its slot and the parent's ends of its pipes.
Child::Child(std::shared_ptr<ProcessSlot> slot, UniqueFd in, UniqueFd out, UniqueFd err, UniqueFd exit_notice)
    : slot_(std::move(slot)),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)),
      exit_notice_(std::move(exit_notice)) {}

}  // namespace vt::platform
