#pragma once
// The package facts' semantic version: the runtime's reader.
#include "runtime/semver.hpp"

namespace vt::app::manifest {

using vt::parse_semver;
using vt::SemVer;

}  // namespace vt::app::manifest
