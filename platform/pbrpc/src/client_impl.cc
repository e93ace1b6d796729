/*
 * Runs the client side of the library: ClientImpl keeps one Endpoint per address string, shared by
 * every RpcChannel made on it, and each endpoint holds at most one open or opening Connection,
 * made on demand by GetConnection. A call goes from RpcChannel::CallMethod through GetConnection
 * to Connection::StartCall. Connections report back through OnConnectionUp and OnConnectionClosed,
 * which track the endpoint's login state and post re-logins and stream-closed notices to a
 * one-thread event pool. Shutdown sets stopped_ first, then closes every connection and stops the
 * deadline queue, I/O, event and callback threads in that order. mu_ guards the endpoint map and
 * the re-login callback; each endpoint's own lock guards its connection and login fields.
 */
#include "client_impl.h"

#include <cstdlib>

#include "controller_access.h"
#include "log.h"
#include "pbrpc/rpc_channel.h"

namespace pbrpc {
namespace internal {

bool SplitAddress(const std::string& address, std::string* host, std::string* port) {
  // The last colon splits, so "[::1]:80" gives host "[::1]" (brackets stripped below to "::1") and
  // port "80".
  size_t colon = address.rfind(':');
  // Rejects a string with no colon, an empty host (":80") and an empty port ("h:").
  if (colon == std::string::npos || colon == 0 || colon + 1 >= address.size()) return false;
  std::string h = address.substr(0, colon);
  std::string p = address.substr(colon + 1);
  // The size check leaves a bare "[]" as it is.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  char* end = nullptr;
  long n = std::strtol(p.c_str(), &end, 10);
  // The end check rejects trailing text such as "80x"; the port is kept as written, not as the
  // parsed number.
  if (*end != '\0' || n < 0 || n > 65535) return false;
  *host = h;
  *port = p;
  return true;
}

namespace {
// Options that are not positive leave the Limits defaults; the pending limit is given in MiB, so 8
// becomes 8 << 20 = 8388608 bytes.
Connection::Limits MakeLimits(int64_t max_frame, int32_t max_pending_mb) {
  Connection::Limits l;
  if (max_frame > 0) l.max_frame = static_cast<size_t>(max_frame);
  if (max_pending_mb > 0) l.max_pending = static_cast<size_t>(max_pending_mb) << 20;
  return l;
}
}  // namespace

// A connect time-out that is not positive falls back to kDefaultTimeoutMs, and thread counts below
// 1 become 1.
ClientImpl::ClientImpl(const RpcClientOptions& options, RpcClient::EventHandler* handler)
    : options_(options),
      handler_(handler),
      limits_(MakeLimits(options.max_frame_bytes, options.max_pending_buffer_mb)),
      connect_timeout_ms_(options.connect_timeout_ms > 0
                              ? static_cast<int>(options.connect_timeout_ms)
                              : static_cast<int>(kDefaultTimeoutMs)),
      callbacks_(options.callback_threads > 0 ? options.callback_threads : 1, "pbrpc-callback"),
      io_(options.io_threads > 0 ? options.io_threads : 1, "pbrpc-cli-io") {}

ClientImpl::~ClientImpl() { Shutdown(); }

std::shared_ptr<Endpoint> ClientImpl::GetEndpoint(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] inserts a null pointer for a new address, which is filled in below. An invalid
  // address still gets an endpoint with valid false, so each call on it fails with
  // RPC_ERROR_BAD_ADDRESS.
  auto& ep = endpoints_[address];
  if (!ep) {
    ep = std::make_shared<Endpoint>();
    ep->address = address;
    ep->valid = SplitAddress(address, &ep->host, &ep->port);
  }
  return ep;
}

std::shared_ptr<Connection> ClientImpl::GetConnection(const std::shared_ptr<Endpoint>& ep) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard<std::mutex> lock(ep->mu);
    // A connection that is still connecting counts as open and is shared, so concurrent calls
    // never open a second one.
    if (ep->conn && !ep->conn->IsClosed()) return ep->conn;
    // Shutdown marks the client stopped before it visits the endpoints under
    // their locks, so a connection made here is either seen and closed by it
    // or never made.
    if (stopped_.load()) return nullptr;
    // weak_from_this needs the client to be owned by a shared_ptr, as RpcClient's make_shared
    // does; the connection keeps only a weak reference to it.
    conn = std::make_shared<Connection>(io_.Next(), weak_from_this(), limits_, ep);
    ep->conn = conn;
  }
  // Started after the endpoint's lock is let go, so nothing StartConnect does runs under that
  // lock, which OnConnectionClosed takes.
  conn->StartConnect(connect_timeout_ms_);
  return conn;
}

