#include "tests/support/minisign_keys.hpp"

#include <stdlib.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "runtime/base64.hpp"
#include "src/app/updater_env.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::test {

namespace fs = std::filesystem;

namespace {

void run_minisign(std::vector<std::string> args) {
  platform::SpawnSpec launch;
  launch.program = "minisign";
  launch.args = std::move(args);
  launch.env = {{"PATH", platform::env_get("PATH").value_or("/usr/bin:/bin")}};
  auto child = platform::spawn(launch);
  if (!child) throw std::runtime_error("minisign: " + child.error().describe());
  auto st = child->wait();
  if (!st || !st->success()) throw std::runtime_error("minisign failed");
}

}  // namespace

MinisignKey::MinisignKey() {
  std::string tmpl = (fs::temp_directory_path() / "vt-minisign-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  run_minisign({"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
  public_file_ = read_text(dir_ / "key.pub");
}

MinisignKey::~MinisignKey() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string MinisignKey::public_setting() const { return base64::encode(public_file_); }

std::string MinisignKey::sign_file(std::string_view bytes, Form form, const std::string& trusted_comment) const {
  static std::atomic<int> n{0};
  const fs::path file = dir_ / ("file-" + std::to_string(n++));
  write_text(file, std::string(bytes));
  std::vector<std::string> args = {"-S",          "-s", (dir_ / "key.sec").string(), "-m",
                                   file.string(), "-x", file.string() + ".minisig"};
  if (form == Form::Legacy) args.push_back("-l");
  if (!trusted_comment.empty()) {
    args.push_back("-t");
    args.push_back(trusted_comment);
  }
  run_minisign(std::move(args));
  return read_text(file.string() + ".minisig");
}

std::string MinisignKey::sign(std::string_view bytes, Form form, const std::string& trusted_comment) const {
  return base64::encode(sign_file(bytes, form, trusted_comment));
}

std::shared_ptr<shell::plugins::updater::UpdaterEnv> client_updater_env() { return app::make_updater_env(); }

}  // namespace vt::test
