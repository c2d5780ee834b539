#pragma once
// A stream layer that gathers writes. It sits between a WebSocket stream and
// its TLS or TCP stream, so a writer with several frames ready hands them to
// the stream below as one write instead of one write (and one system call,
// one TLS record) per frame:
//
//   layer.gather();                               // writes are collected from here on
//   co_await ws.async_write(a, use_awaitable);    // completes at once, bytes kept
//   co_await ws.async_write(b, use_awaitable);
//   co_await layer.async_flush(use_awaitable);    // a and b in one write below
//
// Outside a gather a write goes straight down (the upgrade, Beast's pongs and
// close frames while the writer waits), queued behind a write under way.
// Bytes leave in the order they were written in every case: a pong Beast
// writes during a gather is collected between the frames around it, and a
// teardown (which follows a close frame) first writes what is collected.
//
// Thread rules: those of the stream below. Everything runs on the one
// executor of the stream; one write at a time from above (Beast's write
// block sees to it), reads pass through untouched unless an allowance is
// set (`limit_reads`): then they take no more than what is left of it and
// fail once it is spent, so a peer's answer read through a parser that
// would hold it without bound (the upgrade's) costs at most the allowance.
//
// Failure modes: a collected write cannot fail; a flush reports the error of
// the write below that took its bytes. A pass-through write queued behind a
// write under way when a gather begins completes at once, and its bytes go
// with the flush. Asynchronous operations only.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vt::net {

template <class NextLayer>
class GatherStream {
 public:
  using next_layer_type = std::remove_reference_t<NextLayer>;
  using executor_type = typename next_layer_type::executor_type;
  using ErrorCode = boost::system::error_code;

