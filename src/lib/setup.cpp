#include "src/lib/setup.hpp"

#include <fmt/format.h>

#include "src/lib/env_policy.hpp"
#include "src/vt_log.hpp"

namespace vt::app {

OnceCell<shell::AppHandle>& shared_app_handle() {
  static OnceCell<shell::AppHandle> cell;
  return cell;
}

OnceCell<shell::AppHandle>& grant_app_handle() {
  static OnceCell<shell::AppHandle> cell;
  return cell;
}

void report_switches() {
  const EnvPairs& removed = stripped_env_overrides();
  if (removed.empty()) {
    log_append("sys", "[开关收口] 环境干净：未发现外部 VT_* 行为开关");
  } else {
    for (const auto& [name, value] : removed) {
      // The value itself never reaches the log: it may be a secret.
      log_append("sys", fmt::format("[开关收口] 摘除环境变量 {}（原值 {} 字节）—— 生产环境不接受外部行为开关", name,
                                    value.size()));
    }
  }
  std::string joined;
  for (const auto& [name, value] : snapshot_behavior_switches()) {
    if (!joined.empty()) joined += "; ";
    joined += name + "=" + value;
  }
  log_append("sys", "[开关收口] 生效值：" + joined);
}

Status run_setup(const shell::AppHandle& app) {
  shared_app_handle().set(app);
  report_switches();
  grant_app_handle().set(app);

  shell::WindowSpec spec;
  spec.label = kMainWindowLabel;
  spec.title = kMainWindowTitle;
  spec.width = 1280;
  spec.height = 800;
  spec.min_width = 900;
  spec.min_height = 600;
  spec.url = "index.html";
  if (auto w = app.create_window(std::move(spec)); !w) {
    return fail("创建主窗口失败: " + w.error());
  }
  return {};
}

}  // namespace vt::app
