#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <unordered_map>

#include "client_impl.h"
#include "close_on_exec.h"
#include "connection.h"
#include "io_pool.h"
#include "log.h"
#include "pbrpc/rpc_server.h"
#include "worker_pool.h"

namespace pbrpc {
namespace internal {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// After an accept that failed for want of descriptors or memory, the next
// one waits this long: the failure repeats at once otherwise.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

bool IsResourceShortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors ||  // EMFILE
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::no_memory ||
         ec == asio::error::no_buffer_space;
}

// True when fd is a TCP socket that listens; *family is its address family
// (AF_INET or AF_INET6).
bool IsListeningTcpSocket(int fd, int* family) {
  if (fd < 0) return false;
  int listening = 0, type = 0, protocol = 0;
  socklen_t size = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
    return false;
  size = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return false;
  size = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0 || protocol != IPPROTO_TCP)
    return false;
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  *family = local.ss_family;
  return local.ss_family == AF_INET || local.ss_family == AF_INET6;
}

// The server's memory budget; none for 0 or less (no limit).
std::unique_ptr<MemoryBudget> MakeBudget(int32_t mb) {
  if (mb <= 0) return nullptr;
  return std::unique_ptr<MemoryBudget>(new MemoryBudget(static_cast<size_t>(mb) << 20));
}

}  // namespace

