#include "src/workspace/exec_ops.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/child_output.hpp"
#include "platform/confined_dir.hpp"
#include "platform/env.hpp"
#include "platform/job.hpp"
#include "platform/path_model.hpp"
#include "platform/process.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "src/client/page_roots.hpp"
#include "src/workspace/proc_job.hpp"
#include "src/workspace/sandbox.hpp"

namespace vt::workspace {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kMissingProgram = "缺少 program 参数";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Unicode white space anywhere: each character start is tried as the front
// of a window of at most four bytes, which the trim eats into only when that
// character is white space.
bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    std::string_view window = s.substr(i, 4);
    if (text::trim_unicode(window).data() != window.data()) return true;
  }
  return false;
}

std::string allowlist_text() {
  std::string out;
  for (auto name : kExecAllowlist) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

bool is_python_name(std::string_view lower) {
  return lower == "python" || lower == "python3" || lower == "python.exe" || lower == "py";
}

bool file_not_folder(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

fs::path absolute_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

std::vector<std::string> args_of(const Json& params) {
  std::vector<std::string> out;
  auto it = params.find("args");
  if (it == params.end() || !it->is_array()) return out;
  for (const auto& a : *it) out.push_back(a.is_string() ? a.get<std::string>() : std::string());
  return out;
}

std::string page_of(const Json& params) {
  auto it = params.find("page");
  if (it != params.end() && it->is_string())
    return std::string(client::page_or_default(it->get_ref<const std::string&>()));
  return std::string(client::kDefaultPage);
}

std::optional<std::string> requested_cwd(const Json& params) {
  auto it = params.find("cwd");
  if (it == params.end() || !it->is_string()) return std::nullopt;
  auto trimmed = text::trim_unicode(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

int exit_code_of(const SysResult<platform::ExitStatus>& st) {
  if (!st) return -1;
  if (st->code) return *st->code;
  if (st->signal) return 128 + *st->signal;
  return -1;
}

// --- One run's processes ----------------------------------------------------

// The run's job and its child. Ending it (job first: with kill-on-close it
// takes whatever the program left behind) blocks, so it happens on the
// blocking pool.
struct Run {
  explicit Run(platform::Job j) : job(std::move(j)) {}
  platform::Job job;
  platform::Child child;
};

// The working folder as judged: the folder the gate let it through on,
// opened when it was judged, and the folder beneath it. Blocking.
Result<platform::ConfinedDir> open_run_folder(const Judged& cwd) {
  auto dir = cwd.at.base.open_dir(cwd.at.rel);
  if (!dir) return fail(fmt::format("工作目录不存在或不是目录: {}", text::visible_text(cwd.target)));
  return std::move(*dir);
}

std::string start_failed(std::string_view program, const std::string& why) {
  return fmt::format("启动进程失败({}): {}", text::visible_text(program), why);
}

// A spawn that failed because the child could not be put into the job (its
// cgroup refused it), as opposed to a program that could not start.
bool join_failed(const SysError& e) { return e.path.ends_with("/cgroup.procs"); }

Result<std::unique_ptr<Run>> start_run(const client::SandboxRules& rules, platform::TreeForm form,
                                       platform::SpawnSpec launch, const std::string& program,
                                       const std::vector<std::string>& never_search) {
  auto made = create_sandbox_job(rules, form);
  if (!made) return fail(fmt::format("创建沙箱失败: {}", made.error()));
  auto run = std::make_unique<Run>(std::move(made->job));

  if (launch.program.find('/') == std::string::npos) {
    auto found = find_on_path(launch.program, platform::env_get("PATH").value_or(""), never_search);
    if (!found) return fail(start_failed(program, os_error_text(ENOENT)));
    launch.program = std::move(*found);
  }

  auto child = run->job.spawn(launch);
  if (!child && join_failed(child.error())) {
    const std::string why =
        fmt::format("AssignProcessToJobObject 失败（err={}）", static_cast<unsigned>(child.error().err));
    if (made->limits_applied) return fail(fmt::format("创建沙箱失败: {}", why));
    // Without the rules' limits a run may go on outside the job.
    launch.form = run->job.form();
    child = platform::spawn(launch);
    if (child) {
      if (auto st = assign_to_sandbox_job(run->job, *child); !st) {
        log::warn(kExecOpsTarget, "[sandbox] 加入沙箱失败（降级执行）：{}", st.error());
      }
    }
  }
  if (!child) return fail(start_failed(program, child.error().text()));
  if (made->limits_applied) log::debug(kExecOpsTarget, "[sandbox] 已启用：限进程数/内存/CPU + 超时杀树");
  run->child = std::move(*child);
  return run;
}

// How long the program itself may take to die once killed at the time limit
// (after the job's own bounded end); a process stuck in the kernel is left
// to the job's close rather than holding the request.
constexpr auto kKillWait = std::chrono::seconds(2);

// At the time limit: every process of the job, then the program itself.
// Every wait here is bounded, whatever the program did to its processes.
void end_run_at_deadline(Run& run) {
  if (auto r = run.job.terminate(1); !r) {
    log::warn(kExecOpsTarget, "[sandbox] 终止作业失败，回退单进程 kill：{}",
              fmt::format("TerminateJobObject 失败（err={}）", static_cast<unsigned>(r.error().err)));
  }
  if (run.child.has_process() && run.child.kill()) (void)run.child.wait_for(kKillWait);
}

asio::awaitable<void> release_run(Runtime& rt, std::unique_ptr<Run> run) {
  auto drop = [r = std::move(run)]() mutable { r.reset(); };
  co_await rt.run_blocking(std::move(drop));
}

}  // namespace

// --- Parts --------------------------------------------------------------------

std::uint64_t effective_timeout(const Json& params) {
  auto it = params.find("timeout");
  if (it == params.end() || !it->is_number_integer()) return kDefaultTimeoutSecs;
  std::uint64_t v = 0;
  if (it->is_number_unsigned()) {
    v = it->get<std::uint64_t>();
  } else {
    auto s = it->get<std::int64_t>();
    if (s < 0) return kDefaultTimeoutSecs;
    v = static_cast<std::uint64_t>(s);
  }
  if (v == 0) return 1;
  return std::min(v, kMaxTimeoutSecs);
}

Status check_program(const Json& params) {
  auto it = params.find("program");
  if (it == params.end() || !it->is_string()) return fail(std::string(kMissingProgram));
  const std::string& p = it->get_ref<const std::string&>();
  if (text::trim_unicode(p).empty()) return fail(std::string(kMissingProgram));
  if (has_white_space(p)) return fail("program 不能包含空白字符（请用 args 传参）");
  if (p.find_first_of("/\\") != std::string::npos) {
    return fail(fmt::format("program 只能是程序名，不能含路径（用内置运行时或系统 PATH）：{}", text::visible_text(p)));
  }
  const std::string lower = ascii_lower(p);
  if (std::find(kExecAllowlist.begin(), kExecAllowlist.end(), lower) == kExecAllowlist.end()) {
    return fail(fmt::format("program 不在白名单: {}（允许: {}）", text::visible_text(p), allowlist_text()));
  }
  return {};
}

ResolvedProgram resolve_program(std::string_view program, std::vector<std::string> args,
                                const std::optional<SidecarPaths>& sidecar) {
  const std::string lower = ascii_lower(program);
  if (lower == "rpa") {
    if (!sidecar) return {"node", std::move(args)};
    const fs::path node = absolute_or_same(sidecar->node_exe);
    const fs::path script = absolute_or_same(sidecar->rpa_script());
    std::error_code ec;  // an error counts as no file
    if (fs::is_regular_file(node, ec) && fs::is_regular_file(script, ec)) {
      args.insert(args.begin(), script.string());
      return {node.string(), std::move(args)};
    }
    log::warn(kExecOpsTarget, "[rpa] 虚拟程序不可用（node={} cli={}）→ 回退裸 node", node.string(), script.string());
    return {"node", std::move(args)};
  }
  if (sidecar) {
    const fs::path* runtime = nullptr;
    if (lower == "node" || lower == "node.exe") runtime = &sidecar->node_exe;
    if (is_python_name(lower)) runtime = &sidecar->python_exe;
    if (runtime != nullptr && file_not_folder(*runtime)) return {absolute_or_same(*runtime).string(), std::move(args)};
  }
  // The name the allow-list accepted, in its own spelling: the system's
  // programs are named in lower case ("SH" finds /usr/bin/sh).
  return {lower, std::move(args)};
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view path_var,
                                        const std::vector<std::string>& never) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  // A folder the control plane can write into, reached by the entry or by
  // a link the candidate is, never supplies the program.
  auto excluded = [&never](const std::string& p) {
    if (never.empty()) return false;
    auto real = platform::canonical_existing(p);
    return !real ||
           std::any_of(never.begin(), never.end(), [&](const auto& f) { return platform::path_inside(*real, f); });
  };
  std::size_t at = 0;
  while (at <= path_var.size()) {
    std::size_t colon = path_var.find(':', at);
    std::string entry(path_var.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    at = colon == std::string_view::npos ? path_var.size() + 1 : colon + 1;
    if (entry.empty() || entry.front() != '/') continue;
    std::string candidate = entry;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0) continue;
    if (excluded(entry) || excluded(candidate)) continue;
    return candidate;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> exec_child_env() {
  auto env = platform::env_snapshot();
  std::erase_if(env, [](const auto& kv) { return kv.first.starts_with("VT_"); });
  return env;
}

CappedOutput cap_output(std::string_view head, std::uint64_t total) {
  std::size_t n = std::min(head.size(), kOutputCap);
  const bool truncated = total > kOutputCap;
  if (head.size() > n) {
    // A character that starts in the last three bytes and ends past the cut
    // goes whole; an invalid one stays and becomes U+FFFD.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
      const auto c = static_cast<unsigned char>(head[n - back]);
      if ((c & 0xC0) == 0x80) continue;
      const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (len > back && text::valid_utf8(head.substr(n - back, len))) n -= back;
      break;
    }
  }
  CappedOutput out{text::to_valid_utf8(head.substr(0, n)), truncated};
  if (truncated) out.text += kTruncatedMarker;
  return out;
}

asio::awaitable<Result<Json>> exec_run(Json params, GrantGate gate) {
  const ExecEnvironment process_wide;
  co_return co_await exec_run(std::move(params), std::move(gate), process_wide);
}

// g++ 12 reports this coroutine's own frame as freed by a mismatched
// operator delete once it awaits the collection (a false report: the
// awaitable frame base allocates and frees it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Result<Json>> exec_run(Json params, GrantGate gate, ExecEnvironment env) {
  if (!params.is_object()) params = Json::object();
  const std::string page = page_of(params);
  const client::PageRoot entry = (env.roots != nullptr ? *env.roots : client::page_roots()).entry(page);
  if (entry.text.empty()) co_return fail(fmt::format("客户端未配置工作区路径（page={}）", text::visible_text(page)));
  if (!entry.held) co_return fail(fmt::format("工作区路径无效: {}", text::visible_text(entry.text)));
  VT_CO_TRY_STATUS(check_program(params));
  const std::string program = params["program"].get<std::string>();

  const auto& sidecar = env.sidecar != nullptr ? *env.sidecar : sidecar_paths();
  ResolvedProgram resolved = resolve_program(program, args_of(params), sidecar);
  // A NUL would cut the argument short on its way to the program.
  for (std::size_t i = 0; i < resolved.args.size(); ++i) {
    if (resolved.args[i].find('\0') != std::string::npos) {
      co_return fail(fmt::format("启动进程失败({}): 参数 {} 含 NUL 字符（{}）", program, i + 1, os_error_text(EINVAL)));
    }
  }

  // The root as it was set: one that has become a link or another folder
  // is refused, never followed, and the flow judges against it as held.
  std::optional<std::string> asked = requested_cwd(params);
  Result<Judged> judged = fail(std::string());
  if (asked) {
    judged = co_await judge(gate, entry, std::move(*asked), host::GrantOp::Exec, JudgeOn::Canonical);
  } else {
    judged = judge_root(entry);
  }
  if (!judged) co_return std::unexpected(std::move(judged.error()));
  auto cwd = std::make_shared<Judged>(std::move(*judged));
  const std::string root_canonical = entry.held->canonical;
  const std::uint64_t secs = effective_timeout(params);

  platform::SpawnSpec launch;
  launch.program = std::move(resolved.executable);
  launch.args = std::move(resolved.args);
  launch.env = exec_child_env();
  const bool piped_input = params.contains("stdin");
  launch.stdin_mode = piped_input ? platform::Stdio::Pipe : platform::Stdio::Null;
  launch.stdout_mode = platform::Stdio::Pipe;
  launch.stderr_mode = platform::Stdio::Pipe;

  // The workspace is the control plane's to fill: a PATH entry into it is
  // never searched (relative entries, the working folder's, never are).
  std::vector<std::string> never_search{root_canonical};
  const client::SandboxRules rules = env.rules != nullptr ? *env.rules : sandbox_rules();
  auto start = [&]() -> Result<std::unique_ptr<Run>> {
    // The program changes into the folder opened here, as it was judged:
    // a swap of its path for a link from now on leads nowhere else.
    auto folder = open_run_folder(*cwd);
    if (!folder) return fail(std::move(folder.error()));
    launch.cwd_dir = std::make_shared<const platform::ConfinedDir>(std::move(*folder));
    return start_run(rules, env.form, std::move(launch), program, never_search);
  };
  Runtime& rt = *env.runtime;
  VT_CO_TRY(std::unique_ptr<Run> run, co_await rt.run_blocking(std::move(start)));

  platform::CollectOptions collecting;
  collecting.keep = kOutputKeep;
  if (piped_input && params["stdin"].is_string()) collecting.input = std::move(params["stdin"].get_ref<std::string&>());
  collecting.time_limit = std::chrono::seconds(secs);
  platform::CollectedRun got = co_await platform::collect_child(run->child, std::move(collecting));

  if (got.timed_out) {
    auto end = [&run] { end_run_at_deadline(*run); };
    co_await rt.run_blocking(std::move(end));
    co_await release_run(rt, std::move(run));
    co_return fail(fmt::format("执行超时（>{}s）", secs));
  }
  // The program has ended: closing its job (which ends what a kill-on-close
  // job still holds) goes on beside the reply rather than before it.
  rt.spawn(release_run(rt, std::move(run)));

  auto out = cap_output(got.out.head, got.out.total);
  auto err = cap_output(got.err.head, got.err.total);
  Json reply = Json::object();
  reply["cwd"] = text::to_valid_utf8(cwd->target);
  reply["exit_code"] = exit_code_of(got.status);
  reply["stdout"] = std::move(out.text);
  reply["stderr"] = std::move(err.text);
  reply["truncated"] = out.truncated || err.truncated;
  co_return reply;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vt::workspace
