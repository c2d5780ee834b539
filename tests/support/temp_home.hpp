#pragma once
// A throwaway user profile for one test: HOME and the XDG folders point
// into a fresh temporary folder, restored afterwards.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vt::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets or unsets one variable for the scope, restoring it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh temporary folder (`<prefix>XXXXXX`), removed with what it holds.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vt-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);
// The permission bits of `p` (stat), 0xFFFF when it cannot be read.
unsigned mode_of(const std::filesystem::path& p);

}  // namespace vt::test
