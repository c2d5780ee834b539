#pragma once
// The page commands of the data folders. Sync rows: they run on the main
// thread inside the dispatcher.
#include "src/client/command_call.hpp"

namespace vt::records {

// vt_data_info {}: never rejects.
[[nodiscard]] client::Reply cmd_vt_data_info(const client::CommandCall& call);
// vt_open_data_dir {which?}: creates the folder when needed and hands it to
// the shell's opener (a path, never a command line). {dir, success: true},
// or "创建目录失败：{}" / "打开目录失败：{}".
[[nodiscard]] client::Reply cmd_vt_open_data_dir(const client::CommandCall& call);

}  // namespace vt::records