class ServerImpl : public ConnectionOwner, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(const RpcServerOptions& options, RpcServer::EventHandler* handler)
      : options_(options),
        handler_(handler),
        budget_(MakeBudget(options.max_request_memory_mb)),
        workers_(options.work_threads > 0 ? options.work_threads : 1, "pbrpc-worker"),
        io_(options.io_threads > 0 ? options.io_threads : 1, "pbrpc-srv-io") {
    if (budget_) {
      // The pools count what they keep, and give it up when calls need it.
      state_.buffers.SetBudget(budget_.get());
      state_.dispatcher.SetBudget(budget_.get());
      budget_->SetSqueeze([this] {
        state_.buffers.ReleaseAll();
        state_.dispatcher.ReleasePooled();
      });
    }
    if (options.max_frame_bytes > 0)
      limits_.max_frame = static_cast<size_t>(options.max_frame_bytes);
    if (options.max_request_bytes > 0)
      limits_.max_request = static_cast<size_t>(options.max_request_bytes);
    if (options.max_pending_buffer_mb > 0)
      limits_.max_pending = static_cast<size_t>(options.max_pending_buffer_mb) << 20;
    if (options.frame_timeout_seconds > 0)
      limits_.frame_timeout = std::chrono::seconds(options.frame_timeout_seconds);
  }
  ~ServerImpl() override { Stop(); }

  bool Register(google::protobuf::Service* s, bool own) {
    return state_.dispatcher.Register(s, own);
  }

  bool Start(const std::string& address) {
    std::string host, port;
    if (!SplitAddress(address, &host, &port)) {
      Log(LOG_ERROR, "pbrpc: cannot listen on \"" + address + "\": not host:port");
      return false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || acceptor_) {
      Log(LOG_ERROR, "pbrpc: server already started or stopped");
      return false;
    }
    auto ctx = io_.At(0);
    auto acceptor = std::make_shared<tcp::acceptor>(*ctx);
    boost::system::error_code ec;
    tcp::endpoint ep;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(addr, static_cast<unsigned short>(std::stoi(port)));
    } else {
      tcp::resolver resolver(*ctx);
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) {
        Log(LOG_ERROR, "pbrpc: cannot resolve " + address + ": " + ec.message());
        return false;
      }
      ep = results.begin()->endpoint();
    }
    OpenCloseOnExec(*acceptor, ep.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(options_.listen_backlog > 0 ? options_.listen_backlog : 128, ec);
    // Accepted on readiness (DoAccept): the accept must not block.
    if (!ec) acceptor->native_non_blocking(true, ec);
    if (ec) {
      Log(LOG_ERROR, "pbrpc: cannot listen on " + address + ": " + ec.message());
      return false;
    }
    ServeLocked(acceptor);
    return true;
  }

  bool StartOnListeningSocket(int fd) {
    int family = 0;
    if (!IsListeningTcpSocket(fd, &family)) {
      Log(LOG_ERROR, "pbrpc: descriptor " + std::to_string(fd) + " is no listening TCP socket");
      return false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || acceptor_) {
      Log(LOG_ERROR, "pbrpc: server already started or stopped");
      return false;
    }
    auto acceptor = std::make_shared<tcp::acceptor>(*io_.At(0));
    boost::system::error_code ec;
    // On failure the acceptor does not hold fd: it stays the caller's.
    acceptor->assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    // Accepted on readiness (DoAccept): the accept must not block.
    if (!ec) {
      acceptor->native_non_blocking(true, ec);
      boost::system::error_code ignored;
      if (ec) acceptor->release(ignored);  // fd goes back to the caller
    }
    if (ec) {
      Log(LOG_ERROR,
          "pbrpc: cannot serve on descriptor " + std::to_string(fd) + ": " + ec.message());
      return false;
    }
    ServeLocked(acceptor);
    return true;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    run_cv_.wait(lock, [&] { return stopped_; });
  }

  void Stop() {
    std::shared_ptr<tcp::acceptor> acceptor;
    std::vector<std::shared_ptr<Connection>> conns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      acceptor.swap(acceptor_);
      for (auto& kv : conns_) {
        if (auto c = kv.second.lock()) conns.push_back(c);
      }
      conns_.clear();
    }
    run_cv_.notify_all();
    if (acceptor) {
      std::promise<void> closed;
      asio::post(*io_.At(0), [acceptor, &closed] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        closed.set_value();
      });
      closed.get_future().wait();
    }
    for (auto& c : conns) c->Close(RPC_ERROR_STOPPED, "pbrpc: server stopped");
    conns.clear();
    workers_.Stop();  // lets the methods that run finish
    state_.deadlines.Stop();
    io_.Stop();
  }

  bool listening() {
    std::lock_guard<std::mutex> lock(mu_);
    return acceptor_ != nullptr && !stopped_;
  }
  int port() {
    std::lock_guard<std::mutex> lock(mu_);
    return port_;
  }

  std::shared_ptr<Connection> Find(const std::string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(address);
    return it == conns_.end() ? nullptr : it->second.lock();
  }

  void CloseAll(const std::string& except) {
    std::vector<std::shared_ptr<Connection>> conns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& kv : conns_) {
        if (kv.first == except) continue;
        if (auto c = kv.second.lock()) conns.push_back(c);
      }
    }
    for (auto& c : conns)
      c->Close(RPC_ERROR_CONNECTION_CLOSED, "pbrpc: connection closed by the server");
  }

  int ConnectionCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(conns_.size());
  }

  // ConnectionOwner
  Dispatcher& dispatcher() override { return state_.dispatcher; }
  BufferPool& buffers() override { return state_.buffers; }
  DeadlineQueue& deadlines() override { return state_.deadlines; }
  MemoryBudget* budget() override { return budget_.get(); }
  bool PostWork(boost::function<void()> job) override { return workers_.Post(job); }
  std::shared_ptr<WorkerLane> NewLane() override { return workers_.NewLane(); }
  bool PostMethod(const std::shared_ptr<WorkerLane>& lane, boost::function<void()> job) override {
    return workers_.Post(job, lane);
  }
  RpcServer::MemoryUse Memory() {
    RpcServer::MemoryUse use;
    if (budget_) {
      use.held = budget_->used();
      use.pooled = budget_->pooled();
    }
    return use;
  }
  void OnConnectionUp(const std::shared_ptr<Connection>& conn) override {
    std::string addr = conn->remote_address();
    bool stopped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped = stopped_;
      if (!stopped) conns_[addr] = conn;
    }
    if (stopped) {
      // Not under mu_: on the I/O thread the close runs at once and comes
      // back through OnConnectionClosed.
      conn->Close(RPC_ERROR_STOPPED, "pbrpc: server stopped");
      return;
    }
    if (handler_) handler_->NotifyAccepted(addr);
  }
  void OnConnectionClosed(const std::shared_ptr<Connection>& conn, bool) override {
    std::string addr = conn->remote_address();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (accepted_ > 0) --accepted_;
      auto it = conns_.find(addr);
      if (it != conns_.end() && it->second.lock() == conn) conns_.erase(it);
    }
    if (handler_) handler_->NotifyClosed(addr);
  }

 private:
  // Takes acceptor, which listens, as the server's and starts accepting on
  // it. With mu_ held.
  void ServeLocked(const std::shared_ptr<tcp::acceptor>& acceptor) {
    boost::system::error_code ec;
    port_ = acceptor->local_endpoint(ec).port();
    acceptor_ = acceptor;
    auto self = shared_from_this();
    asio::post(*io_.At(0), [self, acceptor] { self->DoAccept(acceptor); });
  }

  // Accepts the next connection, on the acceptor's I/O thread, onto a
  // close-on-exec descriptor (Asio's own accept makes one that every program
  // the process starts would inherit). Whatever fails, accepting goes on
  // (after a pause when resources are short).
  void DoAccept(std::shared_ptr<tcp::acceptor> acceptor) {
    if (!acceptor->is_open()) return;
    auto self = shared_from_this();
    try {
      acceptor->async_wait(tcp::acceptor::wait_read,
                           [self, acceptor](const boost::system::error_code& waited) {
                             self->AcceptWaiting(acceptor, waited);
                           });
    } catch (const std::exception& e) {
      BackOff(acceptor, e.what());
    }
  }

  // A connection waits (or the wait failed): takes it onto the next I/O
  // context. A connection gone before it was taken is passed over.
  void AcceptWaiting(const std::shared_ptr<tcp::acceptor>& acceptor,
                     const boost::system::error_code& waited) {
    auto ctx = io_.Next();
    tcp::socket socket(*ctx);
    boost::system::error_code ec = waited;
    if (!ec && acceptor->is_open()) AcceptCloseOnExec(*acceptor, socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::connection_aborted || ec == boost::system::errc::protocol_error) {
      DoAccept(acceptor);
      return;
    }
    OnAccepted(acceptor, ctx, ec, std::move(socket));
  }

  void OnAccepted(const std::shared_ptr<tcp::acceptor>& acceptor,
                  const std::shared_ptr<asio::io_context>& ctx, const boost::system::error_code& ec,
                  tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (IsResourceShortage(ec)) {
        BackOff(acceptor, ec.message());
        return;
      }
      Log(LOG_WARN, "pbrpc: accept failed: " + ec.message());
    } else {
      if (accept_short_) {
        accept_short_ = false;
        Log(LOG_WARN, "pbrpc: accepting connections again");
      }
      try {
        Adopt(std::move(socket), ctx);
      } catch (const std::exception& e) {
        Log(LOG_ERROR, std::string("pbrpc: could not take a new connection: ") + e.what());
      }
    }
    DoAccept(acceptor);
  }

  // The process is out of descriptors or memory: the connection waits in
  // the listen queue until an accept after a pause gets through. Logged
  // once per episode.
  void BackOff(const std::shared_ptr<tcp::acceptor>& acceptor, const std::string& why) {
    if (!accept_short_) {
      accept_short_ = true;
      Log(LOG_ERROR, "pbrpc: accept failed: " + why + "; accepting again when resources are free");
    }
    auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor(), kAcceptBackoff);
    auto self = shared_from_this();
    timer->async_wait([self, acceptor, timer](const boost::system::error_code& e) {
      if (!e) self->DoAccept(acceptor);
    });
  }

  // Connections are counted against max_connections from their accept on
  // (not once their I/O thread has taken them up), so that a burst of
  // connections gets no more through than the limit.
  void Adopt(tcp::socket socket, const std::shared_ptr<asio::io_context>& ctx) {
    auto conn = std::make_shared<Connection>(ctx, shared_from_this(), limits_, nullptr);
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      full = options_.max_connections > 0 && accepted_ >= options_.max_connections;
      if (!full) ++accepted_;
    }
    if (full) {
      Log(LOG_WARN, "pbrpc: too many connections; refusing a new one");
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    // The socket belongs to ctx: adopt it on that context's thread, where
    // the connection, once it closes, is no longer counted
    // (OnConnectionClosed).
    auto holder = std::make_shared<tcp::socket>(std::move(socket));
    asio::post(*ctx, [conn, holder] { conn->StartAccepted(std::move(*holder)); });
  }

  RpcServerOptions options_;
  RpcServer::EventHandler* handler_;
  Connection::Limits limits_;

  // Destroyed after the pools, which count against it.
  std::unique_ptr<MemoryBudget> budget_;
  OwnerState state_;  // destroyed last but the budget: the services
  WorkerPool workers_;
  IoPool io_;

  std::mutex mu_;
  std::condition_variable run_cv_;
  bool stopped_ = false;
  std::shared_ptr<tcp::acceptor> acceptor_;
  int port_ = 0;
  std::unordered_map<std::string, std::weak_ptr<Connection>> conns_;
  int accepted_ = 0;           // connections accepted and not yet closed
  bool accept_short_ = false;  // the acceptor's I/O thread only
};

}  // namespace internal

