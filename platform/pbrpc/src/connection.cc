#include "connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/uio.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "compress.h"
#include "gather.h"
#include "log.h"

namespace pbrpc {
namespace internal {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Bodies smaller than this are sent raw even when compression is asked.
constexpr size_t kMinCompressSize = 256;
constexpr size_t kReadChunk = 64 * 1024;
// Frames at least this large are parsed off the I/O thread: by the caller
// that waits for them, a callback thread or a worker. The I/O thread hands
// the read buffer over with the frame and goes on reading into another.
constexpr size_t kHandOffSize = 256 * 1024;
constexpr int kMaxIov = 64;
// Requests at least this large are sent from the message's own memory when
// the connection is free (no copy into a send buffer first).
constexpr size_t kInPlaceSize = 1024 * 1024;
// A caller writing in place gives up (copies and queues the rest) when the
// socket has taken nothing for this long.
constexpr auto kInPlaceStall = std::chrono::milliseconds(10);

std::atomic<uint64_t> g_next_call_id{1};

// A blocking caller polls for its answer this long before it sleeps. From a
// near peer the answer often comes within it, and a caller that never slept
// needs no wake-up, which costs more than the poll. Only a few callers poll
// at a time, so many blocked threads cannot starve the I/O threads.
constexpr auto kBlockingPoll = std::chrono::microseconds(100);
std::atomic<int> g_polling_callers{0};

int MaxPollingCallers() {
  static const int n = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 4));
  return n;
}

// Returns once the call is answered or the polling time is over.
void PollForAnswer(const PendingCall& call) {
  if (g_polling_callers.fetch_add(1, std::memory_order_relaxed) >= MaxPollingCallers()) {
    g_polling_callers.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + kBlockingPoll;
  for (unsigned i = 1; !call.answered.load(std::memory_order_acquire); ++i) {
    if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  g_polling_callers.fetch_sub(1, std::memory_order_relaxed);
}

std::string EndpointText(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

uint64_t NextCallId() { return g_next_call_id.fetch_add(1, std::memory_order_relaxed); }

bool ParseBody(const char* body, size_t n, uint8_t compress, size_t max_raw, BufferPool* pool,
               google::protobuf::Message* m, std::string* text) {
  if (compress == CompressTypeNone) {
    if (m->ParsePartialFromArray(body, static_cast<int>(n))) return true;
    *text = "pbrpc: cannot parse the message as " + m->GetTypeName();
    return false;
  }
  Buffer raw = pool ? pool->Acquire(0) : Buffer();
  bool ok = IsKnownCompressType(compress) && Decompress(compress, body, n, max_raw, &raw);
  if (!ok) {
    *text = "pbrpc: cannot decompress the message";
  } else if (!m->ParsePartialFromArray(raw.data(), static_cast<int>(raw.size()))) {
    *text = "pbrpc: cannot parse the message as " + m->GetTypeName();
    ok = false;
  }
  if (pool) pool->Recycle(std::move(raw));
  return ok;
}

// ---------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<asio::io_context> io, std::weak_ptr<ConnectionOwner> owner,
                       const Limits& limits, std::shared_ptr<Endpoint> endpoint)
    : io_(std::move(io)),
      socket_(*io_),
      connect_timer_(*io_),
      owner_(std::move(owner)),
      limits_(limits),
      endpoint_(std::move(endpoint)) {
  if (endpoint_) remote_address_ = endpoint_->address;
}

Connection::~Connection() {
  // Normally closed before; never leave a caller waiting.
  std::unordered_map<uint64_t, std::shared_ptr<PendingCall>> left;
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    left.swap(pending_);
  }
  for (auto& kv : left) Complete(kv.second, RPC_ERROR_STOPPED, "pbrpc: connection destroyed");
}

std::string Connection::remote_address() const {
  std::lock_guard<std::mutex> lock(addr_mu_);
  return remote_address_;
}

void Connection::StartConnect(int timeout_ms) {
  auto self = shared_from_this();
  asio::post(*io_, [self, timeout_ms] {
    if (self->IsClosed()) return;
    self->connect_timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->connect_timer_.async_wait([self, timeout_ms](const boost::system::error_code& ec) {
      if (ec || self->state_.load() != kConnecting) return;
      self->CloseOnIoThread(RPC_ERROR_CONNECT_FAILED,
                            "pbrpc: connecting to " + self->endpoint_->address + " timed out after " +
                                std::to_string(timeout_ms) + " ms");
    });
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(self->endpoint_->host, ec);
    if (!ec) {
      unsigned long port = std::strtoul(self->endpoint_->port.c_str(), nullptr, 10);
      self->socket_.async_connect(tcp::endpoint(addr, static_cast<unsigned short>(port)),
                                  [self](const boost::system::error_code& e) { self->OnConnected(e); });
      return;
    }
    auto resolver = std::make_shared<tcp::resolver>(*self->io_);
    resolver->async_resolve(
        self->endpoint_->host, self->endpoint_->port,
        [self, resolver](const boost::system::error_code& e, tcp::resolver::results_type results) {
          if (self->IsClosed()) return;
          if (e) {
            self->CloseOnIoThread(RPC_ERROR_CONNECT_FAILED, "pbrpc: cannot resolve " +
                                                                self->endpoint_->address + ": " +
                                                                e.message());
            return;
          }
          asio::async_connect(self->socket_, results,
                              [self](const boost::system::error_code& e2, const tcp::endpoint&) {
                                self->OnConnected(e2);
                              });
        });
  });
}

void Connection::OnConnected(const boost::system::error_code& ec) {
  if (IsClosed()) return;
  if (ec) {
    CloseOnIoThread(RPC_ERROR_CONNECT_FAILED,
                    "pbrpc: cannot connect to " + endpoint_->address + ": " + ec.message());
    return;
  }
  connect_timer_.cancel();
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.native_non_blocking(true, ignored);
  auto peer = socket_.remote_endpoint(ignored);
  if (!ignored) {
    std::lock_guard<std::mutex> lock(addr_mu_);
    remote_address_ = EndpointText(peer);
  }
  bool flush = false;
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    fd_ = socket_.native_handle();
    state_ = kConnected;
    established_ = true;
    if (!queue_.empty()) {
      writing_ = true;
      flush = true;
    }
  }
  if (auto owner = owner_.lock()) owner->OnConnectionUp(shared_from_this());
  if (flush) DoAsyncWrite();
  StartReading();
}

