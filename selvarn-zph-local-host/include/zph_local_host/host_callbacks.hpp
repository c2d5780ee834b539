#pragma once
// What the engine host needs of the application around it: the client log,
// events to the pages, the shell job, and the user's allow/deny answer for
// one tool action of the engine. Implemented once by the application.
//
// Thread rules: every operation may be called from any thread, several at
// once; none blocks its caller (ask_approval hands the dialog over and
// returns; its decision arrives later, on another thread).
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace vt::platform {
class Child;
}

namespace vt::host {

// One tool action waiting for the user's decision.
struct ApprovalItem {
  std::string id;  // the bridge's id; never shown
  std::string kind;
  std::string tool;
  std::string target;
  std::string reason;
};

// Called once with the answer (true: allow this once), or released uncalled
// when no answer ever comes.
using ApprovalDecision = std::function<void(bool)>;

// Called once, on any thread, when every page an event went to has taken it
// or never can (its window closed, the loop ended). It must not block.
using EventTaken = std::function<void()>;

class HostCallbacks {
 public:
  virtual ~HostCallbacks() = default;
  // One line of the client log with `stream` ("sys", "out", "err") as its tag.
  virtual void log(const std::string& stream, const std::string& line) const = 0;
  // The event to every page and then the native listeners; failures dropped.
  // `taken`, when set, is called exactly once when the pages are done with
  // it (at once when nothing is delivered), so a caller can pace itself to
  // the pages.
  virtual void emit(const std::string& event, nlohmann::json payload, EventTaken taken) const = 0;
  // Puts the engine into the shell job.
  virtual void attach_to_job(const platform::Child& engine) const = 0;
  virtual void ask_approval(ApprovalItem item, ApprovalDecision decide) const = 0;
};

}  // namespace vt::host
