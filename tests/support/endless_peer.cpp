#include "tests/support/endless_peer.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

namespace vt::test {

EndlessPeer::EndlessPeer(Script script, std::chrono::seconds give_up)
    : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
  thread_ = std::thread([this, script = std::move(script), give_up] {
    boost::system::error_code ec;
    auto socket = acceptor_.accept(ec);
    if (ec) return;
    std::string in;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(in), "\r\n\r\n", ec);
    if (ec) return;
    boost::asio::write(socket, boost::asio::buffer(script.head), ec);
    const auto end = std::chrono::steady_clock::now() + give_up;
    while (!ec && std::chrono::steady_clock::now() < end) {
      boost::asio::write(socket, boost::asio::buffer(script.piece), ec);
      if (script.pause.count() > 0) std::this_thread::sleep_for(script.pause);  // the peer's pace
    }
    if (ec) client_left_ = true;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  });
}

EndlessPeer::~EndlessPeer() {
  boost::system::error_code ec;
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes an accept nobody answered
  acceptor_.close(ec);
  thread_.join();
}

std::string EndlessPeer::url() const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
}

}  // namespace vt::test