void Connection::StartAccepted(tcp::socket socket) {
  socket_ = std::move(socket);
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.native_non_blocking(true, ignored);
  auto peer = socket_.remote_endpoint(ignored);
  {
    std::lock_guard<std::mutex> lock(addr_mu_);
    remote_address_ = ignored ? std::string("unknown") : EndpointText(peer);
  }
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    fd_ = socket_.native_handle();
    state_ = kConnected;
    established_ = true;
  }
  if (auto owner = owner_.lock()) owner->OnConnectionUp(shared_from_this());
  StartReading();
}

// ---------------------------------------------------------------------------
// Reading

void Connection::StartReading() { DoRead(); }

void Connection::DoRead() {
  if (IsClosed()) return;
  if (rbuf_.capacity() - filled_ < 4096) rbuf_.Reserve(filled_ + kReadChunk, filled_);
  auto self = shared_from_this();
  socket_.async_read_some(
      asio::buffer(rbuf_.data() + filled_, rbuf_.capacity() - filled_),
      [self](const boost::system::error_code& ec, size_t n) {
        if (ec) {
          if (ec == asio::error::operation_aborted) return;
          self->CloseOnIoThread(RPC_ERROR_CONNECTION_CLOSED,
                                "pbrpc: connection with " + self->remote_address() +
                                    " closed: " + ec.message());
          return;
        }
        self->filled_ += n;
        if (!self->ProcessFrames()) return;
        self->DoRead();
      });
}

bool Connection::ProcessFrames() {
  auto owner = owner_.lock();
  size_t pos = 0;
  size_t need = 0;  // size of a frame not yet complete
  while (filled_ - pos >= kHeaderSize) {
    const char* p = rbuf_.data() + pos;
    FrameHeader h;
    if (!DecodeHeader(p, &h)) {
      Log(LOG_ERROR, "pbrpc: garbled frame from " + remote_address() + ", closing the connection");
      CloseOnIoThread(RPC_ERROR_BAD_FRAME, "pbrpc: garbled frame from " + remote_address());
      return false;
    }
    uint64_t payload = uint64_t(h.meta_len) + h.body_len;
    if (h.meta_len > kMaxMetaSize || payload > limits_.max_frame) {
      std::string text = "pbrpc: oversized frame from " + remote_address() + " (" +
                         std::to_string(payload) + " bytes, limit " +
                         std::to_string(limits_.max_frame) + "), closing the connection";
      Log(LOG_ERROR, text);
      CloseOnIoThread(RPC_ERROR_BAD_FRAME, text);
      return false;
    }
    size_t total = kHeaderSize + static_cast<size_t>(payload);
    if (filled_ - pos < total) {
      need = total;
      break;
    }
    if (total >= kHandOffSize && h.kind != kFrameCancel && owner) {
      // Hand the whole buffer over with the frame; what follows the frame
      // moves to a fresh buffer, which the I/O thread reads on into.
      size_t tail = filled_ - (pos + total);
      Buffer next = owner->buffers().Acquire(tail > kReadChunk ? tail : kReadChunk);
      if (tail) std::memcpy(next.data(), p + total, tail);
      const char* meta = p + kHeaderSize;
      const char* body = meta + h.meta_len;
      std::unique_ptr<LargeFrame> large(new LargeFrame);
      large->buffer = std::move(rbuf_);  // the bytes stay where they are
      large->body = body;
      large->body_len = h.body_len;
      large->compress = h.compress;
      rbuf_ = std::move(next);
      filled_ = tail;
      pos = 0;
      if (!HandleFrame(h, meta, body, std::move(large))) return false;
      continue;
    }
    if (!HandleFrame(h, p + kHeaderSize, p + kHeaderSize + h.meta_len, nullptr)) return false;
    pos += total;
  }
  if (pos > 0) {
    if (filled_ > pos) std::memmove(rbuf_.data(), rbuf_.data() + pos, filled_ - pos);
    filled_ -= pos;
  }
  if (need > rbuf_.capacity()) {
    // Grow into a recycled buffer: a fresh large one costs a page fault per page.
    Buffer bigger = owner ? owner->buffers().Acquire(need) : Buffer();
    bigger.Reserve(need, 0);
    if (filled_) std::memcpy(bigger.data(), rbuf_.data(), filled_);
    if (owner) owner->buffers().Recycle(std::move(rbuf_));
    rbuf_ = std::move(bigger);
  }
  return true;
}

