#pragma once
// The package facts' semantic version: the runtime's reader.
#include "runtime/semver.hpp"

namespace vt::manifest {

using vt::parse_semver;
using vt::SemVer;

}  // namespace vt::manifest
