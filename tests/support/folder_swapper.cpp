#include "tests/support/folder_swapper.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vt::test {

namespace fs = std::filesystem;

namespace {

void exchange(const fs::path& a, const fs::path& b) {
  ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

}  // namespace

FolderSwapper::FolderSwapper(const fs::path& real, const fs::path& outside)
    : real_(real), swap_(real.parent_path() / "swap") {
  fs::create_directory_symlink(outside, swap_);
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      exchange(real_, swap_);
      swaps_.fetch_add(1);
    }
  });
}

FolderSwapper::~FolderSwapper() {
  stop_.store(true);
  thread_.join();
  if (fs::is_symlink(real_)) exchange(real_, swap_);
}

}  // namespace vt::test
