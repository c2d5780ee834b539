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

// Reports of `vt-ipc-probe` received from any page since start.
std::atomic<std::uint64_t>& ipc_probe_report_count();

// The bridge script run in the main frame of every page of the main window.
std::string_view ipc_bridge_script();

// Registers the `vt-ipc-probe` listener and logs that it is in place.
void install_ipc_probe(const shell::AppHandle& app);
// Counts one report and logs it with every "url" value cut before ?/#.
void on_ipc_probe_report(std::string_view payload_text);
// The payload with each url value cut (the rest copied unchanged).
std::string cut_probe_urls(std::string_view payload_text);

// How long after a page load a report must have arrived.
struct ProbeTiming {
  Duration check_after = std::chrono::seconds(10);
  Clock* clock = &SystemClock::instance();
};
void set_probe_timing(ProbeTiming t);  // tests only

// true = load in the window; false = handed to the system browser.
bool on_navigation(const shell::AppHandle& app, const std::string& url);
void on_page_load(shell::Window& window, const std::string& url, shell::LoadEvent ev);
bool on_download(shell::Window& window, shell::DownloadEvent& ev);

// The destination of a download of `url` into `folder`: the URL's last path
// segment as written (not decoded), "download" when unusable, never an
// existing file (" (1)", " (2)", ... before the extension).
std::filesystem::path download_destination(std::string_view url, const std::filesystem::path& folder);

}  // namespace vt::app