bool Connection::HandleFrame(const FrameHeader& h, const char* meta, const char* body,
                             std::unique_ptr<LargeFrame> large) {
  switch (h.kind) {
    case kFrameRequest: {
      RequestMeta m;
      if (!ParseRequestMeta(meta, h.meta_len, &m)) {
        Log(LOG_ERROR, "pbrpc: malformed request header from " + remote_address() +
                           ", closing the connection");
        CloseOnIoThread(RPC_ERROR_BAD_FRAME, "pbrpc: malformed request header");
        return false;
      }
      HandleRequest(h, meta, body, std::move(large));
      return !IsClosed();
    }
    case kFrameResponse: {
      ResponseMeta m;
      if (!ParseResponseMeta(meta, h.meta_len, &m)) {
        Log(LOG_ERROR, "pbrpc: malformed response header from " + remote_address() +
                           ", closing the connection");
        CloseOnIoThread(RPC_ERROR_BAD_FRAME, "pbrpc: malformed response header");
        return false;
      }
      HandleResponse(h, meta, body, std::move(large));
      return !IsClosed();
    }
    case kFrameCancel:
      HandleCancel(h.call_id);
      return true;
  }
  return true;
}

void Connection::HandleRequest(const FrameHeader& h, const char* meta, const char* body,
                               std::unique_ptr<LargeFrame> large) {
  RequestMeta m;
  ParseRequestMeta(meta, h.meta_len, &m);
  auto owner = owner_.lock();
  if (!owner) return;
  MethodEntry* entry = nullptr;
  switch (owner->dispatcher().Find(m.service, m.method, &entry)) {
    case Dispatcher::kNoService:
      Log(LOG_WARN, "pbrpc: " + remote_address() + " called unknown service " + m.service);
      SendError(h.call_id, RPC_ERROR_SERVICE_NOT_FOUND, "pbrpc: no service " + m.service);
      return;
    case Dispatcher::kNoMethod:
      Log(LOG_WARN, "pbrpc: " + remote_address() + " called unknown method " + m.service + "." +
                        m.method);
      SendError(h.call_id, RPC_ERROR_METHOD_NOT_FOUND,
                "pbrpc: no method " + m.method + " in service " + m.service);
      return;
    case Dispatcher::kFound:
      break;
  }
  auto* call = new ServerCall;
  call->owner = owner;
  call->conn = shared_from_this();
  call->id = h.call_id;
  call->entry = entry;
  call->request = entry->requests.Acquire();
  call->response_compress = m.response_compress;
  call->response = entry->responses.Acquire();
  call->cntl.remote_address_ = remote_address();
  call->cntl.connection_ = weak_from_this();
  call->cntl.timeout_ms_ = m.timeout_ms;
  call->cntl.response_compress_ = m.response_compress;

  // A request that cannot be read is answered at once and forgotten.
  auto refuse = [](ServerCall* c, const std::string& text) {
    Log(LOG_WARN, "pbrpc: unreadable request for " + c->entry->method->full_name() + " from " +
                      c->conn->remote_address() + ": " + text);
    c->conn->SendError(c->id, RPC_ERROR_REQUEST_PARSE,
                       "pbrpc: cannot read the request of " + c->entry->method->full_name());
    c->entry->requests.Recycle(c->request);
    c->entry->responses.Recycle(c->response);
    delete c;
  };

  if (!large) {
    std::string text;
    if (!ParseBody(body, h.body_len, h.compress, limits_.max_frame, &owner->buffers(),
                   call->request, &text)) {
      refuse(call, text);
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(serving_mu_);
    serving_[call->id] = call;
  }
  // The method runs on a worker; a large request is parsed there first.
  std::shared_ptr<LargeFrame> frame(std::move(large));
  size_t max_raw = limits_.max_frame;
  bool posted = owner->PostWork([call, frame, max_raw, refuse] {
    if (frame) {
      std::string text;
      BufferPool* pool = &call->owner->buffers();
      bool ok = ParseBody(frame->body, frame->body_len, frame->compress, max_raw, pool,
                          call->request, &text);
      pool->Recycle(std::move(frame->buffer));
      if (!ok) {
        {
          std::lock_guard<std::mutex> lock(call->conn->serving_mu_);
          call->conn->serving_.erase(call->id);
        }
        refuse(call, text);
        return;
      }
    }
    call->entry->service->CallMethod(call->entry->method, &call->cntl, call->request,
                                     call->response, call);
  });
  if (!posted) {
    {
      std::lock_guard<std::mutex> lock(serving_mu_);
      serving_.erase(call->id);
    }
    SendError(call->id, RPC_ERROR_STOPPED, "pbrpc: the server is stopping");
    entry->requests.Recycle(call->request);
    entry->responses.Recycle(call->response);
    delete call;
  }
}

void Connection::HandleResponse(const FrameHeader& h, const char* meta, const char* body,
                                std::unique_ptr<LargeFrame> large) {
  ResponseMeta m;
  ParseResponseMeta(meta, h.meta_len, &m);
  std::shared_ptr<PendingCall> call;
  if (!Claim(h.call_id, &call)) {
    Log(LOG_INFO, "pbrpc: dropped a response from " + remote_address() + " to no call in flight (id " +
                      std::to_string(h.call_id) + "; timed out or cancelled before it came)");
    return;
  }
  // An answer proves the request went out, even if the writer has not yet
  // marked it so.
  call->sent = true;
  if (m.status != RPC_SUCCESS) {
    Complete(call, static_cast<int>(m.status), m.error_text);
    return;
  }
  auto owner = owner_.lock();
  if (large && owner) {
    if (!call->done) {
      // The blocked caller parses its own answer (ParseLarge).
      call->unparsed = std::move(large);
      Complete(call, RPC_SUCCESS, std::string());
      return;
    }
    // An asynchronous call: parse on a callback thread, then run done there.
    auto self = shared_from_this();
    std::shared_ptr<LargeFrame> frame(std::move(large));
    bool posted = owner->PostWork([self, call, frame] {
      auto o = self->owner_.lock();
      std::string text;
      bool ok = ParseBody(frame->body, frame->body_len, frame->compress, self->limits_.max_frame,
                          o ? &o->buffers() : nullptr, call->response, &text);
      if (o) o->buffers().Recycle(std::move(frame->buffer));
      self->Complete(call, ok ? RPC_SUCCESS : RPC_ERROR_RESPONSE_PARSE, text, true);
    });
    if (posted) return;
    // Shutting down: parse here.
    body = frame->body;
  }
  std::string text;
  if (!ParseBody(body, h.body_len, h.compress, limits_.max_frame, owner ? &owner->buffers() : nullptr,
                 call->response, &text)) {
    Complete(call, RPC_ERROR_RESPONSE_PARSE, text);
    return;
  }
  Complete(call, RPC_SUCCESS, std::string());
}

void Connection::ParseLarge(PendingCall* call) {
  std::unique_ptr<LargeFrame> frame = std::move(call->unparsed);
  if (!frame) return;
  auto owner = owner_.lock();
  std::string text;
  if (!ParseBody(frame->body, frame->body_len, frame->compress, limits_.max_frame,
                 owner ? &owner->buffers() : nullptr, call->response, &text)) {
    call->cntl->SetFailure(RPC_ERROR_RESPONSE_PARSE, text);
  }
  if (owner) owner->buffers().Recycle(std::move(frame->buffer));
}

void Connection::HandleCancel(uint64_t id) {
  google::protobuf::Closure* cb = nullptr;
  {
    std::lock_guard<std::mutex> lock(serving_mu_);
    auto it = serving_.find(id);
    if (it == serving_.end()) return;
    std::lock_guard<std::mutex> clock(it->second->cntl.mu_);
    it->second->cntl.canceled_ = true;
    cb = it->second->cntl.cancel_callback_;
    it->second->cntl.cancel_callback_ = nullptr;
  }
  if (cb) {
    auto owner = owner_.lock();
    if (!owner || !owner->PostWork([cb] { cb->Run(); })) cb->Run();
  }
}

std::shared_ptr<google::protobuf::RpcChannel> Connection::MakePeerChannel() {
  return std::make_shared<PeerChannelImpl>(weak_from_this(), owner_);
}

bool Connection::IsServing(uint64_t id) {
  std::lock_guard<std::mutex> lock(serving_mu_);
  return serving_.count(id) != 0;
}

// ---------------------------------------------------------------------------
// Calls started on this side

bool Connection::Claim(uint64_t id, std::shared_ptr<PendingCall>* call) {
  std::lock_guard<std::mutex> lock(pending_mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  *call = std::move(it->second);
  pending_.erase(it);
  return true;
}

void Connection::Complete(const std::shared_ptr<PendingCall>& call, int code,
                          const std::string& text, bool done_inline) {
  if (call->holds_request.load()) {
    std::lock_guard<std::mutex> lock(call->mu);
    if (call->holds_request.load()) {
      // The caller still reads the request: ReleaseRequest completes it.
      if (!call->deferred) {
        call->deferred = true;
        call->deferred_code = code;
        call->deferred_text = text;
      }
      return;
    }
  }
  RpcController* cntl = call->cntl;
  {
    std::lock_guard<std::mutex> lock(cntl->mu_);
    cntl->pending_.reset();
  }
  cntl->request_sent_ = code == RPC_SUCCESS || call->sent.load();
  if (established_.load()) cntl->remote_address_ = remote_address();
  if (code != RPC_SUCCESS) cntl->SetFailure(code, text);
  if (call->done) {
    auto owner = owner_.lock();
    if (owner && call->deadline_id) owner->deadlines().Remove(call->deadline, call->deadline_id);
    google::protobuf::Closure* done = call->done;
    if (done_inline || !owner || !owner->PostWork([done] { done->Run(); })) done->Run();
  } else {
    {
      std::lock_guard<std::mutex> lock(call->mu);
      call->finished = true;
    }
    // The caller may return as soon as it sees this; `call` keeps the
    // PendingCall alive for the notification.
    call->answered.store(true, std::memory_order_release);
    call->cv.notify_all();
  }
}

void Connection::StartCall(const google::protobuf::MethodDescriptor* method, RpcController* cntl,
                           const google::protobuf::Message* request,
                           google::protobuf::Message* response, google::protobuf::Closure* done,
                           int64_t timeout_ms) {
  auto owner = owner_.lock();
  if (!owner) {
    FailCallEarly(cntl, RPC_ERROR_STOPPED, "pbrpc: stopped", done, nullptr);
    return;
  }
  size_t size = request->ByteSizeLong();
  if (size > limits_.max_frame) {
    FailCallEarly(cntl, RPC_ERROR_REQUEST_TOO_LARGE,
                  "pbrpc: request of " + std::to_string(size) + " bytes is over the limit of " +
                      std::to_string(limits_.max_frame),
                  done, owner.get());
    return;
  }
  OutFrame f;
  FrameBody body;
  BuildBody(*request, size, cntl->RequestCompressType(), owner->buffers(), &f, &body);
  int resp_compress = cntl->ResponseCompressType();
  if (!IsKnownCompressType(resp_compress)) resp_compress = CompressTypeNone;

  auto call = std::make_shared<PendingCall>();
  call->id = NextCallId();
  call->cntl = cntl;
  call->response = response;
  call->done = done;
  // Set before anyone can complete the call: its done may free the request.
  call->holds_request = body.gathered;

  const std::string& service = method->service()->full_name();
  const std::string& name = method->name();
  f.head.reserve(kHeaderSize + 16 + service.size() + name.size());
  f.head.resize(kHeaderSize);
  AppendRequestMeta(&f.head, static_cast<uint8_t>(resp_compress),
                    static_cast<uint32_t>(std::min<int64_t>(timeout_ms, UINT32_MAX)), service, name);
  FrameHeader h;
  h.kind = kFrameRequest;
  h.compress = body.compress;
  h.call_id = call->id;
  h.meta_len = static_cast<uint32_t>(f.head.size() - kHeaderSize);
  h.body_len = static_cast<uint32_t>(BodyWireSize(f, body));
  EncodeHeader(&f.head[0], h);
  f.call = call;

  {
    std::lock_guard<std::mutex> lock(cntl->mu_);
    cntl->pending_ = call;
    cntl->connection_ = weak_from_this();
    cntl->endpoint_ = endpoint_;
  }

  auto deadline = DeadlineQueue::Clock::now() + std::chrono::milliseconds(timeout_ms);
  {
    std::unique_lock<std::mutex> lock(pending_mu_);
    if (state_.load() == kClosed) {
      int code = close_code_ ? close_code_ : RPC_ERROR_CONNECTION_CLOSED;
      std::string reason = close_reason_;
      lock.unlock();
      owner->buffers().Recycle(std::move(f.body));
      owner->buffers().Recycle(std::move(body.own));
      {
        std::lock_guard<std::mutex> clock(cntl->mu_);
        cntl->pending_.reset();
      }
      FailCallEarly(cntl, code, reason, done, owner.get());
      return;
    }
    pending_.emplace(call->id, call);
    if (done) {
      // Registered under pending_mu_, so whoever claims the call sees the id.
      std::weak_ptr<Connection> weak_conn = weak_from_this();
      std::weak_ptr<PendingCall> weak_call = call;
      call->deadline = deadline;
      call->deadline_id = owner->deadlines().Add(deadline, [weak_conn, weak_call, timeout_ms] {
        auto conn = weak_conn.lock();
        auto c = weak_call.lock();
        if (!conn || !c) return;
        std::shared_ptr<PendingCall> claimed;
        if (conn->Claim(c->id, &claimed)) {
          claimed->deadline_id = 0;  // fired: nothing to remove
          conn->Complete(claimed, RPC_ERROR_TIMEOUT,
                         "pbrpc: call timed out after " + std::to_string(timeout_ms) + " ms");
        }
      });
    }
  }

  bool queued = SendBody(std::move(f), &body, call, false);
  if (body.gathered) ReleaseRequest(call);
  if (!queued) {
    std::shared_ptr<PendingCall> claimed;
    if (Claim(call->id, &claimed)) {
      if (IsClosed()) {
        Complete(claimed, RPC_ERROR_CONNECTION_CLOSED,
                 "pbrpc: the connection to " + remote_address() + " is closing");
      } else {
        Complete(claimed, RPC_ERROR_SEND_BUFFER_FULL,
                 "pbrpc: more than " + std::to_string(limits_.max_pending) +
                     " bytes wait to be sent to " + remote_address());
      }
    }
  }

  if (done) return;

  // Blocking call: wait for the answer, a failure or the deadline.
  PollForAnswer(*call);
  {
    std::unique_lock<std::mutex> lock(call->mu);
    if (!call->cv.wait_until(lock, deadline, [&] { return call->finished; })) {
      lock.unlock();
      std::shared_ptr<PendingCall> claimed;
      if (Claim(call->id, &claimed)) {
        Complete(claimed, RPC_ERROR_TIMEOUT,
                 "pbrpc: call timed out after " + std::to_string(timeout_ms) + " ms");
        return;
      }
      lock.lock();
      call->cv.wait(lock, [&] { return call->finished; });
    }
  }
  // A large answer was left for this thread to parse.
  ParseLarge(call.get());
}

void Connection::CancelCall(const std::shared_ptr<PendingCall>& call) {
  std::shared_ptr<PendingCall> claimed;
  if (!Claim(call->id, &claimed)) return;
  Complete(claimed, RPC_ERROR_CANCELED, "pbrpc: call canceled");
  if (!established_.load()) return;
  OutFrame f;
  f.head.resize(kHeaderSize);
  FrameHeader h;
  h.kind = kFrameCancel;
  h.call_id = call->id;
  EncodeHeader(&f.head[0], h);
  SendFrame(std::move(f), false);
}

// ---------------------------------------------------------------------------
// Calls served on this side

void ServerCall::Run() {
  conn->FinishServerCall(this);
  entry->requests.Recycle(request);
  entry->responses.Recycle(response);
  delete this;
}

void Connection::FinishServerCall(ServerCall* call) {
  {
    std::lock_guard<std::mutex> lock(serving_mu_);
    serving_.erase(call->id);
  }
  google::protobuf::Closure* cb = nullptr;
  {
    std::lock_guard<std::mutex> lock(call->cntl.mu_);
    cb = call->cntl.cancel_callback_;
    call->cntl.cancel_callback_ = nullptr;
  }
  if (!IsClosed()) {
    if (call->cntl.Failed()) {
      SendError(call->id, call->cntl.ErrorCode() ? call->cntl.ErrorCode() : RPC_ERROR_FROM_SERVICE,
                call->cntl.ErrorText());
    } else {
      auto owner = owner_.lock();
      size_t size = call->response->ByteSizeLong();
      if (!owner) {
        // stopping: the answer cannot be sent
      } else if (size > limits_.max_frame) {
        Log(LOG_ERROR, "pbrpc: response of " + call->entry->method->full_name() + " is " +
                           std::to_string(size) + " bytes, over the frame limit");
        SendError(call->id, RPC_ERROR_FROM_SERVICE, "pbrpc: response too large");
      } else {
        OutFrame f;
        FrameBody body;
        BuildBody(*call->response, size, call->response_compress, owner->buffers(), &f, &body);
        f.head.reserve(kHeaderSize + 8);
        f.head.resize(kHeaderSize);
        AppendResponseMeta(&f.head, RPC_SUCCESS, std::string());
        FrameHeader h;
        h.kind = kFrameResponse;
        h.compress = body.compress;
        h.call_id = call->id;
        h.meta_len = static_cast<uint32_t>(f.head.size() - kHeaderSize);
        h.body_len = static_cast<uint32_t>(BodyWireSize(f, body));
        EncodeHeader(&f.head[0], h);
        // The response stays alive until this returns.
        SendBody(std::move(f), &body, nullptr, true);
      }
    }
  }
  if (cb) cb->Run();  // ended without cancellation: the callback still runs once
}

void Connection::SendError(uint64_t id, int status, const std::string& text) {
  OutFrame f;
  f.head.resize(kHeaderSize);
  AppendResponseMeta(&f.head, static_cast<uint32_t>(status), text);
  FrameHeader h;
  h.kind = kFrameResponse;
  h.call_id = id;
  h.meta_len = static_cast<uint32_t>(f.head.size() - kHeaderSize);
  EncodeHeader(&f.head[0], h);
  SendFrame(std::move(f), true);
}

// ---------------------------------------------------------------------------
// Writing

void Connection::BuildBody(const google::protobuf::Message& m, size_t size, int compress_type,
                           BufferPool& pool, OutFrame* f, FrameBody* body) {
  const bool compress = IsKnownCompressType(compress_type) && size >= kMinCompressSize;
  // A large message not to be compressed is gathered: its large fields are
  // sent from where the message keeps them.
  if (!compress && size >= kInPlaceSize) {
    body->own = pool.Acquire(64 * 1024);
    body->gathered = SerializeGathered(m, size, &body->own, &body->pieces);
    if (body->gathered) {
      body->size = size;
      return;
    }
    body->pieces.clear();
    pool.Recycle(std::move(body->own));
  }
  f->body = pool.Acquire(size);
  m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(f->body.data()));
  if (!compress) return;
  Buffer packed = pool.Acquire(0);
  if (Compress(compress_type, f->body.data(), size, &packed)) {
    pool.Recycle(std::move(f->body));
    f->body = std::move(packed);
    body->compress = static_cast<uint8_t>(compress_type);
  } else {
    pool.Recycle(std::move(packed));
  }
}

bool Connection::SendBody(OutFrame&& f, FrameBody* body, const std::shared_ptr<PendingCall>& call,
                          bool close_when_full) {
  if (!body->gathered) return SendFrame(std::move(f), close_when_full);
  auto owner = owner_.lock();
  bool queued = true;
  if (!SendInPlace(&f.head, body->pieces, call)) {
    // The connection is busy: send a copy the usual way.
    if (owner) f.body = owner->buffers().Acquire(body->size);
    else f.body.Resize(body->size);
    FlattenPieces(body->pieces, f.body.data());
    f.call = call;
    queued = SendFrame(std::move(f), close_when_full);
  }
  if (owner) owner->buffers().Recycle(std::move(body->own));
  return queued;
}

bool Connection::SendInPlace(std::string* head, const std::vector<iovec>& pieces,
                             const std::shared_ptr<PendingCall>& call) {
  // The I/O thread never waits on its own socket.
  if (io_->get_executor().running_in_this_thread()) return false;
  std::vector<iovec> iov;
  iov.reserve(pieces.size() + 1);
  iov.push_back(iovec{&(*head)[0], head->size()});
  iov.insert(iov.end(), pieces.begin(), pieces.end());
  int fd;
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (state_.load() != kConnected || closing_.load() || writing_ || !queue_.empty()) return false;
    // Frames of other threads queue behind this one meanwhile.
    writing_ = true;
    in_place_ = true;
    fd = fd_;
  }

  size_t first = 0;  // first iovec not yet fully sent
  int error = 0;
  bool abandoned = false;
  auto progress = std::chrono::steady_clock::now();
  while (first < iov.size()) {
    if (state_.load() == kClosed || closing_.load()) {
      abandoned = true;
      break;
    }
    struct msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      size_t left = static_cast<size_t>(n);
      while (left > 0) {
        if (left >= iov[first].iov_len) {
          left -= iov[first].iov_len;
          ++first;
        } else {
          iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
          iov[first].iov_len -= left;
          left = 0;
        }
      }
      progress = std::chrono::steady_clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (std::chrono::steady_clock::now() - progress >= kInPlaceStall) break;
      struct pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 2);
      continue;
    }
    error = n < 0 ? errno : EPIPE;
    break;
  }

  // A rest not sent goes on through the queue, as a copy: the request is
  // let go when this returns.
  const bool complete = first == iov.size();
  OutFrame rest;
  if (!complete && !error && !abandoned) {
    size_t n = 0;
    for (size_t i = first; i < iov.size(); ++i) n += iov[i].iov_len;
    if (auto owner = owner_.lock()) rest.body = owner->buffers().Acquire(n);
    else rest.body.Resize(n);
    std::vector<iovec> left(iov.begin() + static_cast<std::ptrdiff_t>(first), iov.end());
    FlattenPieces(left, rest.body.data());
    rest.call = call;
  }
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    in_place_ = false;
    if (state_.load() != kClosed) {
      if (!complete && !error && !abandoned) {
        queued_bytes_ += rest.size();
        queue_.push_front(std::move(rest));
        post = true;
      } else if (!error && !queue_.empty()) {
        post = true;
      } else {
        writing_ = false;
      }
    }
  }
  in_place_cv_.notify_all();
  if (complete && call) call->sent = true;
  if (rest.body.capacity()) {
    if (auto owner = owner_.lock()) owner->buffers().Recycle(std::move(rest.body));
  }
  if (error) {
    Close(RPC_ERROR_CONNECTION_CLOSED,
          "pbrpc: writing to " + remote_address() + " failed: " + std::strerror(error));
  } else if (post) {
    auto self = shared_from_this();
    asio::post(*io_, [self] { self->WaitWritable(); });
  }
  return true;
}

