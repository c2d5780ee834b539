#pragma once
// Swaps a folder with a link to a folder elsewhere (renameat2 with
// RENAME_EXCHANGE) as fast as it can until it is dropped, so that a request
// judged while the name was the folder may act while it is the link.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace vt::test {

class FolderSwapper {
 public:
  // `real` is a folder; its sibling "swap" becomes the link to `outside`.
  FolderSwapper(const std::filesystem::path& real, const std::filesystem::path& outside);
  // Leaves `real` as the folder, whichever way the last swap went.
  ~FolderSwapper();
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  std::uint64_t swaps() const { return swaps_.load(); }

 private:
  std::filesystem::path real_;
  std::filesystem::path swap_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread thread_;
};

}  // namespace vt::test
