#include "src/workspace/sidecar.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "platform/env.hpp"
#include "platform/known_folders.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "src/client/vt_log.hpp"

namespace vt::workspace {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links; an error counts as no
}

bool qualifies(const fs::path& dir) {
  const SidecarPaths p = sidecar_paths_in(dir);
  return regular_file(p.python_exe) && regular_file(p.launcher_script);
}

std::optional<fs::path> dev_source_dir() {
  auto v = platform::env_get(kDevSourceDirVar);
  if (!v || v->empty() || !text::valid_utf8(*v)) return std::nullopt;
  return fs::path(*v);
}

// Rust-style debug form of an optional path: None, or Some("…") escaped.
std::string debug_form(const std::optional<fs::path>& p) {
  if (!p) return "None";
  std::string out = "Some(\"";
  for (char c : p->string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

}  // namespace

fs::path SidecarPaths::rpa_script() const { return dir / "rpa" / "rpa_client.mjs"; }

SidecarPaths sidecar_paths_in(const fs::path& dir) {
  SidecarPaths p;
  p.dir = dir;
  p.python_exe = dir / "python" / "bin" / "python3";
  p.node_exe = dir / "node" / "bin" / "node";
  p.launcher_script = dir / "launch_exec_host.py";
  return p;
}

std::optional<SidecarPaths> probe_sidecar_dir(const std::optional<fs::path>& base) {
  std::vector<fs::path> candidates;
  if (base) {
    candidates.push_back(*base / "resources" / "sidecar");
    candidates.push_back(*base / "sidecar");
    candidates.push_back(*base);
  }
  if (auto dev = dev_source_dir()) candidates.push_back(*dev / "resources" / "sidecar");
  for (const auto& c : candidates) {
    if (qualifies(c)) return sidecar_paths_in(c);
  }
  return std::nullopt;
}

std::optional<SidecarPaths> locate_sidecar() {
  if (auto exe = platform::executable_dir()) {
    if (auto found = probe_sidecar_dir(*exe)) return found;
  }
  if (auto dev = dev_source_dir()) return probe_sidecar_dir(*dev);
  return std::nullopt;
}

SidecarCell& sidecar_paths_cell() {
  static SidecarCell cell;
  return cell;
}

const std::optional<SidecarPaths>& init_sidecar_paths(const std::optional<fs::path>& resource_dir, SidecarCell& cell) {
  const auto& settled = cell.get_or_init([&] {
    auto found = probe_sidecar_dir(resource_dir);
    return found ? found : locate_sidecar();
  });
  if (settled) {
    log::info(client::target::lib, "[runtime] 已定位 sidecar: {}", settled->dir.string());
  } else {
    log::warn(client::target::lib, "[runtime] 未找到 sidecar（将回退系统运行时）。resource_dir={}",
              debug_form(resource_dir));
  }
  return settled;
}

const std::optional<SidecarPaths>& sidecar_paths(SidecarCell& cell) {
  return cell.get_or_init([] { return locate_sidecar(); });
}

fs::path exec_data_dir() {
  auto v = platform::env_get("VT_EXEC_DATA_DIR");
  if (v && text::valid_utf8(*v) && !text::is_blank(*v)) return fs::path(*v);
  return client::data_root() / "runtime";
}

fs::path updates_dir() { return exec_data_dir() / "updates"; }

}  // namespace vt::workspace