void Connection::ReleaseRequest(const std::shared_ptr<PendingCall>& call) {
  int code;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(call->mu);
    call->holds_request = false;
    if (!call->deferred) return;
    code = call->deferred_code;
    text = std::move(call->deferred_text);
  }
  Complete(call, code, text, false);
}

bool Connection::SendFrame(OutFrame&& f, bool close_when_full) {
  auto recycle = [this](Buffer&& b) {
    if (auto owner = owner_.lock()) owner->buffers().Recycle(std::move(b));
  };
  const size_t total = f.size();
  std::unique_lock<std::mutex> lock(write_mu_);
  int st = state_.load();
  if (st == kClosed || closing_.load()) {
    lock.unlock();
    recycle(std::move(f.body));
    return false;
  }
  if (st == kConnected && !writing_ && queue_.empty()) {
    // Fast path: write from the calling thread, no hand-off to the I/O thread.
    struct iovec iov[2];
    int cnt = 0;
    iov[cnt].iov_base = &f.head[0];
    iov[cnt++].iov_len = f.head.size();
    if (!f.body.empty()) {
      iov[cnt].iov_base = f.body.data();
      iov[cnt++].iov_len = f.body.size();
    }
    struct msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = cnt;
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(total)) {
      lock.unlock();
      if (f.call) f.call->sent = true;
      recycle(std::move(f.body));
      return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      int err = errno;
      lock.unlock();
      recycle(std::move(f.body));
      Close(RPC_ERROR_CONNECTION_CLOSED,
            "pbrpc: writing to " + remote_address() + " failed: " + std::strerror(err));
      return true;  // the close fails the call
    }
    if (n > 0) f.written = static_cast<size_t>(n);
    queued_bytes_ += total - f.written;
    queue_.push_back(std::move(f));
    writing_ = true;
    lock.unlock();
    auto self = shared_from_this();
    asio::post(*io_, [self] { self->WaitWritable(); });
    return true;
  }
  if (queued_bytes_ + total > limits_.max_pending) {
    lock.unlock();
    recycle(std::move(f.body));
    if (close_when_full) {
      Log(LOG_ERROR, "pbrpc: " + remote_address() + " does not read its answers; closing the connection");
      Close(RPC_ERROR_SEND_BUFFER_FULL, "pbrpc: send queue over its limit");
    }
    return false;
  }
  queued_bytes_ += total;
  queue_.push_back(std::move(f));
  return true;
}

