#include "src/lib/nav.hpp"

#include "runtime/text.hpp"

namespace vt::app {

std::string http_base_from_ws(std::string_view url) {
  std::string_view s = text::trim(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  auto host_of = [](std::string_view rest) { return rest.substr(0, rest.find('/')); };
  if (s.starts_with("wss://")) return "https://" + std::string(host_of(s.substr(6)));
  if (s.starts_with("ws://")) return "http://" + std::string(host_of(s.substr(5)));
  if (s.starts_with("http://") || s.starts_with("https://")) return std::string(s);
  return {};
}

}  // namespace vt::app
