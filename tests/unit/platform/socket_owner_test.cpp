// Which process group listens on a loopback port.
#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vt::platform {
namespace {

class Listener {
 public:
  Listener(int family, bool loopback) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      int off = 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ok_ = ok_ && ::listen(fd_, 1) == 0;
    sockaddr_storage s{};
    socklen_t n = sizeof s;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &n);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

TEST(SocketOwner, OwnListenersAreFoundAndForeignGroupsRefused) {
  for (auto [family, loopback] : {std::pair{AF_INET, true}, std::pair{AF_INET, false}, std::pair{AF_INET6, false}}) {
    Listener l(family, loopback);
    if (!l.ok()) {
      ASSERT_EQ(family, AF_INET6) << "an IPv4 listener must bind";
      continue;  // no IPv6 on this machine
    }
    auto mine = loopback_listener_owner(l.port(), ::getpgrp());
    ASSERT_TRUE(mine) << mine.error().text();
    EXPECT_EQ(*mine, ListenerOwner::Group) << family;
    EXPECT_EQ(*loopback_listener_owner(l.port(), ::getpgrp() + 100000), ListenerOwner::Other) << family;
    EXPECT_EQ(*loopback_listener_owner(l.port(), 0), ListenerOwner::Other) << family;
  }
  // Nobody listens on a port that was just closed, and that is told apart
  // from someone else listening.
  std::uint16_t closed = 0;
  {
    Listener l(AF_INET, true);
    closed = l.port();
  }
  EXPECT_EQ(*loopback_listener_owner(closed, ::getpgrp()), ListenerOwner::Nobody);
}

}  // namespace
}  // namespace vt::platform
