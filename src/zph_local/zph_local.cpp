#include "src/zph_local/zph_local.hpp"

namespace vt::app {

// No engine is ever started by this build, so there is never one to stop.
bool stop_engine() { return false; }

}  // namespace vt::app
