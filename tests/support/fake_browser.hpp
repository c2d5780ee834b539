#pragma once
// Installs a stand-in "default browser" for http and https into a throwaway
// profile: a desktop entry whose program appends every URL it is given to a
// file, so a test can see what the client handed to the system opener.
#include <filesystem>
#include <string>
#include <vector>

namespace vt::test {

class FakeBrowser {
 public:
  // `home` is the profile (its .config and .local/share are used).
  explicit FakeBrowser(const std::filesystem::path& home);
  // URLs opened so far, in order.
  std::vector<std::string> opened() const;

 private:
  std::filesystem::path log_;
};

}  // namespace vt::test
