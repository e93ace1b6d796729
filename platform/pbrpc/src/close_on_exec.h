// The library's sockets are close-on-exec from the moment they exist, so
// that a program the process starts (a browser, an installer) inherits none
// of its listening ports or connections, whichever thread starts it when.
// Boost.Asio opens, accepts and connects without the flag; here the
// descriptors are made with it and handed to Asio.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <utility>

namespace pbrpc {
namespace internal {

// Opens s (a socket or an acceptor) for protocol on a close-on-exec
// descriptor. ec tells why it failed.
template <typename SocketOrAcceptor, typename Protocol>
void OpenCloseOnExec(SocketOrAcceptor& s, const Protocol& protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  s.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// Takes the next connection waiting on the listening acceptor (whose
// descriptor is non-blocking) into socket, on a close-on-exec descriptor.
// ec is would_block when none waits.
inline void AcceptCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor,
                              boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
  int fd;
  do {
    fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  const boost::asio::ip::tcp::endpoint local = acceptor.local_endpoint(ec);
  if (!ec) socket.assign(local.protocol(), fd, ec);
  if (ec) ::close(fd);
}

// Connects socket to the endpoints of a name's look-up in their order, as
// boost::asio::async_connect does, each attempt on a fresh close-on-exec
// descriptor. handler(ec) runs once, on the socket's I/O thread: no error
// once one attempt has connected, else the last attempt's error;
// operation_aborted when the socket was closed meanwhile.
template <typename Handler>
class ConnectEachCloseOnExec {
 public:
  using Results = boost::asio::ip::tcp::resolver::results_type;

  static void Start(boost::asio::ip::tcp::socket& socket, Results results, Handler handler) {
    ConnectEachCloseOnExec op(socket, std::move(results), std::move(handler));
    op.at_ = op.results_.begin();
    op.Next(boost::asio::error::host_not_found);
  }

 private:
  ConnectEachCloseOnExec(boost::asio::ip::tcp::socket& socket, Results results, Handler handler)
      : socket_(&socket), results_(std::move(results)), handler_(std::move(handler)) {}

  // Tries the endpoints from at_ on; last is the error to report when none
  // is left.
  void Next(boost::system::error_code last) {
    for (; at_ != results_.end(); ++at_) {
      boost::system::error_code ec;
      socket_->close(ec);
      OpenCloseOnExec(*socket_, at_->endpoint().protocol(), ec);
      if (ec) {
        last = ec;
        continue;
      }
      const boost::asio::ip::tcp::endpoint endpoint = at_->endpoint();
      socket_->async_connect(
          endpoint,
          [op = std::move(*this)](const boost::system::error_code& e) mutable { op.Attempted(e); });
      return;
    }
    handler_(last);
  }

  void Attempted(const boost::system::error_code& ec) {
    if (!ec) {
      handler_(ec);
      return;
    }
    // Closed while connecting (a time-out, a close): no further attempt.
    if (ec == boost::asio::error::operation_aborted || !socket_->is_open()) {
      handler_(boost::asio::error::operation_aborted);
      return;
    }
    ++at_;
    Next(ec);
  }

  boost::asio::ip::tcp::socket* socket_;
  Results results_;
  Results::const_iterator at_;
  Handler handler_;
};

template <typename Handler>
void AsyncConnectCloseOnExec(boost::asio::ip::tcp::socket& socket,
                             boost::asio::ip::tcp::resolver::results_type results,
                             Handler handler) {
  ConnectEachCloseOnExec<Handler>::Start(socket, std::move(results), std::move(handler));
}

}  // namespace internal
}  // namespace pbrpc
