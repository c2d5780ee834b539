#pragma once
// Diagnostics collection through the sidecar's script
// (<sidecar>/diagnostics/collect_diagnostics.py): the client fixes the
// command line and reads the script's verdict from the last line of its
// standard output.
//
// Thread rules: a task on the async runtime; the script runs on its own
// and is awaited without holding a worker.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"

namespace vt::records {

struct CollectPaths {
  std::filesystem::path python;  // the sidecar's interpreter
  std::filesystem::path sidecar_dir;
  std::filesystem::path exec_data_dir;
};

// <sidecar>/diagnostics/collect_diagnostics.py
[[nodiscard]] std::filesystem::path collect_script_path(const std::filesystem::path& sidecar_dir);
// <exec data>/diagnostics, where the script writes its packages.
[[nodiscard]] std::filesystem::path collected_diagnostics_dir(const std::filesystem::path& exec_data_dir);

// The script's reply object when its "ok" is true; otherwise one of
// "sidecar 未初始化（无法收集诊断）" (no paths), "诊断脚本缺失：{}（sidecar
// 未组装完整？）", "执行诊断脚本失败：{}", "诊断脚本输出不可解析：{}；stdout={}；stderr={}",
// "收集失败：{}".
[[nodiscard]] boost::asio::awaitable<Result<json::Json>> collect_diagnostics(Runtime& rt,
                                                                             std::optional<CollectPaths> paths);

}  // namespace vt::records
