#include "tests/support/temp_home.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vt::test {

namespace fs = std::filesystem;

namespace {
std::optional<std::string> get(const std::string& n) {
  const char* v = std::getenv(n.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void put(const std::string& n, const std::optional<std::string>& v) {
  if (v)
    ::setenv(n.c_str(), v->c_str(), 1);
  else
    ::unsetenv(n.c_str());
}
}  // namespace

TempHome::TempHome() {
  std::string tmpl = (fs::temp_directory_path() / "vt-home-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  root_ = made ? fs::path(made) : fs::temp_directory_path() / "vt-home-fallback";
  fs::create_directories(root_);
  const std::pair<const char*, fs::path> vars[] = {
      {"HOME", root_},
      {"XDG_CONFIG_HOME", root_ / ".config"},
      {"XDG_DATA_HOME", root_ / ".local" / "share"},
  };
  for (const auto& [name, value] : vars) {
    saved_[name] = get(name);
    put(name, value.string());
  }
  saved_["VT_DATA_ROOT"] = get("VT_DATA_ROOT");
  put("VT_DATA_ROOT", std::nullopt);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) put(name, value);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(get(name_)) {
  put(name_, value);
}
ScopedEnv::~ScopedEnv() { put(name_, old_); }

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

}  // namespace vt::test
