#pragma once
// The main window's hooks: the IPC bridge script and its probe reports,
// the navigation guard, the page-load hook and the download hook.
//
// The guard and the hooks run on the main thread; the probe checks are
// runtime tasks.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "shell/core/app.hpp"

namespace vt::app {

// The bridge script run in the main frame of every page of the main window.
std::string_view ipc_bridge_script();

// How long after a page load a report must have arrived.
struct ProbeTiming {
  Duration check_after = std::chrono::seconds(10);
  Clock* clock = &SystemClock::instance();
};

// The probe's record of one application: its timing and the reports of
// `vt-ipc-probe` received from any page since start. Managed state of the
// application; an application without one uses a process-wide default.
struct IpcProbe {
  ProbeTiming timing;
  std::atomic<std::uint64_t> reports{0};
};
IpcProbe& ipc_probe_of(const shell::AppHandle& app);

// Registers the `vt-ipc-probe` listener and logs that it is in place.
void install_ipc_probe(const shell::AppHandle& app);
// Counts one report and logs it with every "url" value cut to its loggable form.
void on_ipc_probe_report(IpcProbe& probe, std::string_view payload_text);
// The payload with each url value cut (the rest copied unchanged).
std::string cut_probe_urls(std::string_view payload_text);

// true = load in the window; false = handed to the system browser or dropped.
bool on_navigation(const shell::AppHandle& app, const std::string& url);
// True where `on_navigation` keeps the window where it is: the address goes
// to the system browser or nowhere.
bool leaves_window(const std::string& url);
// Logs the load and starts the probe's check of it.
void on_page_load(const shell::AppHandle& app, const std::string& url);
bool on_download(shell::Window& window, shell::DownloadEvent& ev);

// The destination of a download of `url` into `folder`: the URL's last path
// segment as written (not decoded), "download" when unusable, never an
// existing file (" (1)", " (2)", ... before the extension).
std::filesystem::path download_destination(std::string_view url, const std::filesystem::path& folder);

}  // namespace vt::app
