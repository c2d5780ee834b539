// The updater's page commands: a check answers a rid under which the
// plugin keeps the release; download, install and download_and_install name
// it. See updater.hpp for the shapes.
#include <deque>
#include <mutex>
#include <optional>

#include "runtime/runtime.hpp"
#include "shell/core/plugins/call_args.hpp"
#include "shell/core/plugins/updater.hpp"

namespace vt::shell::plugins::updater {

namespace {

// Releases by rid, one plugin's (so one application's) own. The bytes of a
// download are big: only the latest one is kept.
class ReleaseStore {
 public:
  std::uint64_t keep(Release r) {
    std::lock_guard lk(mu_);
    const std::uint64_t rid = next_++;
    entries_.push_back(Entry{rid, std::move(r), std::nullopt});
    while (entries_.size() > kKeptReleases) entries_.pop_front();
    return rid;
  }
  std::optional<Release> release(std::uint64_t rid) const {
    std::lock_guard lk(mu_);
    const Entry* e = find(rid);
    return e ? std::optional<Release>(e->release) : std::nullopt;
  }
  void keep_bytes(std::uint64_t rid, std::string bytes) {
    std::lock_guard lk(mu_);
    for (Entry& e : entries_) e.bytes.reset();
    if (Entry* e = find(rid)) e->bytes = std::move(bytes);
  }
  // Moved out for an install: a failed one needs a new download (a copy
  // kept for a retry would double the memory of a large artifact).
  std::optional<std::string> take_bytes(std::uint64_t rid) {
    std::lock_guard lk(mu_);
    Entry* e = find(rid);
    if (!e || !e->bytes) return std::nullopt;
    return std::exchange(e->bytes, std::nullopt);
  }

 private:
  struct Entry {
    std::uint64_t rid;
    Release release;
    std::optional<std::string> bytes;
  };
  Entry* find(std::uint64_t rid) {
    for (Entry& e : entries_) {
      if (e.rid == rid) return &e;
    }
    return nullptr;
  }
  const Entry* find(std::uint64_t rid) const { return const_cast<ReleaseStore*>(this)->find(rid); }

  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::deque<Entry> entries_;
};

using Store = std::shared_ptr<ReleaseStore>;

Result<std::uint64_t> read_rid(const Json& args, std::string_view key) {
  if (!args.is_object() || !args.contains("rid") || args["rid"].is_null()) {
    return fail(invalid_args(key, "missing `rid`"));
  }
  const Json& rid = args["rid"];
  if (rid.is_number_unsigned()) return rid.get<std::uint64_t>();
  if (rid.is_number_integer() && rid.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(rid.get<std::int64_t>());
  return fail(invalid_args(key, "`rid` is not a release id"));
}

std::string unknown_rid(std::uint64_t rid) { return "Unknown update rid " + std::to_string(rid); }

void settle(Resolver& done, const Status& st) {
  if (st)
    done.resolve(Json(nullptr));
  else
    done.reject(Json(st.error()));
}

asio::awaitable<void> check_task(AppHandle app, Store store, Resolver done) {
  auto updater = Updater::for_app(app);
  if (!updater) co_return done.reject(Json(updater.error()));
  auto found = co_await updater->check();
  if (!found) co_return done.reject(Json(found.error()));
  if (!*found) co_return done.resolve(Json(nullptr));
  const Release& r = **found;
  Json reply{
      {"version", r.version}, {"currentVersion", updater->current_version()}, {"notes", r.notes}, {"date", r.pub_date}};
  reply["rid"] = store->keep(r);
  done.resolve(std::move(reply));
}

// What a command naming a rid works on, found before its task starts.
struct RidCall {
  Updater updater;
  Release release;
  Store store;
  std::uint64_t rid;
};

asio::awaitable<void> download_task(RidCall c, Resolver done) {
  auto bytes = co_await c.updater.download(c.release, {}, {});
  if (!bytes) co_return done.reject(Json(bytes.error()));
  c.store->keep_bytes(c.rid, std::move(*bytes));
  done.resolve(Json(nullptr));
}

asio::awaitable<void> install_task(RidCall c, Resolver done) {
  auto bytes = c.store->take_bytes(c.rid);
  if (!bytes) co_return done.reject(Json("Update " + std::to_string(c.rid) + " has not been downloaded"));
  settle(done, co_await c.updater.install(c.release, std::move(*bytes)));
}

asio::awaitable<void> download_and_install_task(RidCall c, Resolver done) {
  settle(done, co_await c.updater.download_and_install(c.release, {}, {}));
}

using RidTask = asio::awaitable<void> (*)(RidCall, Resolver);

PluginCommand rid_command(Store store, std::string key, RidTask task) {
  return [store = std::move(store), key = std::move(key), task](const AppHandle& app, PluginCall call, Resolver done) {
    auto rid = read_rid(call.args, key);
    if (!rid) return done.reject(Json(rid.error()));
    auto release = store->release(*rid);
    if (!release) return done.reject(Json(unknown_rid(*rid)));
    auto updater = Updater::for_app(app);
    if (!updater) return done.reject(Json(updater.error()));
    Runtime::global().spawn(task(RidCall{std::move(*updater), std::move(*release), store, *rid}, std::move(done)));
  };
}

}  // namespace

Plugin plugin() {
  auto store = std::make_shared<ReleaseStore>();
  Plugin p;
  p.name = std::string(kName);
  p.commands.emplace("check", [store](const AppHandle& app, PluginCall, Resolver done) {
    Runtime::global().spawn(check_task(app, store, std::move(done)));
  });
  p.commands.emplace("download", rid_command(store, "updater.download", &download_task));
  p.commands.emplace("install", rid_command(store, "updater.install", &install_task));
  p.commands.emplace("download_and_install",
                     rid_command(store, "updater.download_and_install", &download_and_install_task));
  return p;
}

}  // namespace vt::shell::plugins::updater
