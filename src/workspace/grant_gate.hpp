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

// The page's root for one request: the folder it was set as, still that
// folder now. A root that has become a link, another folder or nothing
// since is refused ("工作区目录已被替换或移走：…"), as is one that names no
// folder at all or cannot be opened ("工作区目录无法打开：…"). Blocking.
[[nodiscard]] Result<client::HeldRoot> check_held_root(const client::PageRoot& root);
// The refusal of check_held_root for a held root that failed to open with
// `err`, naming `root_text`.
[[nodiscard]] std::string held_root_refusal(std::string_view root_text, int err);

// Where a judged target is acted on: the folder of its basis (the workspace
// root, a granted folder, an extra root, the application's folder, the
// folder a question named) held open, and the target's path beneath it.
struct JudgedTarget {
  platform::ConfinedDir base;
  std::string rel;
};

// What the gate judged, as the one value the act takes: the canonical
// target, the basis it was let through on and where it is acted on, the
// basis's folder opened when it was judged. Nothing is looked up by path
// again.
struct Judged {
  std::string target;
  host::GrantBasis basis = host::GrantBasis::Root;
  JudgedTarget at;
  bool on_text = false;  // a name inside the root let through on its text alone
};

// How a name inside the held root is judged: on its text (the act beneath
// the root meets any link on the way), or on its canonical form, where its
// links lead (a name whose act met a link leading out; a history key).
enum class JudgeOn { Text, Canonical };

// The page's root itself as judged: held as it was set (refused as
// check_held_root refuses), opened once. Blocking (brief).
[[nodiscard]] Result<Judged> judge_root(const client::PageRoot& entry);

// The whole gate for a request of a page: the page's root as it was set
// (refused when it has become a link or another folder), the grant flow for
// `op` against that held root (a relative path is taken inside it; may wait
// for the user), then the folder of the verdict's basis, opened. Fails with
// the ready-to-show text. The opening blocks briefly.
// On JudgeOn::Canonical an absolute path is put to the flow in its
// canonical form, so a question names where its links lead and a yes lets
// that place through; a relative one is still never asked about.
[[nodiscard]] boost::asio::awaitable<Result<Judged>> judge(const GrantGate& gate, const client::PageRoot& entry,
                                                           std::string path, host::GrantOp op,
                                                           JudgeOn on = JudgeOn::Text);

// The same check that never asks (file.exists): inside the root, a session
// grant for any operation or an extra root, else the flow's refusal.
[[nodiscard]] Result<Judged> judge_without_asking(const GrantGate& gate, const client::PageRoot& entry,
                                                  std::string_view path, JudgeOn on = JudgeOn::Text);

// What the act on a name judged on its text could not see: whether its
// failure came from a link on the way that leads out of the root (or, with
// `link_at_name`, a link at the name itself, which a write would replace).
// Then the name is judged again with JudgeOn::Canonical and the act redone
// beneath that verdict's folder. False for a target judged otherwise.
// Blocking; called only once the act has failed.
[[nodiscard]] bool needs_canonical(const Judged& judged, bool link_at_name);

}  // namespace vt::workspace
