#pragma once
// What the grant tests share: a throwaway folder tree, and a scripted host
// environment (a chosen profile folder, switches, a validation that accepts
// existing folders, recorded audit records, native dialogs that answer as
// the test says).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_model.hpp"
#include "zph_local_host/grants.hpp"

namespace vt::host::test {

// A fresh folder under the system's temporary folder, in canonical form,
// removed with everything in it at the end of the test.
class TempTree {
 public:
  explicit TempTree(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl;
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// How the native dialog answers: at once on a dialog thread of its own, or
// not until the test answers it.
enum class Dialog { Allow, Deny, Close, Hold };

class FakeHostEnv final : public HostEnv {
 public:
  explicit FakeHostEnv(std::filesystem::path home) : home_(std::move(home)) {}
  ~FakeHostEnv() override {
    for (auto& t : dialogs_) t.join();
  }

  std::optional<std::filesystem::path> home_dir() const override { return home_; }
  std::string app_name() const override { return "veltrano"; }
  std::vector<std::string> sandbox_rules() const override { return {}; }

  RootCheck validate_grant_root(const std::vector<std::string>& candidates) const override {
    RootCheck out;
    for (const auto& c : candidates) {
      auto real = platform::canonical_existing(c);
      bool refused = real && refused_.count(*real) != 0;
      if (real && !refused) {
        out.accepted.push_back(*real);
      } else {
        out.rejected.push_back(c + (refused ? "（受保护目录）" : "（不存在）"));
      }
    }
    return out;
  }

  void append_audit(const nlohmann::json& record) const override {
    std::lock_guard lk(mu_);
    audits_.push_back(record);
  }

  GrantSwitches grant_switches() const override {
    std::lock_guard lk(mu_);
    return switches_;
  }

  void ask_grant_native(const PendingGrantView& view, std::function<void(bool)> on_answer) const override {
    std::lock_guard lk(mu_);
    shown_.push_back(view);
    if (dialog_ == Dialog::Hold) {
      held_.push_back(std::move(on_answer));
      return;
    }
    bool allow = dialog_ == Dialog::Allow;  // a closed dialog answers as a refusal
    dialogs_.emplace_back([cb = std::move(on_answer), allow] { cb(allow); });
  }

  void set_switches(GrantSwitches s) {
    std::lock_guard lk(mu_);
    switches_ = s;
  }
  void set_dialog(Dialog d) {
    std::lock_guard lk(mu_);
    dialog_ = d;
  }
  void refuse_root(const std::string& canonical) { refused_.insert(canonical); }

  std::vector<std::string> actions() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& a : audits_) out.push_back(a.value("action", ""));
    return out;
  }
  std::vector<nlohmann::json> audits() const {
    std::lock_guard lk(mu_);
    return audits_;
  }
  std::vector<PendingGrantView> shown() const {
    std::lock_guard lk(mu_);
    return shown_;
  }
  // Answers the `i`-th held dialog from the calling thread.
  void answer_held(std::size_t i, bool allow) {
    std::function<void(bool)> cb;
    {
      std::lock_guard lk(mu_);
      cb = held_.at(i);
    }
    cb(allow);
  }

 private:
  std::filesystem::path home_;
  std::set<std::string> refused_;
  mutable std::mutex mu_;
  GrantSwitches switches_;
  Dialog dialog_ = Dialog::Hold;
  mutable std::vector<nlohmann::json> audits_;
  mutable std::vector<PendingGrantView> shown_;
  mutable std::vector<std::function<void(bool)>> held_;
  mutable std::vector<std::thread> dialogs_;
};

}  // namespace vt::host::test
