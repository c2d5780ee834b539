#include "src/zph_local/zph_local.hpp"

namespace vt::app {

// No engine is ever started by this build, so there is never one to stop.
bool stop_engine() { return false; }

Reply cmd_zph_local_stop(const CommandCall&) { return json::Json(stop_engine()); }

}  // namespace vt::app
