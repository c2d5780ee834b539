#include "shell/core/plugins/file_system.hpp"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/confined_dir.hpp"
#include "platform/fd.hpp"
#include "shell/core/plugins/call_args.hpp"
#include "shell/core/plugins/manifest_build.hpp"

namespace vt::shell::plugins::file_system {

namespace fs = std::filesystem;

namespace {

using platform::UniqueFd;

struct OpenFile {
  OpenFile(UniqueFd f, std::string w, std::string p) : fd(std::move(f)), window(std::move(w)), path(std::move(p)) {}
  UniqueFd fd;
  std::string window;
  std::string path;  // as called, for error texts
  std::mutex mu;     // one write at a time per handle
};

struct Files {
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<OpenFile>> open;
  std::uint64_t next = 1;
};

struct Context {
  Runtime* runtime = nullptr;
  std::shared_ptr<AsyncSemaphore> share = std::make_shared<AsyncSemaphore>(kFileCommandThreads);
  PathVarsFn folders;
  Files files;
};

std::string forbidden(const std::string& path) { return "forbidden path: " + path; }

struct WriteMode {
  bool append = false;
  bool create = true;
  bool create_new = false;
  bool truncate = true;
};

[[nodiscard]] Result<WriteMode> write_mode(const Json& o, std::string_view key, bool allow_truncate_option) {
  WriteMode m;
  auto append = optional_bool(o, key, "append", false);
  auto create = optional_bool(o, key, "create", true);
  auto create_new = optional_bool(o, key, "createNew", false);
  for (const auto* r : {&append, &create, &create_new}) {
    if (!*r) return std::unexpected(r->error());
  }
  m.append = *append;
  m.create = *create;
  m.create_new = *create_new;
  m.truncate = !m.append;
  if (allow_truncate_option) {
    auto truncate = optional_bool(o, key, "truncate", m.truncate);
    if (!truncate) return std::unexpected(truncate.error());
    m.truncate = *truncate;
  }
  return m;
}

// `data`: a text, written as its UTF-8 bytes, or a list of byte values.
[[nodiscard]] Result<std::string> payload(const Json& args, std::string_view key) {
  auto it = args.is_object() ? args.find("data") : args.end();
  if (!args.is_object() || it == args.end()) return fail(invalid_args(key, "missing `data`"));
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return fail(invalid_args(key, "`data` is neither a text nor a list of bytes"));
  std::string out;
  out.reserve(it->size());
  for (const Json& b : *it) {
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 0xFF) {
      return fail(invalid_args(key, "`data` holds a value that is not a byte"));
    }
    out.push_back(static_cast<char>(b.get<std::int64_t>()));
  }
  return out;
}

// A permitted target as the scopes judged it: its folder held open from
// then on, and its name beneath it. A folder swapped for a link since the
// judgement fails the open instead of leading it outside every scope.
using Judged = ScopedPath;

[[nodiscard]] Result<Judged> permitted(const Context& ctx, const CallScopes& scopes, const std::string& path) {
  const PathVars vars = ctx.folders ? canonical_vars(ctx.folders()) : PathVars{};
  auto judged = judge_scoped_path(scopes, path, vars);
  if (!judged) {
    if (judged.error().empty()) return fail(forbidden(path));
    return fail("failed to open " + path + ": " + judged.error());
  }
  return std::move(*judged);
}

[[nodiscard]] Result<UniqueFd> open_for_write(const Judged& target, const WriteMode& m, const std::string& path) {
  platform::WriteOpen how;
  how.append = m.append;
  how.truncate = m.truncate && !m.append;
  how.create = m.create;
  how.exclusive = m.create_new;
  auto fd = target.dir.open_for_write(target.rel, how);
  if (!fd) return fail("failed to open " + path + ": " + fd.error().text());
  return std::move(*fd);
}

[[nodiscard]] Status write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("failed to write " + path + ": " + os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The tasks hold the application handle: `scopes` points into its authority.
void cmd_write_file(const std::shared_ptr<Context>& ctx, const AppHandle& app, PluginCall call, Resolver done) {
  constexpr std::string_view key = "fs.write_file";
  auto path = required_text(call.args, key, "path");
  if (!path) return done.reject(Json(path.error()));
  auto mode = write_mode(call.args, key, false);
  if (!mode) return done.reject(Json(mode.error()));
  auto bytes = payload(call.args, key);
  if (!bytes) return done.reject(Json(bytes.error()));
  run_blocking(*ctx->runtime, ctx->share, std::move(done),
               [ctx, app, scopes = call.scopes, p = *path, m = *mode, b = std::move(*bytes)]() -> Result<Json> {
                 auto target = permitted(*ctx, scopes, p);
                 if (!target) return std::unexpected(target.error());
                 auto fd = open_for_write(*target, m, p);
                 if (!fd) return std::unexpected(fd.error());
                 if (auto st = write_all(fd->get(), b, p); !st) return std::unexpected(st.error());
                 return Json(nullptr);
               });
}

void cmd_open(const std::shared_ptr<Context>& ctx, const AppHandle& app, PluginCall call, Resolver done) {
  constexpr std::string_view key = "fs.open";
  auto path = required_text(call.args, key, "path");
  if (!path) return done.reject(Json(path.error()));
  auto mode = write_mode(call.args, key, true);
  if (!mode) return done.reject(Json(mode.error()));
  run_blocking(*ctx->runtime, ctx->share, std::move(done),
               [ctx, app, scopes = call.scopes, window = call.origin.window, p = *path, m = *mode]() -> Result<Json> {
                 auto target = permitted(*ctx, scopes, p);
                 if (!target) return std::unexpected(target.error());
                 // The slot is reserved (empty) before the file is opened, so concurrent
                 // opens cannot pass the limit together.
                 std::uint64_t rid = 0;
                 {
                   std::lock_guard lk(ctx->files.mu);
                   if (ctx->files.open.size() >= kMaxOpenFiles) {
                     return fail("too many open files (at most " + std::to_string(kMaxOpenFiles) + ")");
                   }
                   rid = ctx->files.next++;
                   ctx->files.open.emplace(rid, nullptr);
                 }
                 auto fd = open_for_write(*target, m, p);
                 std::lock_guard lk(ctx->files.mu);
                 if (!fd) {
                   ctx->files.open.erase(rid);
                   return std::unexpected(fd.error());
                 }
                 ctx->files.open[rid] = std::make_shared<OpenFile>(std::move(*fd), window, p);
                 return Json(rid);
               });
}

void cmd_write(const std::shared_ptr<Context>& ctx, PluginCall call, Resolver done) {
  constexpr std::string_view key = "fs.write";
  const Json* rid = call.args.is_object() && call.args.contains("rid") ? &call.args["rid"] : nullptr;
  if (rid == nullptr || !rid->is_number_integer() || rid->get<std::int64_t>() < 0) {
    return done.reject(Json(invalid_args(key, "`rid` is not a handle")));
  }
  auto close = optional_bool(call.args, key, "close", false);
  if (!close) return done.reject(Json(close.error()));
  auto bytes = payload(call.args, key);
  if (!bytes) return done.reject(Json(bytes.error()));
  run_blocking(*ctx->runtime, ctx->share, std::move(done),
               [ctx, window = call.origin.window, id = rid->get<std::uint64_t>(), c = *close,
                b = std::move(*bytes)]() -> Result<Json> {
                 std::shared_ptr<OpenFile> f;
                 {
                   std::lock_guard lk(ctx->files.mu);
                   auto it = ctx->files.open.find(id);
                   // Another window's handle reads as unknown: handles are no capability.
                   if (it == ctx->files.open.end() || !it->second || it->second->window != window) {
                     return fail("unknown file handle " + std::to_string(id));
                   }
                   f = it->second;
                 }
                 {
                   std::lock_guard lk(f->mu);
                   if (auto st = write_all(f->fd.get(), b, f->path); !st) return std::unexpected(st.error());
                 }
                 if (c) {
                   std::lock_guard lk(ctx->files.mu);
                   ctx->files.open.erase(id);
                 }
                 return Json(b.size());
               });
}

}  // namespace

Plugin plugin(Runtime& rt, PathVarsFn folders) {
  auto ctx = std::make_shared<Context>();
  ctx->runtime = &rt;
  ctx->folders = std::move(folders);
  Plugin p;
  p.name = std::string(kName);
  p.commands.emplace("write_file", [ctx](const AppHandle& app, PluginCall call, Resolver done) {
    cmd_write_file(ctx, app, std::move(call), std::move(done));
  });
  p.commands.emplace("open", [ctx](const AppHandle& app, PluginCall call, Resolver done) {
    cmd_open(ctx, app, std::move(call), std::move(done));
  });
  p.commands.emplace("write", [ctx](const AppHandle&, PluginCall call, Resolver done) {
    cmd_write(ctx, std::move(call), std::move(done));
  });
  return p;
}

PermissionManifest manifest() {
  PermissionManifest m;
  add_allow_deny(m, "open", "fs.open");
  add_allow_deny(m, "write", "fs.write");
  add_allow_deny(m, "write-file", "fs.write_file");
  Permission all;
  all.identifier = "allow-file-writing";
  all.commands_allow = {"fs.open", "fs.write", "fs.write_file"};
  add_permission(m, std::move(all));
  return m;
}

}  // namespace vt::shell::plugins::file_system
