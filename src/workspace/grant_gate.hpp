#pragma once
// What the file methods and program runs need of the grant flow: the store
// that remembers the user's answers and the host environment through which
// it asks and audits. The application passes its grant service's pair; a
// test passes its own.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "platform/confined_dir.hpp"
#include "runtime/error.hpp"
#include "src/client/page_roots.hpp"
#include "zph_local_host/grants.hpp"
#include "zph_local_host/host_env.hpp"

namespace vt::workspace {

struct GrantGate {
  host::GrantStore* store = nullptr;
  std::shared_ptr<const host::HostEnv> env;
};

// The target as the grant flow returns it (canonical; a relative path taken
// under `root`), or the flow's refusal text unchanged. The extra write roots
// come from the environment's sandbox rules. May wait for the user.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> resolve_target_path(const GrantGate& gate, std::string root,
                                                                              std::string path, host::GrantOp op);

// The same for a root held as it was set: the flow judges the target
// against the held canonical root and never resolves the root again.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> resolve_target_path(const GrantGate& gate,
                                                                              const client::HeldRoot& root,
                                                                              std::string path, host::GrantOp op);

// The page's root for one request: the folder it was set as, still that
// folder now. A root that has become a link, another folder or nothing
// since is refused ("工作区目录已被替换或移走：…"), as is one that names no
// folder at all or cannot be opened ("工作区目录无法打开：…"). Blocking.
[[nodiscard]] Result<client::HeldRoot> check_held_root(const client::PageRoot& root);
// The refusal of check_held_root for a held root that failed to open with
// `err`, naming `root_text`.
[[nodiscard]] std::string held_root_refusal(std::string_view root_text, int err);

// Where a judged target is acted on: the folder it was judged under (the
// workspace root, a granted folder or an extra root) held open, and the
// target's path beneath it. A target let through wherever it lies is
// acted on exactly as judged: beneath "/" with no link followed.
struct JudgedTarget {
  platform::ConfinedDir base;
  std::string rel;
};

// Opens the judged folder for `target`, the canonical answer of the flow
// to a request on `root` with `op`. Blocking (file-system calls).
[[nodiscard]] SysResult<JudgedTarget> open_judged(const GrantGate& gate, const std::string& root,
                                                  const std::string& target, host::GrantOp op);
// The same beneath a held root, opened again only as the folder it was set
// as (ESTALE or ELOOP otherwise); session grants count for `bit` (any
// operation for 0).
[[nodiscard]] SysResult<JudgedTarget> open_judged(const GrantGate& gate, const client::HeldRoot& root,
                                                  const std::string& target, std::uint8_t bit);

// The absolute `target` acted on exactly as it stands: beneath "/" with no
// link followed. Blocking.
[[nodiscard]] SysResult<JudgedTarget> open_exactly(const std::string& target);

// What the gate judged, as the one value the act takes: the canonical
// target and where it is acted on. Nothing is looked up by path again.
struct Judged {
  std::string target;
  JudgedTarget at;
};

// The whole gate for a request of a page: the page's root as it was set
// (refused when it has become a link or another folder), the grant flow for
// `op` against that held root (a relative path is taken inside it; may wait
// for the user), then the folder the target was judged under, opened.
// Fails with the ready-to-show text. The opening blocks briefly.
[[nodiscard]] boost::asio::awaitable<Result<Judged>> judge(const GrantGate& gate, const client::PageRoot& entry,
                                                           std::string path, host::GrantOp op);

}  // namespace vt::workspace
