#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/linux/process_table.hpp"
#include "platform/small_file.hpp"

namespace vt::platform {

namespace {

namespace fs = std::filesystem;

// /proc/net/tcp can be long on a busy machine; it is read whole once.
constexpr std::size_t kMaxSocketTable = std::size_t{64} << 20;
constexpr unsigned kTcpListen = 0x0A;

bool hex_u32(std::string_view s, std::uint32_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Whether a local address of the socket table accepts connections to
// 127.0.0.1: the IPv4 loopback or any address, or in the IPv6 table the
// any address (dual-stack) or the v4-mapped loopback. Addresses are raw
// network-order words printed as native numbers.
bool reaches_loopback(std::string_view hex) {
  if (hex.size() == 8) {
    std::uint32_t addr = 0;
    return hex_u32(hex, addr) && (addr == htonl(INADDR_LOOPBACK) || addr == htonl(INADDR_ANY));
  }
  if (hex.size() != 32) return false;
  std::uint32_t w[4];
  for (int i = 0; i < 4; ++i) {
    if (!hex_u32(hex.substr(static_cast<std::size_t>(i) * 8, 8), w[i])) return false;
  }
  if (w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0) return true;
  return w[0] == 0 && w[1] == 0 && w[2] == htonl(0x0000ffff) && w[3] == htonl(INADDR_LOOPBACK);
}

// The inodes of listeners on `port` in one socket table that accept
// connections to 127.0.0.1. A table that does not exist (no IPv6) has none.
SysResult<void> listener_inodes(const char* table_path, std::uint16_t port, std::set<std::uint64_t>& out) {
  auto table = read_small_file(table_path, kMaxSocketTable);
  if (!table) {
    if (table.error().err == ENOENT) return {};
    return std::unexpected(table.error());
  }
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    const auto colon = local.find(':');
    std::uint32_t lport = 0, st = 0;
    if (colon == std::string::npos || !hex_u32(std::string_view(local).substr(colon + 1), lport) ||
        !hex_u32(state, st)) {
      continue;
    }
    if (st != kTcpListen || lport != port || !reaches_loopback(std::string_view(local).substr(0, colon))) continue;
    std::uint64_t ino = 0;
    if (std::from_chars(inode.data(), inode.data() + inode.size(), ino).ec == std::errc()) out.insert(ino);
  }
  return {};
}

// The socket inodes open in the processes of group `pgid`.
std::set<std::uint64_t> group_socket_inodes(int pgid) {
  std::set<std::uint64_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int pid = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (r.ec != std::errc() || r.ptr != name.data() + name.size()) continue;
    auto info = read_process(pid);
    if (!info || info->pgid != pgid) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fend; !fd_ec && fd != fend; fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd->path(), link_ec).string();
      constexpr std::string_view kPrefix = "socket:[";
      if (link_ec || !target.starts_with(kPrefix) || !target.ends_with(']')) continue;
      std::uint64_t ino = 0;
      const char* b = target.data() + kPrefix.size();
      const char* e = target.data() + target.size() - 1;
      if (std::from_chars(b, e, ino).ec == std::errc()) out.insert(ino);
    }
  }
  return out;
}

}  // namespace

SysResult<ListenerOwner> loopback_listener_owner(std::uint16_t port, int pgid) {
  std::set<std::uint64_t> listeners;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto r = listener_inodes(table, port, listeners); !r) return std::unexpected(r.error());
  }
  if (listeners.empty()) return ListenerOwner::Nobody;
  if (pgid <= 0) return ListenerOwner::Other;
  const std::set<std::uint64_t> held = group_socket_inodes(pgid);
  for (std::uint64_t ino : listeners) {
    if (!held.contains(ino)) return ListenerOwner::Other;
  }
  return ListenerOwner::Group;
}

}  // namespace vt::platform