void Connection::WaitWritable() {
  if (IsClosed()) return;
  auto self = shared_from_this();
  socket_.async_wait(tcp::socket::wait_write, [self](const boost::system::error_code& ec) {
    if (ec) return;  // closing
    self->DoAsyncWrite();
  });
}

void Connection::DoAsyncWrite() {
  for (;;) {
    struct iovec iov[kMaxIov];
    int cnt = 0;
    size_t bytes = 0;
    {
      std::lock_guard<std::mutex> lock(write_mu_);
      if (state_.load() == kClosed) return;
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      for (auto& f : queue_) {
        if (cnt + 2 > kMaxIov) break;
        size_t skip = f.written;
        if (skip < f.head.size()) {
          iov[cnt].iov_base = &f.head[skip];
          iov[cnt++].iov_len = f.head.size() - skip;
          bytes += f.head.size() - skip;
          skip = 0;
        } else {
          skip -= f.head.size();
        }
        if (f.body.size() > skip) {
          iov[cnt].iov_base = f.body.data() + skip;
          iov[cnt++].iov_len = f.body.size() - skip;
          bytes += f.body.size() - skip;
        }
      }
    }
    // Frames at the front are only removed here, and other threads only
    // append, so the pointers stay valid outside the lock.
    struct msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = cnt;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitWritable();
        return;
      }
      CloseOnIoThread(RPC_ERROR_CONNECTION_CLOSED,
                      "pbrpc: writing to " + remote_address() + " failed: " + std::strerror(errno));
      return;
    }
    std::vector<OutFrame> finished;
    {
      std::lock_guard<std::mutex> lock(write_mu_);
      size_t left = static_cast<size_t>(n);
      while (left > 0 && !queue_.empty()) {
        OutFrame& f = queue_.front();
        size_t remaining = f.size() - f.written;
        if (left >= remaining) {
          left -= remaining;
          queued_bytes_ -= remaining;
          finished.push_back(std::move(f));
          queue_.pop_front();
        } else {
          f.written += left;
          queued_bytes_ -= left;
          left = 0;
        }
      }
    }
    if (!finished.empty()) {
      auto owner = owner_.lock();
      for (auto& f : finished) {
        if (f.call) f.call->sent = true;
        if (owner) owner->buffers().Recycle(std::move(f.body));
      }
    }
    if (static_cast<size_t>(n) < bytes) {
      WaitWritable();  // the socket is full
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Closing

void Connection::Close(int code, const std::string& reason) {
  closing_ = true;
  if (io_->get_executor().running_in_this_thread()) {
    CloseOnIoThread(code, reason);
    return;
  }
  auto self = shared_from_this();
  asio::post(*io_, [self, code, reason] { self->CloseOnIoThread(code, reason); });
}

void Connection::CloseOnIoThread(int code, const std::string& reason) {
  if (state_.exchange(kClosed) == kClosed) return;
  bool was_established = established_.load();
  std::deque<OutFrame> dropped;
  {
    std::unique_lock<std::mutex> lock(write_mu_);
    // A caller writing in place sees the closed state within a few ms.
    in_place_cv_.wait(lock, [this] { return !in_place_; });
    dropped.swap(queue_);
    queued_bytes_ = 0;
    writing_ = false;
    boost::system::error_code ignored;
    socket_.close(ignored);
    fd_ = -1;
  }
  connect_timer_.cancel();
  auto owner = owner_.lock();
  if (owner) {
    for (auto& f : dropped) owner->buffers().Recycle(std::move(f.body));
  }
  dropped.clear();

  std::unordered_map<uint64_t, std::shared_ptr<PendingCall>> pending;
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    close_code_ = code;
    close_reason_ = reason;
    pending.swap(pending_);
  }
  for (auto& kv : pending) Complete(kv.second, code, reason);

  // Calls being served lose their caller: they count as cancelled.
  std::vector<google::protobuf::Closure*> callbacks;
  {
    std::lock_guard<std::mutex> lock(serving_mu_);
    for (auto& kv : serving_) {
      std::lock_guard<std::mutex> clock(kv.second->cntl.mu_);
      kv.second->cntl.canceled_ = true;
      if (kv.second->cntl.cancel_callback_) {
        callbacks.push_back(kv.second->cntl.cancel_callback_);
        kv.second->cntl.cancel_callback_ = nullptr;
      }
    }
  }
  for (auto* cb : callbacks) {
    if (!owner || !owner->PostWork([cb] { cb->Run(); })) cb->Run();
  }
  if (owner) owner->OnConnectionClosed(shared_from_this(), was_established);
}

