#pragma once
// Desktop services that plugins run on: the system opener and native
// dialogs. The GTK backend implements them with GIO/GTK; the headless
// backend answers from a script a test provides and records each call.
//
// Thread rules: every call may come from any thread. Dialog answers arrive
// through the callback on an unspecified thread, exactly once.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.hpp"

namespace vt::shell {

enum class MessageKind { Info, Warning, Error };

// The most characters of one name (a path, a command) a message shows: a
// longer one is shortened in its middle, so that the dialog, which wraps
// anywhere, stays a few lines high.
inline constexpr std::size_t kMessageNameChars = 160;

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  // Button texts, left to right; empty means one "OK" button.
  std::vector<std::string> buttons;
  // The button that has the keyboard focus when the dialog opens, so that
  // Enter presses it; none: the toolkit's choice. A question whose first
  // answer grants something names its safe answer here.
  std::optional<std::size_t> default_button = std::nullopt;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialog {
  std::string title;
  std::optional<std::filesystem::path> default_path;
  std::vector<FileFilter> filters;
};

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // argv-style hand-over to the system handler; never a shell command line.
  [[nodiscard]] virtual Status open_url(const std::string& url) = 0;
  [[nodiscard]] virtual Status open_path(const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual Status reveal(const std::filesystem::path& path) = 0;
  // Index of the pressed button; nullopt when the dialog was dismissed.
  virtual void message(MessageDialog desc, std::function<void(std::optional<std::size_t>)> done) = 0;
  virtual void pick_folder(FileDialog desc, std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual void pick_open_file(FileDialog desc, std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual void pick_save_file(FileDialog desc, std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

}  // namespace vt::shell
