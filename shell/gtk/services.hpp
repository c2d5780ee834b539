#pragma once
// DesktopServices on GIO and GTK: the system opener (argv hand-over through
// GIO, never a shell), the file manager's ShowItems, and GTK dialogs.
//
// Thread rules: every entry may be called from any thread. Opener calls run
// on the calling thread (GIO is thread-safe). Dialogs are marshalled to the
// main thread; their callbacks run there once the user answered, never on
// the caller's stack. Dialogs still open when the services end are answered
// as dismissed.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/services.hpp"
#include "shell/gtk/main_queue.hpp"

namespace vt::shell::gtk {

struct ShownMessage;  // gtk_backend.hpp

class GtkServices final : public DesktopServices {
 public:
  explicit GtkServices(std::shared_ptr<MainQueue> queue);
  ~GtkServices() override;

  [[nodiscard]] Status open_url(const std::string& url) override;
  [[nodiscard]] Status open_path(const std::filesystem::path& path) override;
  [[nodiscard]] Status reveal(const std::filesystem::path& path) override;
  void message(MessageDialog desc, std::function<void(std::optional<std::size_t>)> done) override;
  void pick_folder(FileDialog desc, std::function<void(std::optional<std::filesystem::path>)> done) override;
  void pick_open_file(FileDialog desc, std::function<void(std::optional<std::filesystem::path>)> done) override;
  void pick_save_file(FileDialog desc, std::function<void(std::optional<std::filesystem::path>)> done) override;

  // Automation (main thread): see gtk_backend.hpp.
  [[nodiscard]] Status answer_message(std::string_view title, std::optional<std::size_t> button);
  [[nodiscard]] Status answer_file(std::string_view title, std::optional<std::filesystem::path> path);
  // A key press (a GDK key value) in, or the window-close of, the open
  // message dialog titled `title`, handled as GTK handles the user's.
  [[nodiscard]] Status press_key(std::string_view title, unsigned keyval);
  [[nodiscard]] Result<ShownMessage> shown_message(std::string_view title);
  [[nodiscard]] Status close_message(std::string_view title);

  class Dialogs;  // the open dialogs, main thread only

 private:
  enum class Pick { Folder, Open, Save };
  void pick(Pick kind, FileDialog desc, std::function<void(std::optional<std::filesystem::path>)> done);

  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<Dialogs> dialogs_;
};

}  // namespace vt::shell::gtk