// ---------------------------------------------------------------------------

void FailCallEarly(RpcController* cntl, int code, const std::string& text,
                   google::protobuf::Closure* done, ConnectionOwner* owner) {
  ControllerAccess::Fail(cntl, code, text);
  if (!done) return;
  if (!owner || !owner->PostWork([done] { done->Run(); })) done->Run();
}

void PeerChannelImpl::CallMethod(const google::protobuf::MethodDescriptor* method,
                                 google::protobuf::RpcController* controller,
                                 const google::protobuf::Message* request,
                                 google::protobuf::Message* response,
                                 google::protobuf::Closure* done) {
  auto* cntl = dynamic_cast<RpcController*>(controller);
  if (!cntl) {
    controller->SetFailed("pbrpc: the controller is not a pbrpc::RpcController");
    if (done) done->Run();
    return;
  }
  ControllerAccess::ClearOutcome(cntl);
  auto conn = conn_.lock();
  auto owner = owner_.lock();
  if (!conn || !owner || conn->IsClosed()) {
    FailCallEarly(cntl, RPC_ERROR_CONNECTION_CLOSED, "pbrpc: the peer's connection is closed", done,
                  owner.get());
    return;
  }
  int64_t timeout = cntl->Timeout() > 0 ? cntl->Timeout() : 10000;
  conn->StartCall(method, cntl, request, response, done, timeout);
}

}  // namespace internal
}  // namespace pbrpc
