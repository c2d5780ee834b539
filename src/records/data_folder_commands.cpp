#include "src/records/data_folder_commands.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/atomic_file.hpp"
#include "runtime/text.hpp"
#include "src/records/data_folder.hpp"

namespace vt::records {

using json::Json;

namespace {

constexpr std::string_view kCreateFailed = "创建目录失败：{}";
constexpr std::string_view kOpenFailed = "打开目录失败：{}";

}  // namespace

client::Reply cmd_vt_data_info(const client::CommandCall&) { return data_info_report(); }

client::Reply cmd_vt_open_data_dir(const client::CommandCall& call) {
  auto which = VT_TRY(call.args.optional_text("which"));
  std::optional<std::string_view> named;
  if (which) named = *which;
  auto dir = data_folder_for(named);
  if (auto made = platform::create_dirs(dir); !made) return fail(fmt::format(kCreateFailed, made.error().text()));
  if (Status opened = call.app.services().open_path(dir); !opened) {
    return fail(fmt::format(kOpenFailed, opened.error()));
  }
  return Json{{"dir", text::to_valid_utf8(dir.native())}, {"success", true}};
}

}  // namespace vt::records