void ClientImpl::SetReloginCallback(const RpcClient::ReloginCallback& cb) {
  std::lock_guard<std::mutex> lock(mu_);
  // Held by shared_ptr so that OnConnectionUp can copy it under mu_ and call it with no lock held
  // while a later set replaces it; an empty callback clears it.
  relogin_ = cb ? std::make_shared<RpcClient::ReloginCallback>(cb) : nullptr;
}

int ClientImpl::ConnectionCount() {
  // The endpoints are copied under mu_ and then locked one at a time, so mu_ and an endpoint's
  // lock are never held at once.
  std::vector<std::shared_ptr<Endpoint>> eps;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& kv : endpoints_) eps.push_back(kv.second);
  }
  int n = 0;
  for (auto& ep : eps) {
    std::lock_guard<std::mutex> lock(ep->mu);
    if (ep->conn && !ep->conn->IsClosed()) ++n;
  }
  return n;
}

bool ClientImpl::stopped() { return stopped_.load(); }

bool ClientImpl::PostEvent(boost::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  // The event thread is made on the first event; once stopped, jobs are refused and this returns
  // false, so notices raised during shutdown are dropped.
  if (!events_) events_.reset(new WorkerPool(1, "pbrpc-event"));
  return events_->Post(job);
}

void ClientImpl::OnConnectionUp(const std::shared_ptr<Connection>& conn) {
  auto ep = conn->endpoint();
  if (!ep) return;
  bool relogin = false;
  uint64_t marks = 0;
  {
    std::lock_guard<std::mutex> lock(ep->mu);
    if (ep->need_relogin) {
      ep->need_relogin = false;
      relogin = true;
      // need_relogin is set only by OnConnectionClosed when a connection that was up closed while
      // login_state was 1. marks is captured so the job can tell whether the host changed the
      // state meanwhile.
      marks = ep->login_marks;
    }
  }
  if (!relogin) return;
  std::shared_ptr<RpcClient::ReloginCallback> cb;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cb = relogin_;
  }
  if (!cb) return;
  // On the event thread: the callback may wait for a lock that a caller
  // holds across a call, and that call must be able to finish meanwhile.
  std::weak_ptr<Endpoint> weak_ep = ep;
  // Weak references let the job skip its work when the endpoint has gone, and keep it from holding
  // a closed connection alive.
  std::weak_ptr<Connection> weak_conn = conn;
  PostEvent([cb, weak_ep, weak_conn, marks] {
    auto e = weak_ep.lock();
    if (!e) return;
    // Runs with no lock held, on the event thread.
    int rc = (*cb)(e->address);
    auto c = weak_conn.lock();
    std::lock_guard<std::mutex> lock(e->mu);
    if (rc == 0) {
      // The host marked the login state while the re-login ran (logged out,
      // say): its mark stands.
      if (e->login_marks != marks) return;
      e->login_state = 1;
      // Closed again while restoring: restore on the next connection too.
      if (!c || c->IsClosed()) e->need_relogin = true;
    } else {
      // A failed re-login leaves need_relogin false and login_state not set to 1, so later
      // connections do not try it again.
      Log(LOG_WARN, "pbrpc: re-login to " + e->address + " failed with " + std::to_string(rc));
    }
  });
}

void ClientImpl::OnConnectionClosed(const std::shared_ptr<Connection>& conn, bool established) {
  auto ep = conn->endpoint();
  if (ep) {
    std::lock_guard<std::mutex> lock(ep->mu);
    // Only a matching pointer is cleared, so a newer connection that GetConnection made after this
    // one closed is kept.
    if (ep->conn == conn) ep->conn.reset();
    // A connection that never came up (a failed connect) neither drops the login nor sends
    // NotifyStreamClosed.
    if (established && ep->login_state == 1) {
      ep->login_state = 0;
      ep->need_relogin = true;
    }
  }
  if (established && handler_ && ep) {
    RpcClient::EventHandler* handler = handler_;
    std::string address = ep->address;
    PostEvent([handler, address] { handler->NotifyStreamClosed(address); });
  }
}

