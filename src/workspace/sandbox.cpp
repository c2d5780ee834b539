#include "src/workspace/sandbox.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <limits>

#include "platform/confined_read.hpp"
#include "platform/env.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "src/client/data_dir.hpp"
#include "src/client/vt_log.hpp"
#include "src/workspace/sidecar.hpp"

namespace vt::workspace {

namespace {

using json::Json;

// A rules file is a handful of keys; anything this large is no rules file.
constexpr std::size_t kMaxRulesFileBytes = 1 << 20;

Result<std::uint64_t> unsigned_field(const Json& v, std::string_view key, std::uint64_t max) {
  if (!v.is_number_unsigned()) return fail(fmt::format("{} 须为非负整数", key));
  auto n = v.get<std::uint64_t>();
  if (n > max) return fail(fmt::format("{} 超出范围（最大 {}）", key, max));
  return n;
}

Result<bool> bool_field(const Json& v, std::string_view key) {
  if (!v.is_boolean()) return fail(fmt::format("{} 须为 true 或 false", key));
  return v.get<bool>();
}

// A JSON string as written in a Rust-style debug list: quotes, backslashes
// and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

void apply_switches(client::SandboxRules& r) {
  if (auto v = env_bool("VT_SANDBOX_ENABLED")) r.enabled = *v;
  if (auto v = env_u64("VT_SANDBOX_MAX_PROCESSES")) r.max_processes = static_cast<std::uint32_t>(*v);  // low 32 bits
  if (auto v = env_u64("VT_SANDBOX_MAX_MEMORY_MB")) r.max_memory_mb = *v;
  if (auto v = env_u64("VT_SANDBOX_MAX_CPU_SECS")) r.max_cpu_secs = *v;
  if (auto v = env_bool("VT_SANDBOX_KILL_ON_CLOSE")) r.kill_on_close = *v;
  if (auto v = platform::env_get("VT_SANDBOX_EXTRA_WRITE_ROOTS"); v && text::valid_utf8(*v)) {
    auto pieces = split_root_list(*v);
    if (!pieces.empty()) r.extra_write_roots = std::move(pieces);
  }
}

// The file's record, or none when it cannot be read (silently), is too
// large or cannot be parsed (with the Warn line). The folder is held as the
// data folder holds its own and the file read beneath it: a link at either
// name is refused with a Warn line and never followed; a FIFO, a device or
// a folder at the file's name is never opened.
std::optional<client::SandboxRules> read_rules_file(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kSandboxRulesFile;
  auto held = client::DataDir::open(folder, false);
  if (!held) {
    (void)client::refused_data_folder(folder, "", held.error());
    return std::nullopt;
  }
  auto text = platform::read_file_unfollowed(held->root(), kSandboxRulesFile, kMaxRulesFileBytes);
  if (!text && text.error().err == EFBIG) {
    log::warn(client::target::sandbox, "[sandbox] 规则文件过大（上限 {} 字节，用默认值）：{}", kMaxRulesFileBytes,
              file.string());
    return std::nullopt;
  }
  if (!text && text.error().err == ELOOP) {
    log::warn(client::target::sandbox, "[sandbox] 规则文件是链接（已拒绝，用默认值）：{}", file.string());
    return std::nullopt;
  }
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  auto rules = parse_sandbox_rules(*text);
  if (!rules) {
    log::warn(client::target::sandbox, "[sandbox] 规则文件解析失败（用默认值）：{}：{}", file.string(), rules.error());
    return std::nullopt;
  }
  log::info(client::target::sandbox, "[sandbox] 已加载规则 {}", file.string());
  return std::move(*rules);
}

}  // namespace

Result<client::SandboxRules> parse_sandbox_rules(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("规则文件须为 JSON 对象");
  client::SandboxRules r;
  for (const auto& [key, v] : doc->items()) {
    if (key == "max_processes") {
      auto n = VT_TRY(unsigned_field(v, key, std::numeric_limits<std::uint32_t>::max()));
      r.max_processes = static_cast<std::uint32_t>(n);
    } else if (key == "max_memory_mb") {
      auto n = VT_TRY(unsigned_field(v, key, std::numeric_limits<std::uint64_t>::max()));
      r.max_memory_mb = n;
    } else if (key == "max_cpu_secs") {
      auto n = VT_TRY(unsigned_field(v, key, std::numeric_limits<std::uint64_t>::max()));
      r.max_cpu_secs = n;
    } else if (key == "kill_on_close") {
      auto b = VT_TRY(bool_field(v, key));
      r.kill_on_close = b;
    } else if (key == "enabled") {
      auto b = VT_TRY(bool_field(v, key));
      r.enabled = b;
    } else if (key == "extra_write_roots") {
      if (!v.is_array()) return fail("extra_write_roots 须为字符串数组");
      for (const Json& e : v) {
        if (!e.is_string()) return fail("extra_write_roots 须为字符串数组");
        r.extra_write_roots.push_back(e.get<std::string>());
      }
    }
  }
  return r;
}

client::SandboxRules load_sandbox_rules(const std::optional<std::filesystem::path>& folder) {
  client::SandboxRules r;
  if (folder) {
    if (auto from_file = read_rules_file(*folder)) r = std::move(*from_file);
  }
  apply_switches(r);
  host::RootCheck checked = validate_sandbox_paths(r.extra_write_roots);
  r.extra_write_roots.clear();
  for (const auto& a : checked.accepted) r.extra_write_roots.push_back(text::to_valid_utf8(a));
  r.rejected_extra_roots = std::move(checked.rejected);
  if (!r.rejected_extra_roots.empty()) {
    log::warn(client::target::sandbox, "[sandbox] 以下额外可写根被拒绝（不安全或不存在）：{}",
              joined(r.rejected_extra_roots, "；"));
  }
  if (!r.extra_write_roots.empty()) {
    std::vector<std::string> items;
    for (const auto& a : r.extra_write_roots) items.push_back(debug_quoted(a));
    log::info(client::target::sandbox, "[sandbox] 额外可写根 {} 项：[{}]", r.extra_write_roots.size(),
              joined(items, ", "));
  }
  return r;
}

SandboxRulesCell& sandbox_rules_cell() {
  static SandboxRulesCell cell;
  return cell;
}

void init_sandbox_rules(SandboxRulesCell& cell) {
  client::SandboxRules r = load_sandbox_rules(exec_data_dir());
  log::info(client::target::sandbox,
            "[sandbox] 规则：enabled={} max_processes={} max_memory_mb={} max_cpu_secs={} kill_on_close={}", r.enabled,
            r.max_processes, r.max_memory_mb, r.max_cpu_secs, r.kill_on_close);
  (void)cell.set(std::move(r));  // a reader that came first keeps its rules
}

const client::SandboxRules& sandbox_rules(SandboxRulesCell& cell) {
  return cell.get_or_init([] { return load_sandbox_rules(std::nullopt); });
}

std::vector<std::string> extra_write_roots_snapshot(SandboxRulesCell& cell) {
  return sandbox_rules(cell).extra_write_roots;
}

std::vector<std::string> split_root_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ';' && text[i] != ',' && text[i] != '\n') continue;
    std::string_view piece = text::trim_unicode(text.substr(start, i - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

std::optional<bool> env_bool(const std::string& name) {
  auto v = platform::env_get(name);
  if (!v || !text::valid_utf8(*v)) return std::nullopt;
  std::string_view t = text::trim_unicode(*v);
  return !(t == "0" || t == "no" || t == "false");
}

std::optional<std::uint64_t> env_u64(const std::string& name) {
  auto v = platform::env_get(name);
  if (!v || !text::valid_utf8(*v)) return std::nullopt;
  std::string_view t = text::trim_unicode(*v);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace vt::workspace
