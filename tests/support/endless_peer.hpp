#pragma once
// An HTTP peer that never stops talking: once a request head is in, it
// writes `head` and then `piece` over and over (with `pause` between
// pieces) until the client goes away or `give_up` has passed. For limits
// that must hold however fast or slow the peer keeps sending.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace vt::test {

class EndlessPeer {
 public:
  struct Script {
    std::string head;
    std::string piece;
    std::chrono::milliseconds pause{0};
  };

  explicit EndlessPeer(Script script, std::chrono::seconds give_up = std::chrono::seconds(30));
  ~EndlessPeer();
  EndlessPeer(const EndlessPeer&) = delete;
  EndlessPeer& operator=(const EndlessPeer&) = delete;

  std::string url() const;
  // The client closed the connection while the peer was still writing.
  bool client_left() const { return client_left_.load(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> client_left_{false};
  std::thread thread_;
};

}  // namespace vt::test