RpcServer::RpcServer(const RpcServerOptions& options, EventHandler* handler)
    : impl_(std::make_shared<internal::ServerImpl>(options, handler)) {}

RpcServer::~RpcServer() { impl_->Stop(); }

bool RpcServer::RegisterService(google::protobuf::Service* service, bool take_ownership) {
  return impl_->Register(service, take_ownership);
}

bool RpcServer::Start(const std::string& address) { return impl_->Start(address); }
bool RpcServer::StartOnListeningSocket(int fd) { return impl_->StartOnListeningSocket(fd); }
void RpcServer::Run() { impl_->Run(); }
void RpcServer::Stop() { impl_->Stop(); }
bool RpcServer::IsListening() const { return impl_->listening(); }
int RpcServer::ListenPort() const { return impl_->port(); }

std::shared_ptr<google::protobuf::RpcChannel> RpcServer::PeerChannel(
    const std::string& remote_address) {
  auto conn = impl_->Find(remote_address);
  if (!conn || conn->IsClosed()) return nullptr;
  return conn->MakePeerChannel();
}

bool RpcServer::CloseConnection(const std::string& remote_address) {
  auto conn = impl_->Find(remote_address);
  if (!conn) return false;
  conn->Close(RPC_ERROR_CONNECTION_CLOSED, "pbrpc: connection closed by the server");
  return true;
}

void RpcServer::CloseAllConnections(const std::string& except_address) {
  impl_->CloseAll(except_address);
}
int RpcServer::ConnectionCount() const { return impl_->ConnectionCount(); }
RpcServer::MemoryUse RpcServer::Memory() const { return impl_->Memory(); }

}  // namespace pbrpc
