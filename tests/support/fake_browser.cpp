#include "tests/support/fake_browser.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_home.hpp"

namespace vt::test {

namespace fs = std::filesystem;

FakeBrowser::FakeBrowser(const fs::path& home) : log_(home / "opened-urls.txt") {
  fs::path script = home / "fake-browser.sh";
  write_text(script, "#!/bin/sh\nfor u in \"$@\"; do printf '%s\\n' \"$u\" >> '" + log_.string() + "'; done\n");
  ::chmod(script.c_str(), 0755);
  fs::path apps = home / ".local" / "share" / "applications";
  write_text(apps / "vt-fake-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  write_text(home / ".config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=vt-fake-browser.desktop\n"
             "x-scheme-handler/https=vt-fake-browser.desktop\n");
}

std::vector<std::string> FakeBrowser::opened() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace vt::test