void ClientImpl::Shutdown() {
  std::vector<std::shared_ptr<Connection>> conns;
  std::vector<std::shared_ptr<Endpoint>> eps;
  std::unique_ptr<WorkerPool> events;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second call returns at once, so ~ClientImpl after ~RpcClient does nothing more.
    if (stopped_.load()) return;
    stopped_ = true;
    for (auto& kv : endpoints_) eps.push_back(kv.second);
    // The event pool is taken out so it is stopped and joined without mu_ held; PostEvent takes
    // mu_.
    events.swap(events_);
  }
  for (auto& ep : eps) {
    std::lock_guard<std::mutex> elock(ep->mu);
    if (ep->conn) conns.push_back(ep->conn);
    ep->conn.reset();
  }
  // Close on each connection's I/O thread; pending calls fail, done
  // closures go to the callback threads, which drain before they end.
  for (auto& c : conns) c->Close(RPC_ERROR_STOPPED, "pbrpc: client stopped");
  conns.clear();
  state_.deadlines.Stop();
  io_.Stop();
  if (events) events->Stop();
  // Runs the done closures of the calls failed above, then joins.
  callbacks_.Stop();
}

}  // namespace internal

// ---------------------------------------------------------------------------

RpcClient::RpcClient(const RpcClientOptions& options, EventHandler* handler)
    : impl_(std::make_shared<internal::ClientImpl>(options, handler)) {}

// Channels hold the impl by shared_ptr, so it may outlive the RpcClient; shutting it down here
// stops every connection and thread when the RpcClient goes.
RpcClient::~RpcClient() { impl_->Shutdown(); }

void RpcClient::SetReloginCallback(const ReloginCallback& callback) {
  impl_->SetReloginCallback(callback);
}

bool RpcClient::RegisterService(google::protobuf::Service* service, bool take_ownership) {
  return impl_->RegisterService(service, take_ownership);
}

int RpcClient::ConnectionCount() const { return impl_->ConnectionCount(); }

const RpcClientOptions& RpcClient::options() const { return impl_->options(); }

// ---------------------------------------------------------------------------

RpcChannel::RpcChannel(RpcClient* client, const std::string& address,
                       const RpcChannelOptions& options)
    : client_(client ? client->impl_ : nullptr), address_(address), options_(options) {
  // A channel without a client has no endpoint; CallMethod tests client_ before it reads
  // endpoint_.
  if (client_) endpoint_ = client_->GetEndpoint(address);
}

RpcChannel::~RpcChannel() = default;

void RpcChannel::CallMethod(const google::protobuf::MethodDescriptor* method,
                            google::protobuf::RpcController* controller,
                            const google::protobuf::Message* request,
                            google::protobuf::Message* response, google::protobuf::Closure* done) {
  auto* cntl = dynamic_cast<RpcController*>(controller);
  if (!cntl) {
    controller->SetFailed("pbrpc: the controller is not a pbrpc::RpcController");
    // A foreign controller gets the generic failure, and done runs on the caller's thread.
    if (done) done->Run();
    return;
  }
  // Clears the outcome of any earlier call made with the same controller.
  ControllerAccess::ClearOutcome(cntl);
  if (!client_) {
    internal::FailCallEarly(cntl, RPC_ERROR_STOPPED, "pbrpc: channel has no client", done, nullptr);
    return;
  }
  if (!endpoint_->valid) {
    internal::FailCallEarly(cntl, RPC_ERROR_BAD_ADDRESS,
                            "pbrpc: bad address \"" + address_ + "\" (want host:port)", done,
                            client_.get());
    return;
  }
  auto conn = client_->GetConnection(endpoint_);
  if (!conn) {
    internal::FailCallEarly(cntl, RPC_ERROR_STOPPED, "pbrpc: client stopped", done, nullptr);
    return;
  }
  // The controller's milliseconds come first, then the channel's seconds times 1000 (5 becomes
  // 5000); when both are unset the library default applies.
  int64_t timeout = cntl->Timeout() > 0 ? cntl->Timeout() : options_.default_timeout_seconds * 1000;
  if (timeout <= 0) timeout = internal::kDefaultTimeoutMs;
  conn->StartCall(method, cntl, request, response, done, timeout);
}

}  // namespace pbrpc