  template <class... Args>
  explicit GatherStream(Args&&... args) : next_(std::forward<Args>(args)...) {}
  // Completions refer to the layer: it stays where it was made.
  GatherStream(const GatherStream&) = delete;
  GatherStream& operator=(const GatherStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // Collects every write until the next async_flush.
  void gather() {
    gathering_ = true;
    // A write waiting behind the one under way would hold Beast's write
    // block through the gather; its bytes are collected already.
    if (queued_write_) {
      auto h = std::move(queued_write_);
      queued_write_ = nullptr;
      boost::asio::post(get_executor(), boost::asio::append(std::move(h), ErrorCode{}, queued_size_));
    }
  }

  bool gathering() const { return gathering_; }

  // Ends a gather and writes what was collected in one write below, after
  // the write under way; completes when those bytes are written.
  // Signature: void(error_code).
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode)>(
        [this](auto handler) {
          gathering_ = false;
          if (pending_.empty()) {
            if (writing_) {
              current_flushes_.emplace_back(std::move(handler));
            } else {
              boost::asio::post(get_executor(), boost::asio::append(std::move(handler), ErrorCode{}));
            }
            return;
          }
          pending_flushes_.emplace_back(std::move(handler));
          pump();
        },
        token);
  }

  // Reads from here on take at most `bytes` together; once they are spent
  // a read fails with no_buffer_space. None: reads are not limited.
  void limit_reads(std::optional<std::size_t> bytes) { read_allowance_ = bytes; }
  // A read failed because the allowance was spent.
  bool read_allowance_spent() const { return allowance_spent_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) { this->start_read(b, std::move(handler)); }, token,
        buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) { this->start_write(b, std::move(handler)); }, token,
        buffers);
  }

 private:
  using WriteHandler = boost::asio::any_completion_handler<void(ErrorCode, std::size_t)>;
  using FlushHandler = boost::asio::any_completion_handler<void(ErrorCode)>;

  template <class MutableBufferSequence, class Handler>
  void start_read(const MutableBufferSequence& buffers, Handler handler) {
    if (!read_allowance_) {
      next_.async_read_some(buffers, std::move(handler));
      return;
    }
    if (*read_allowance_ == 0 && boost::asio::buffer_size(buffers) != 0) {
      allowance_spent_ = true;
      boost::asio::post(get_executor(),
                        boost::asio::append(std::move(handler), ErrorCode(boost::asio::error::no_buffer_space), 0));
      return;
    }
    // A read may fill less than it is given: the first buffer with room,
    // cut to what is left of the allowance.
    boost::asio::mutable_buffer into;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      into = boost::asio::mutable_buffer(*it);
      if (into.size() != 0) break;
    }
    next_.async_read_some(boost::asio::buffer(into, *read_allowance_),
                          [this, h = std::move(handler)](ErrorCode ec, std::size_t n) mutable {
                            if (read_allowance_) *read_allowance_ -= std::min(n, *read_allowance_);
                            boost::asio::dispatch(boost::asio::append(std::move(h), ec, n));
                          });
  }

  template <class ConstBufferSequence, class Handler>
  void start_write(const ConstBufferSequence& buffers, Handler handler) {
    std::size_t n = boost::asio::buffer_size(buffers);
    if (!gathering_ && !writing_ && pending_.empty()) {
      // Nothing ahead of it: straight down, without a copy.
      writing_ = true;
      next_.async_write_some(buffers, [this, h = std::move(handler)](ErrorCode ec, std::size_t written) mutable {
        write_done(ec);
        boost::asio::dispatch(boost::asio::append(std::move(h), ec, written));
      });
      return;
    }
    append(buffers);
    if (gathering_) {
      boost::asio::post(get_executor(), boost::asio::append(std::move(handler), ErrorCode{}, n));
      return;
    }
    // (Boost 1.81's move assignment of any_completion_handler wraps the
    // source instead of taking it over: swap into place.)
    WriteHandler(std::move(handler)).swap(queued_write_);
    queued_size_ = n;
    pump();
  }

  template <class ConstBufferSequence>
  void append(const ConstBufferSequence& buffers) {
    std::size_t at = pending_.size();
    pending_.resize(at + boost::asio::buffer_size(buffers));
    boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + at, pending_.size() - at), buffers);
  }

  // Hands what is pending to the stream below unless a write is under way
  // or a gather is collecting.
  void pump() {
    if (writing_ || gathering_ || pending_.empty()) return;
    writing_ = true;
    sending_.swap(pending_);
    pending_.clear();
    current_flushes_ = std::move(pending_flushes_);
    pending_flushes_.clear();
    WriteHandler rider = std::move(queued_write_);
    queued_write_ = nullptr;
    std::size_t rider_size = queued_size_;
    boost::asio::async_write(next_, boost::asio::buffer(sending_),
                             [this, rider = std::move(rider), rider_size](ErrorCode ec, std::size_t) mutable {
                               sending_.clear();
                               write_done(ec);
                               if (rider)
                                 boost::asio::dispatch(boost::asio::append(std::move(rider), ec, ec ? 0 : rider_size));
                             });
  }

  // The write below has ended: the next one may start, and the flushes
  // waiting for it learn how it went.
  void write_done(ErrorCode ec) {
    writing_ = false;
    std::vector<FlushHandler> flushes = std::move(current_flushes_);
    current_flushes_.clear();
    pump();
    for (auto& f : flushes) boost::asio::dispatch(boost::asio::append(std::move(f), ec));
  }

  NextLayer next_;
  std::optional<std::size_t> read_allowance_;
  bool allowance_spent_ = false;
  std::string pending_;  // collected, not yet handed down
  std::string sending_;  // the bytes of our write under way
  bool gathering_ = false;
  bool writing_ = false;       // a write below is under way
  WriteHandler queued_write_;  // a pass-through write whose bytes wait in pending_
  std::size_t queued_size_ = 0;
  std::vector<FlushHandler> pending_flushes_;  // wait for the bytes in pending_
  std::vector<FlushHandler> current_flushes_;  // wait for the write under way
};

// Beast tears a WebSocket down through its lowest layers after a close
// frame; what is collected goes first, so the close frame is not lost.
template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, GatherStream<NextLayer>& stream, Handler&& handler) {
  stream.async_flush([role, &stream, h = std::forward<Handler>(handler)](boost::system::error_code) mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(h));
  });
}

}  // namespace vt::net
