#include "connection.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

#include "close_on_exec.h"
#include "compress.h"
#include "controller_access.h"
#include "gather.h"
#include "log.h"
#include "test_seams.h"

namespace pbrpc {
namespace internal {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int kMaxIov = 64;
static_assert(GatherStream::kMaxPieces + 1 <= static_cast<size_t>(kMaxFrameIov),
              "a frame's pieces are written at once");
// A caller writing in place gives up (copies and queues the rest) when the
// socket has taken nothing for this long.
constexpr auto kInPlaceStall = std::chrono::milliseconds(10);

std::string EndpointText(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::string TimedOutText(int64_t timeout_ms) {
  return "pbrpc: call timed out after " + std::to_string(timeout_ms) + " ms";
}

}  // namespace

void RunOnWorkerOrHere(ConnectionOwner* owner, const boost::function<void()>& job) {
  if (!owner || !owner->PostWork(job)) job();
}

OwnerState::OwnerState()
    : idle(
          [this](std::chrono::milliseconds delay) {
            deadlines.Add(GetClock().Now() + delay, [this] { idle.Check(); });
          },
          [this] {
            buffers.ReleaseAll();
            dispatcher.ReleasePooled();
            ::malloc_trim(0);  // the allocator keeps freed memory otherwise
          }) {
  buffers.SetIdleRelease(&idle);
  dispatcher.SetIdleRelease(&idle);
}

// ---------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<asio::io_context> io, std::weak_ptr<ConnectionOwner> owner,
                       const Limits& limits, std::shared_ptr<Endpoint> endpoint)
    : io_(std::move(io)),
      socket_(*io_),
      connect_timer_(*io_),
      owner_(std::move(owner)),
      limits_(limits),
      endpoint_(std::move(endpoint)),
      reader_(limits.max_frame, MaxRequest(limits), &share_) {
  if (endpoint_) remote_address_ = endpoint_->address;
  if (auto o = owner_.lock()) lane_ = o->NewLane();
}

Connection::~Connection() {
  // Normally closed before; never leave a caller waiting.
  for (auto& kv : pending_.Close(RPC_ERROR_STOPPED, "pbrpc: connection destroyed")) {
    Complete(kv.second, RPC_ERROR_STOPPED, "pbrpc: connection destroyed");
  }
  // Everything the connection took of its owner's budget went back with
  // what it was taken for, at the latest when the connection closed and its
  // last call ended. Bytes still held here were lost on their way back:
  // they are given back, and said.
  const size_t held = share_.held();
  if (held > 0) {
    Log(LOG_ERROR, "pbrpc: the connection with " + remote_address() + " still held " +
                       std::to_string(held) + " bytes of the server's memory budget at its end");
    assert(held == 0 && "pbrpc: budget bytes not given back");
    auto owner = owner_.lock();
    if (MemoryBudget* budget = owner ? owner->budget() : nullptr) {
      budget->Give(held - share_.reading() - share_.answers(), &share_, MemoryBudget::kCall);
      budget->Give(share_.reading(), &share_, MemoryBudget::kReading);
      budget->Give(share_.answers(), &share_, MemoryBudget::kAnswer);
    }
  }
}

void Connection::AssertOnIoThread() const {
  assert(io_->get_executor().running_in_this_thread() &&
         "pbrpc: I/O-thread code on another thread");
}

template <typename F>
void Connection::Guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    OnHandlerFailure(e.what());
  } catch (...) {
    OnHandlerFailure("unknown exception");
  }
}

void Connection::OnHandlerFailure(const char* what) {
  std::string text =
      "pbrpc: closing the connection with " + remote_address() + " after an error: " + what;
  Log(LOG_ERROR, text);
  CloseOnIoThread(RPC_ERROR_CONNECTION_CLOSED, text);
}

template <typename F>
void Connection::PostGuarded(F&& f) {
  // The posted job holds the connection: f may use it freely.
  auto self = shared_from_this();
  asio::post(*io_, [self, f] { self->Guarded(f); });
}

std::string Connection::remote_address() const {
  std::lock_guard<std::mutex> lock(addr_mu_);
  return remote_address_;
}

void Connection::StartConnect(int timeout_ms) {
  auto self = shared_from_this();
  PostGuarded([self, timeout_ms] {
    if (self->IsClosed()) return;
    self->connect_timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->connect_timer_.async_wait([self, timeout_ms](const boost::system::error_code& ec) {
      if (ec || self->state_.load() != kConnecting) return;
      self->Guarded([&] {
        self->CloseOnIoThread(RPC_ERROR_CONNECT_FAILED,
                              "pbrpc: connecting to " + self->endpoint_->address +
                                  " timed out after " + std::to_string(timeout_ms) + " ms");
      });
    });
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(self->endpoint_->host, ec);
    if (!ec) {
      unsigned long port = std::strtoul(self->endpoint_->port.c_str(), nullptr, 10);
      const tcp::endpoint endpoint(addr, static_cast<unsigned short>(port));
      // Close-on-exec from the start: no program started meanwhile inherits
      // the connection.
      if (!self->socket_.is_open()) OpenCloseOnExec(self->socket_, endpoint.protocol(), ec);
      if (ec) {
        self->OnConnected(ec);
        return;
      }
      self->socket_.async_connect(endpoint, [self](const boost::system::error_code& e) {
        self->Guarded([&] { self->OnConnected(e); });
      });
      return;
    }
    auto resolver = std::make_shared<tcp::resolver>(*self->io_);
    resolver->async_resolve(
        self->endpoint_->host, self->endpoint_->port,
        [self, resolver](const boost::system::error_code& e, tcp::resolver::results_type results) {
          self->Guarded([&] {
            if (self->IsClosed()) return;
            if (e) {
              self->CloseOnIoThread(
                  RPC_ERROR_CONNECT_FAILED,
                  "pbrpc: cannot resolve " + self->endpoint_->address + ": " + e.message());
              return;
            }
            AsyncConnectCloseOnExec(self->socket_, results,
                                    [self](const boost::system::error_code& e2) {
                                      self->Guarded([&] { self->OnConnected(e2); });
                                    });
          });
        });
  });
}

void Connection::OnConnected(const boost::system::error_code& ec) {
  AssertOnIoThread();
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
  state_ = kConnected;
  established_ = true;
  const bool flush = send_.Open(socket_.native_handle());
  if (auto owner = owner_.lock()) owner->OnConnectionUp(shared_from_this());
  if (flush) DoAsyncWrite();
  DoRead();
}

void Connection::StartAccepted(tcp::socket socket) {
  AssertOnIoThread();
  Guarded([&] { AdoptAccepted(std::move(socket)); });
}

void Connection::AdoptAccepted(tcp::socket socket) {
  socket_ = std::move(socket);
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.native_non_blocking(true, ignored);
  auto peer = socket_.remote_endpoint(ignored);
  {
    std::lock_guard<std::mutex> lock(addr_mu_);
    remote_address_ = ignored ? std::string("unknown") : EndpointText(peer);
  }
  state_ = kConnected;
  established_ = true;
  send_.Open(socket_.native_handle());
  NoteProgress();
  if (auto owner = owner_.lock()) owner->OnConnectionUp(shared_from_this());
  DoRead();
}

// ---------------------------------------------------------------------------
// Reading

void Connection::DoRead() {
  AssertOnIoThread();
  if (IsClosed()) return;
  size_t room = 0;
  char* space = reader_.Space(&room);
  auto self = shared_from_this();
  socket_.async_read_some(
      asio::buffer(space, room), [self](const boost::system::error_code& ec, size_t n) {
        self->Guarded([&] {
          if (ec) {
            if (ec == asio::error::operation_aborted) return;
            self->CloseOnIoThread(
                RPC_ERROR_CONNECTION_CLOSED,
                "pbrpc: connection with " + self->remote_address() + " closed: " + ec.message());
            return;
          }
          self->reader_.Filled(n);
          self->NoteProgress();
          self->ContinueReading();
        });
      });
}

void Connection::ContinueReading() {
  // A closed connection takes no more frames: its reader gave back its room
  // when it closed, and a frame admitted after that (the bytes of a read
  // that had ended before the close, handled after it) would hold its room
  // for ever. Both run on the I/O thread.
  if (IsClosed()) return;
  switch (ProcessFrames()) {
    case kReadOn:
      DoRead();
      return;
    case kWaitForBudget:
      WaitForBudget();
      return;
    case kStopReading:
      return;
  }
}

void Connection::WaitForBudget() {
  auto owner = owner_.lock();
  MemoryBudget* budget = owner ? owner->budget() : nullptr;
  if (!budget) return;
  // Not read on meanwhile. The wait is the server's, for room that others
  // hold: neither the frame's time-out nor any other runs for it.
  partial_ = false;
  waiting_budget_ = true;
  // Once admitted, the frame's room is taken for it: the connection takes
  // it over on its I/O thread, or, when it closed meanwhile (or its thread
  // is gone), the grant gives it back. The grant, like the waiter, holds
  // the connection: no read is under way to hold it, and the share must
  // outlive the bytes.
  struct Grant {
    std::shared_ptr<Connection> conn;
    BudgetHold hold;  // destroyed first
  };
  auto grant = std::make_shared<Grant>();
  grant->conn = shared_from_this();
  grant->hold.budget = budget;
  grant->hold.share = &share_;
  grant->hold.part = MemoryBudget::kReading;
  const size_t cost = reader_.held_need();
  auto admitted = [grant, cost] {
    grant->hold.bytes = cost;
    Connection* conn = grant->conn.get();
    conn->PostGuarded([conn, grant] {
      conn->waiting_budget_ = false;
      if (conn->IsClosed()) return;
      grant->hold.Take();
      conn->reader_.Granted();
      conn->ContinueReading();
    });
  };
  budget->WaitToAdmit(cost, &share_, MemoryBudget::kReading, std::move(admitted));
  ArmPriorityReview();
}

size_t Connection::CallsInFlight() { return served_.Size() + send_.AnswersQueued(); }

void Connection::MaybeReadOn() {
  // Whoever takes the flag from true to false goes on reading; nobody else
  // (see waiting_calls_).
  if (!waiting_calls_.load() || CallsInFlight() >= kMaxCallsInFlight) return;
  if (!waiting_calls_.exchange(false)) return;
  PostGuarded([this] { ContinueReading(); });  // which reads nothing once closed
}

namespace {
// A priority holder that has moved no byte for this long (or a quarter of
// the frame time-out, when that is shorter) passes the priority on to a
// connection that waits.
constexpr auto kPriorityStale = std::chrono::seconds(1);
// A priority holder keeps it at most one frame time-out while another
// connection waits (a holder that keeps sending); this long where frames
// have no time-out.
constexpr auto kPriorityTermWithoutTimeout = std::chrono::seconds(60);
}  // namespace

void Connection::ArmPriorityReview() {
  if (review_armed_.exchange(true)) return;
  auto owner = owner_.lock();
  if (!owner || !owner->budget()) {
    review_armed_ = false;
    return;
  }
  Clock::Duration stale = kPriorityStale;
  Clock::Duration term = kPriorityTermWithoutTimeout;
  if (limits_.frame_timeout.count() > 0) {
    stale = std::min<Clock::Duration>(stale, limits_.frame_timeout / 4);
    term = limits_.frame_timeout;
  }
  std::weak_ptr<Connection> weak = weak_from_this();
  owner->deadlines().Add(GetClock().Now() + stale, [weak, stale, term] {
    auto self = weak.lock();
    if (!self) return;
    self->review_armed_ = false;
    if (!self->waiting_budget_.load() || self->IsClosed()) return;
    auto o = self->owner_.lock();
    if (!o || !o->budget()) return;
    o->budget()->ReviewPriority(GetClock().Now(), stale, term);
    self->ArmPriorityReview();
  });
}

void Connection::NoteProgress() { share_.NoteProgress(GetClock().Now()); }

Connection::ReadStep Connection::ProcessFrames() {
  AssertOnIoThread();
  auto owner = owner_.lock();
  BufferPool* pool = owner ? &owner->buffers() : nullptr;
  MemoryBudget* budget = owner ? owner->budget() : nullptr;
  FrameReader::Frame frame;
  bool completed = false;
  for (;;) {
    if (CallsInFlight() >= kMaxCallsInFlight) {
      // Not read on until a call is done (see waiting_calls_): a call that
      // ends after the flag is set sees it; one that ended before is seen
      // by the second look at the count. Reading goes on here only when
      // this thread takes the flag back itself: otherwise a call that ended
      // in between took it, and posted ContinueReading.
      partial_ = false;
      waiting_calls_.store(true);
      PBRPC_SEAM(kReadingStoppedForCalls);
      if (CallsInFlight() >= kMaxCallsInFlight || !waiting_calls_.exchange(false)) {
        return kStopReading;
      }
    }
    switch (reader_.Next(pool, budget, owner ? &owner->dispatcher() : nullptr, &frame)) {
      case FrameReader::kFrame:
        completed = true;
        if (!HandleFrame(frame)) return kStopReading;
        continue;
      case FrameReader::kHeld:
        return kWaitForBudget;
      case FrameReader::kNeedMore: {
        try {
          reader_.Prepare(pool, budget);
        } catch (const std::bad_alloc&) {
          std::string text = "pbrpc: no memory for a frame of " +
                             std::to_string(reader_.partial_frame_bytes()) + " bytes from " +
                             remote_address() + ", closing the connection";
          Log(LOG_ERROR, text);
          CloseOnIoThread(RPC_ERROR_CONNECTION_CLOSED, text);
          return kStopReading;
        }
        WatchPartialFrame(completed);
        return kReadOn;
      }
      case FrameReader::kGarbled:
        Log(LOG_ERROR,
            "pbrpc: garbled frame from " + remote_address() + ", closing the connection");
        CloseOnIoThread(RPC_ERROR_BAD_FRAME, "pbrpc: garbled frame from " + remote_address());
        return kStopReading;
      case FrameReader::kMalformed:
        Log(LOG_ERROR, "pbrpc: malformed request header from " + remote_address() +
                           ", closing the connection");
        CloseOnIoThread(RPC_ERROR_BAD_FRAME, "pbrpc: malformed request header");
        return kStopReading;
      case FrameReader::kOversized: {
        std::string text = "pbrpc: oversized frame from " + remote_address() + " (" +
                           std::to_string(reader_.oversized_bytes()) + " bytes, limit " +
                           std::to_string(reader_.oversized_limit()) + "), closing the connection";
        Log(LOG_ERROR, text);
        CloseOnIoThread(RPC_ERROR_BAD_FRAME, text);
        return kStopReading;
      }
    }
  }
}

void Connection::WatchPartialFrame(bool frame_completed) {
  if (limits_.frame_timeout.count() <= 0) return;
  if (!reader_.HasPartialFrame()) {
    partial_ = false;
    return;
  }
  if (partial_ && !frame_completed) return;  // the same frame goes on
  partial_ = true;
  partial_since_ = GetClock().Now();
  WatchProgress();
}

void Connection::WatchProgress() {
  if (limits_.frame_timeout.count() <= 0 || check_armed_.exchange(true)) return;
  ArmProgressCheck(GetClock().Now() + limits_.frame_timeout);
}

void Connection::ArmProgressCheck(DeadlineQueue::TimePoint when) {
  auto owner = owner_.lock();
  if (!owner) return;
  std::weak_ptr<Connection> weak = weak_from_this();
  owner->deadlines().Add(when, [weak] {
    if (auto self = weak.lock()) self->PostGuarded([conn = self.get()] { conn->CheckProgress(); });
  });
}

void Connection::CheckProgress() {
  AssertOnIoThread();
  // First: whatever becomes owed from here on arms a check of its own,
  // unless this one arms the next.
  check_armed_ = false;
  if (IsClosed()) return;
  const auto now = GetClock().Now();
  const auto timeout = limits_.frame_timeout;
  const std::string seconds =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  const bool held_back = waiting_budget_.load() || waiting_calls_.load();
  const bool frame_runs = partial_ && !held_back && reader_.HasPartialFrame();
  const auto frame_due = partial_since_ + timeout;
  Clock::TimePoint head_since;
  const bool unwritten = send_.HeadSince(&head_since);
  const auto progress_due = share_.last_progress() + timeout;
  const auto write_due = head_since + timeout;
  auto owner = owner_.lock();
  MemoryBudget* budget = owner ? owner->budget() : nullptr;
  std::string text;
  if (frame_runs && now >= frame_due) {
    text = "pbrpc: a frame from " + remote_address() + " did not arrive whole within " + seconds +
           " s, closing the connection";
  } else if (unwritten && now >= progress_due) {
    text = "pbrpc: nothing was read from or written to " + remote_address() + " for " + seconds +
           " s while its answers wait to be written, closing the connection";
  } else if (unwritten && now >= write_due && budget && budget->AnyoneWaits()) {
    text = "pbrpc: a frame to " + remote_address() + " was not written whole within " + seconds +
           " s while others wait for the room it holds, closing the connection";
  }
  if (!text.empty()) {
    Log(LOG_WARN, text);
    CloseOnIoThread(RPC_ERROR_CONNECTION_CLOSED, text);
    return;
  }
  if ((!frame_runs && !unwritten) || check_armed_.exchange(true)) return;
  auto next = Clock::TimePoint::max();
  if (frame_runs) next = frame_due;
  if (unwritten)
    next = std::min(next, write_due > now ? std::min(write_due, progress_due) : progress_due);
  ArmProgressCheck(next);
}

bool Connection::HandleFrame(FrameReader::Frame& frame) {
  const FrameHeader& h = frame.header;
  switch (h.kind) {
    case kFrameRequest:
      // Its meta was read with its header (FrameReader::kMalformed).
      HandleRequest(frame);
      return !IsClosed();
    case kFrameResponse: {
      ResponseMeta m;
      if (!ParseResponseMeta(frame.meta, h.meta_len, &m)) {
        Log(LOG_ERROR, "pbrpc: malformed response header from " + remote_address() +
                           ", closing the connection");
        CloseOnIoThread(RPC_ERROR_BAD_FRAME, "pbrpc: malformed response header");
        return false;
      }
      HandleResponse(frame, m);
      return !IsClosed();
    }
    case kFrameCancel:
      HandleCancel(h.call_id);
      return true;
  }
  return true;
}

void Connection::Refuse(ServerCall* call, int status, const std::string& text) {
  call->conn->AnswerError(call->id, status, text, std::exchange(call->charged, size_t(0)));
  call->Discard();
}

bool Connection::ParseRequest(ServerCall* call, const char* body, size_t n, uint8_t compress,
                              size_t max_raw, int* status, std::string* text) {
  std::string why;
  const bool parsed =
      ParseBody(body, n, compress, max_raw, &call->owner->buffers(), call->request, &why);
  call->ReleaseFrame();
  const std::string& method = call->entry->method->full_name();
  if (!parsed) {
    Log(LOG_WARN, "pbrpc: unreadable request for " + method + " from " +
                      call->conn->remote_address() + ": " + why);
    *status = RPC_ERROR_REQUEST_PARSE;
    *text = "pbrpc: cannot read the request of " + method;
    return false;
  }
  MemoryBudget* budget = call->owner->budget();
  if (!budget) return true;
  // The request is counted at what it holds once parsed: about its bytes
  // on the wire, mostly, but unknown fields or many small elements of
  // repeated fields hold several times that. A flat request without
  // unknown fields holds its bytes, and is not measured.
  const google::protobuf::Message& request = *call->request;
  if (call->entry->flat_request &&
      request.GetReflection()->GetUnknownFields(request).field_count() == 0) {
    return true;
  }
  const size_t holds = request.SpaceUsedLong();
  const size_t counted = call->request_bytes + kMessageSlack;
  call->request_bytes = std::max(call->request_bytes, holds);
  if (holds <= counted) return true;
  const size_t grown = holds - counted;
  if (budget->TakeGrown(grown, call->conn->budget_share(), MemoryBudget::kCall)) {
    call->charged += grown;
    call->request_charge += grown;
    return true;
  }
  *status = RPC_ERROR_REQUEST_TOO_LARGE;
  *text = "pbrpc: the request of " + method + " holds " + std::to_string(holds) +
          " bytes once parsed, more than the server has room for";
  Log(LOG_WARN, *text + " (from " + call->conn->remote_address() + "); refused");
  return false;
}

void Connection::HandleRequest(FrameReader::Frame& frame) {
  const FrameHeader& h = frame.header;
  const RequestMeta& m = frame.request;
  auto owner = owner_.lock();
  if (!owner) return;
  MemoryBudget* budget = owner->budget();
  if (frame.lookup != Dispatcher::kFound) {
    // Answered at once out of the room the frame took (a large frame's
    // buffer goes back with it).
    frame.large.reset();
    const std::string service = Quoted(m.service);
    if (frame.lookup == Dispatcher::kNoService) {
      Log(LOG_WARN, "pbrpc: " + remote_address() + " called unknown service " + service);
      AnswerError(h.call_id, RPC_ERROR_SERVICE_NOT_FOUND, "pbrpc: no service " + service,
                  frame.cost);
    } else {
      const std::string method = Quoted(m.method);
      Log(LOG_WARN,
          "pbrpc: " + remote_address() + " called unknown method " + service + "." + method);
      AnswerError(h.call_id, RPC_ERROR_METHOD_NOT_FOUND,
                  "pbrpc: no method " + method + " in service " + service, frame.cost);
    }
    return;
  }
  MethodEntry* entry = frame.entry;
  auto* call = new ServerCall;
  call->owner = owner;
  call->conn = shared_from_this();
  call->id = h.call_id;
  call->entry = entry;
  size_t request_kept = 0;
  size_t response_kept = 0;
  call->request = entry->requests.Acquire(&request_kept);
  call->response_compress = m.response_compress;
  call->response = entry->responses.Acquire(&response_kept);
  // The request's raw size, which its message is counted as until it is
  // parsed.
  const size_t raw =
      h.compress && h.body_len >= 4 ? std::max<size_t>(h.body_len, GetU32(frame.body)) : h.body_len;
  call->request_bytes = std::max(raw, request_kept);
  call->response_bytes = response_kept;
  if (budget) {
    // The call holds its frame's buffer from here (a large frame's), and
    // messages that their pools kept hold what they kept, where that is
    // more than the request's size.
    call->charged = frame.cost;
    call->after_parse = frame.after_parse;
    call->request_charge = frame.message;
    if (frame.large && frame.large->hold.bytes) {
      budget->Move(frame.large->hold.bytes, &share_, MemoryBudget::kReading, MemoryBudget::kCall);
      call->charged += frame.large->hold.Take();
    }
    const size_t request_extra = request_kept > raw ? request_kept - raw : 0;
    const size_t extra =
        request_extra + (response_kept > frame.response ? response_kept - frame.response : 0);
    budget->TakeAnyway(extra, &share_, MemoryBudget::kCall);
    call->charged += extra;
    call->after_parse += extra;
    call->request_charge += request_extra;
  }
  ControllerAccess::InitServed(&call->cntl, remote_address(), weak_from_this(), m.timeout_ms,
                               m.response_compress);

  // A request that cannot be read is answered at once and forgotten.
  int status = 0;
  std::string text;
  const size_t max_raw = MaxRequest(limits_);
  if (!frame.large &&
      !ParseRequest(call, frame.body, h.body_len, h.compress, max_raw, &status, &text)) {
    Refuse(call, status, text);
    return;
  }
  served_.Add(call);
  // The method runs on a worker, in the connection's turn; a large request
  // is parsed there first.
  std::shared_ptr<LargeFrame> large(std::move(frame.large));
  const bool posted = owner->PostMethod(lane_, [call, large, max_raw] {
    if (large) {
      int status = 0;
      std::string text;
      const bool ok = ParseRequest(call, large->body, large->body_len, large->compress, max_raw,
                                   &status, &text);
      call->owner->buffers().Recycle(std::move(large->buffer));
      if (!ok) {
        std::shared_ptr<Connection> conn = call->conn;  // Refuse ends the call
        conn->served_.Remove(call->id);
        Refuse(call, status, text);
        conn->MaybeReadOn();
        return;
      }
    }
    call->entry->service->CallMethod(call->entry->method, &call->cntl, call->request,
                                     call->response, call);
  });
  if (!posted) {
    served_.Remove(call->id);
    AnswerError(call->id, RPC_ERROR_STOPPED, "pbrpc: the server is stopping",
                std::exchange(call->charged, size_t(0)));
    call->Discard();
  }
}

void Connection::HandleResponse(FrameReader::Frame& frame, const ResponseMeta& m) {
  const FrameHeader& h = frame.header;
  std::shared_ptr<PendingCall> call;
  if (!pending_.Claim(h.call_id, &call)) {
    Log(LOG_INFO, "pbrpc: dropped a response from " + remote_address() +
                      " to no call in flight (id " + std::to_string(h.call_id) +
                      "; timed out or cancelled before it came)");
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
  // An answer to this side's own call leaves the budget as it is handed on.
  if (frame.large) frame.large->hold.Release();
  // Keeps a large frame's bytes alive while they are parsed here.
  std::shared_ptr<LargeFrame> held;
  if (frame.large && owner) {
    if (!call->done) {
      // The blocked caller parses its own answer (ParseLarge).
      call->unparsed = std::move(frame.large);
      Complete(call, RPC_SUCCESS, std::string());
      return;
    }
    // An asynchronous call: parse on a callback thread, then run done there.
    held = std::move(frame.large);
    auto self = shared_from_this();
    if (owner->PostWork([self, call, held] {
          auto o = self->owner_.lock();
          std::string text;
          bool ok = ParseBody(held->body, held->body_len, held->compress, self->limits_.max_frame,
                              o ? &o->buffers() : nullptr, call->response, &text);
          if (o) o->buffers().Recycle(std::move(held->buffer));
          self->Complete(call, ok ? RPC_SUCCESS : RPC_ERROR_RESPONSE_PARSE, text, true);
        })) {
      return;
    }
    // Shutting down: parse here.
  }
  std::string text;
  const bool ok = ParseBody(frame.body, h.body_len, h.compress, limits_.max_frame,
                            owner ? &owner->buffers() : nullptr, call->response, &text);
  Complete(call, ok ? RPC_SUCCESS : RPC_ERROR_RESPONSE_PARSE, text);
}

void Connection::ParseLarge(PendingCall* call) {
  std::unique_ptr<LargeFrame> frame = std::move(call->unparsed);
  if (!frame) return;
  auto owner = owner_.lock();
  std::string text;
  if (!ParseBody(frame->body, frame->body_len, frame->compress, limits_.max_frame,
                 owner ? &owner->buffers() : nullptr, call->response, &text)) {
    ControllerAccess::SetFailure(call->cntl, RPC_ERROR_RESPONSE_PARSE, text);
  }
  if (owner) owner->buffers().Recycle(std::move(frame->buffer));
}

void Connection::HandleCancel(uint64_t id) {
  if (google::protobuf::Closure* cb = served_.Cancel(id)) {
    RunOnWorkerOrHere(owner_.lock().get(), [cb] { cb->Run(); });
  }
}

std::shared_ptr<google::protobuf::RpcChannel> Connection::MakePeerChannel() {
  return std::make_shared<PeerChannelImpl>(weak_from_this(), owner_);
}

// ---------------------------------------------------------------------------
// Calls started on this side

void Connection::Complete(const std::shared_ptr<PendingCall>& call, int code,
                          const std::string& text, bool done_inline) {
  if (call->DeferWhileRequestHeld(code, text)) return;  // ReleaseRequest completes it
  RpcController* cntl = call->cntl;
  ControllerAccess::UnlinkCall(cntl);
  const bool established = established_.load();
  std::string remote = established ? remote_address() : std::string();
  ControllerAccess::SetOutcome(cntl, code, text, code == RPC_SUCCESS || call->sent.load(),
                               established ? &remote : nullptr);
  if (!call->done) {
    call->Wake();
    return;
  }
  auto owner = owner_.lock();
  if (owner && call->deadline_id) owner->deadlines().Remove(call->deadline, call->deadline_id);
  google::protobuf::Closure* done = call->done;
  if (done_inline) {
    done->Run();
  } else {
    RunOnWorkerOrHere(owner.get(), [done] { done->Run(); });
  }
}

void Connection::ReleaseRequest(const std::shared_ptr<PendingCall>& call) {
  int code = 0;
  std::string text;
  if (call->ReleaseRequest(&code, &text)) Complete(call, code, text, false);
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
  const size_t size = request->ByteSizeLong();
  if (size > limits_.max_frame) {
    FailCallEarly(cntl, RPC_ERROR_REQUEST_TOO_LARGE,
                  "pbrpc: request of " + std::to_string(size) + " bytes is over the limit of " +
                      std::to_string(limits_.max_frame),
                  done, owner.get());
    return;
  }
  FrameBody body;
  BuildBody(*request, size, cntl->RequestCompressType(), owner->buffers(), &body);
  int resp_compress = cntl->ResponseCompressType();
  if (!IsKnownCompressType(resp_compress)) resp_compress = CompressTypeNone;

  auto call = std::make_shared<PendingCall>();
  call->id = NextCallId();
  call->cntl = cntl;
  call->response = response;
  call->done = done;
  if (body.gathered) call->HoldRequest();

  OutFrame f;
  const std::string& service = method->service()->full_name();
  const std::string& name = method->name();
  const auto wire_timeout = static_cast<uint32_t>(std::min<int64_t>(timeout_ms, UINT32_MAX));
  WriteHead(&f.head, kFrameRequest, call->id, body.compress, body.size(),
            16 + service.size() + name.size(), [&](std::string* head) {
              AppendRequestMeta(head, static_cast<uint8_t>(resp_compress), wire_timeout, service,
                                name);
            });
  f.call = call;
  ControllerAccess::Link(cntl, call, weak_from_this(), endpoint_);

  const auto deadline = GetClock().Now() + std::chrono::milliseconds(timeout_ms);
  int close_code = 0;
  std::string close_reason;
  const bool added = pending_.Add(
      call,
      [&] {
        if (!done) return;
        // Registered under the table's lock, so whoever claims the call sees the id.
        std::weak_ptr<Connection> weak_conn = weak_from_this();
        std::weak_ptr<PendingCall> weak_call = call;
        call->deadline = deadline;
        call->deadline_id = owner->deadlines().Add(deadline, [weak_conn, weak_call, timeout_ms] {
          auto conn = weak_conn.lock();
          auto c = weak_call.lock();
          if (!conn || !c) return;
          std::shared_ptr<PendingCall> claimed;
          if (conn->pending_.Claim(c->id, &claimed)) {
            claimed->deadline_id = 0;  // fired: nothing to remove
            conn->Complete(claimed, RPC_ERROR_TIMEOUT, TimedOutText(timeout_ms));
          }
        });
      },
      &close_code, &close_reason);
  if (!added) {
    owner->buffers().Recycle(std::move(body.copy));
    owner->buffers().Recycle(std::move(body.own));
    ControllerAccess::UnlinkCall(cntl);
    FailCallEarly(cntl, close_code, close_reason, done, owner.get());
    return;
  }

  const bool queued = SendBody(std::move(f), &body, call, false);
  if (body.gathered) ReleaseRequest(call);
  if (!queued) {
    std::shared_ptr<PendingCall> claimed;
    if (pending_.Claim(call->id, &claimed)) {
      if (IsClosed()) {
        int code = 0;
        std::string reason;
        CloseReason(&code, &reason);
        Complete(claimed, code, reason);
      } else {
        Complete(claimed, RPC_ERROR_SEND_BUFFER_FULL,
                 "pbrpc: more than " + std::to_string(limits_.max_pending) +
                     " bytes wait to be sent to " + remote_address());
      }
    }
  }

  if (done) return;

  // Blocking call: wait for the answer, a failure or the deadline.
  call->PollForAnswer();
  if (!call->WaitFinished(deadline)) {
    std::shared_ptr<PendingCall> claimed;
    if (pending_.Claim(call->id, &claimed)) {
      Complete(claimed, RPC_ERROR_TIMEOUT, TimedOutText(timeout_ms));
      return;
    }
    call->WaitFinished();
  }
  // A large answer was left for this thread to parse.
  ParseLarge(call.get());
}

void Connection::CancelCall(const std::shared_ptr<PendingCall>& call) {
  std::shared_ptr<PendingCall> claimed;
  if (!pending_.Claim(call->id, &claimed)) return;
  Complete(claimed, RPC_ERROR_CANCELED, "pbrpc: call canceled");
  if (!established_.load()) return;
  OutFrame f;
  WriteHead(&f.head, kFrameCancel, call->id, 0, 0, 0, [](std::string*) {});
  SendFrame(std::move(f), false);
}

// ---------------------------------------------------------------------------
// Calls served on this side

void ServerCall::Run() {
  conn->FinishServerCall(this);
  Discard();
}

void ServerCall::ReleaseFrame() {
  if (charged <= after_parse) return;
  if (MemoryBudget* budget = owner->budget()) {
    budget->Give(charged - after_parse, conn->budget_share(), MemoryBudget::kCall);
  }
  charged = after_parse;
}

void ServerCall::DropRequest() {
  entry->requests.Recycle(request, request_bytes);
  request = nullptr;
  const size_t part = std::min(charged, request_charge);
  request_charge = 0;
  if (part == 0) return;
  if (MemoryBudget* budget = owner->budget()) {
    budget->Give(part, conn->budget_share(), MemoryBudget::kCall);
  }
  charged -= part;
}

void ServerCall::Discard() {
  if (request) DropRequest();
  entry->responses.Recycle(response, response_bytes);
  response = nullptr;
  if (MemoryBudget* budget = owner->budget()) {
    budget->Give(charged, conn->budget_share(), MemoryBudget::kCall);
  }
  charged = 0;
  delete this;
}

void Connection::FinishServerCall(ServerCall* call) {
  served_.Remove(call->id);
  google::protobuf::Closure* cb = ControllerAccess::TakeCancelCallback(&call->cntl, false);
  // The method is done with its request: it goes, with its bytes in the
  // budget, before the answer is built beside it.
  call->DropRequest();
  const size_t size = call->response->ByteSizeLong();
  call->entry->NoteResponse(size);
  // What the response holds once back in its pool: at least this.
  call->response_bytes = std::max(call->response_bytes, size);
  auto owner = owner_.lock();
  MemoryBudget* budget = owner ? owner->budget() : nullptr;
  // The answer's room: what the call holds, into which the response's
  // bytes were counted since the method was handed it.
  AnswerRoom room;
  if (budget) {
    budget->Move(call->charged, &share_, MemoryBudget::kCall, MemoryBudget::kAnswer);
    room.bytes = std::exchange(call->charged, size_t(0));
  }
  if (owner && !IsClosed()) {
    const std::string& method = call->entry->method->full_name();
    // The answer's room must hold the response, the buffers that serialise
    // (and compress) it, and its frame's head; what the call holds falls
    // short only of an answer larger than its request, or of the
    // compressing (FrameReader::Judge). An answer asked compressed goes as
    // it is where the budget has no room for compressing it, so that every
    // answer no larger than its request is sent.
    int compress = call->response_compress;
    bool fits = true;
    if (budget && !call->cntl.Failed() && size <= limits_.max_frame) {
      auto take = [&](int c) {
        const size_t need = size + BuildBytes(size, c) + kAnswerHead;
        if (need > room.bytes &&
            !budget->TakeGrown(need - room.bytes, &share_, MemoryBudget::kAnswer)) {
          return false;
        }
        room.bytes = std::max(room.bytes, need);
        return true;
      };
      fits = take(compress);
      if (!fits && compress != CompressTypeNone) {
        compress = CompressTypeNone;
        fits = take(compress);
      }
    }
    if (call->cntl.Failed()) {
      SendError(call->id, call->cntl.ErrorCode() ? call->cntl.ErrorCode() : RPC_ERROR_FROM_SERVICE,
                call->cntl.ErrorText(), &room);
    } else if (size > limits_.max_frame) {
      Log(LOG_ERROR, "pbrpc: response of " + method + " is " + std::to_string(size) +
                         " bytes, over the frame limit");
      SendError(call->id, RPC_ERROR_FROM_SERVICE, "pbrpc: response too large", &room);
    } else if (!fits) {
      const std::string text = "pbrpc: no room in the server's memory budget for the answer of " +
                               method + " (" + std::to_string(size) + " bytes) to " +
                               remote_address();
      Log(LOG_WARN, text);
      SendError(call->id, RPC_ERROR_SEND_BUFFER_FULL, text, &room);
    } else {
      FrameBody body;
      BuildBody(*call->response, size, compress, owner->buffers(), &body);
      OutFrame f;
      WriteHead(&f.head, kFrameResponse, call->id, body.compress, body.size(), 8,
                [](std::string* head) { AppendResponseMeta(head, RPC_SUCCESS, std::string()); });
      // A gathered answer that the peer does not take at once waits with
      // its message, rather than as a copy beside it.
      std::shared_ptr<KeptAnswer> kept;
      if (body.gathered) {
        kept = std::make_shared<KeptAnswer>();
        kept->message = call->response;
        kept->bytes = size + body.own.capacity();
      }
      const size_t built =
          size + (body.gathered ? body.own.capacity() : body.copy.capacity()) + kAnswerHead;
      if (budget && built > room.bytes) {
        // Built otherwise than foreseen (a buffer of the pool larger than
        // asked, a message that would not gather): the bytes exist.
        budget->TakeAnyway(built - room.bytes, &share_, MemoryBudget::kAnswer);
        room.bytes = built;
      }
      SendBody(std::move(f), &body, nullptr, true, &room, kept);
      if (kept && kept.use_count() > 1) {
        call->response = nullptr;  // the frame that waits holds it
      } else {
        if (kept) {
          kept->message = nullptr;  // all went out: back to its pool
          owner->buffers().Recycle(std::move(kept->own));
        }
        call->entry->responses.Recycle(call->response, call->response_bytes);
        call->response = nullptr;
      }
    }
  }
  if (budget) budget->Give(room.bytes, &share_, MemoryBudget::kAnswer);
  MaybeReadOn();
  if (cb) cb->Run();  // ended without cancellation: the callback still runs once
}

void Connection::SendError(uint64_t id, int status, std::string text, AnswerRoom* room) {
  auto owner = owner_.lock();
  MemoryBudget* budget = owner ? owner->budget() : nullptr;
  if (budget && room) {
    // An error answer takes its room like any other: out of its call's, and
    // where that is short, what the budget has. Failing that its text is
    // cut (the call's room always holds a short one).
    const size_t need = kAnswerHead + text.size();
    if (need > room->bytes) {
      if (budget->TakeGrown(need - room->bytes, &share_, MemoryBudget::kAnswer)) {
        room->bytes = need;
      } else {
        const size_t fits = room->bytes > kAnswerHead ? room->bytes - kAnswerHead : 0;
        text.resize(CutBetweenCharacters(text, fits));
      }
    }
  }
  OutFrame f;
  WriteHead(&f.head, kFrameResponse, id, 0, 0, 8 + text.size(), [&](std::string* head) {
    AppendResponseMeta(head, static_cast<uint32_t>(status), text);
  });
  SendFrame(std::move(f), true, room);
}

void Connection::AnswerError(uint64_t id, int status, const std::string& text, size_t call_bytes) {
  auto owner = owner_.lock();
  MemoryBudget* budget = owner ? owner->budget() : nullptr;
  AnswerRoom room;
  if (budget) {
    budget->Move(call_bytes, &share_, MemoryBudget::kCall, MemoryBudget::kAnswer);
    room.bytes = call_bytes;
  }
  if (!IsClosed()) SendError(id, status, text, &room);
  if (budget) budget->Give(room.bytes, &share_, MemoryBudget::kAnswer);
}

// ---------------------------------------------------------------------------
// Writing

void Connection::ChargeAnswer(OutFrame* f, ConnectionOwner* owner, AnswerRoom* room) {
  MemoryBudget* budget = owner ? owner->budget() : nullptr;
  if (!budget) return;
  f->charge.bytes = f->memory();
  // Counted as an answer already, out of room; beyond it (a frame built
  // otherwise than foreseen) the bytes exist, and count from here.
  const size_t from_room = room ? std::min(room->bytes, f->charge.bytes) : 0;
  if (room) room->bytes -= from_room;
  budget->TakeAnyway(f->charge.bytes - from_room, &share_, MemoryBudget::kAnswer);
}

void Connection::Release(OutFrame* f, ConnectionOwner* owner) {
  f->keep.reset();
  if (!owner) return;
  if (f->body.capacity() > 0) owner->buffers().Recycle(std::move(f->body));
  if (f->charge.bytes > 0) {
    if (MemoryBudget* budget = owner->budget()) {
      budget->Give(f->charge.bytes, &share_, MemoryBudget::kAnswer);
    }
    f->charge.bytes = 0;
  }
}

bool Connection::SendBody(OutFrame&& f, FrameBody* body, const std::shared_ptr<PendingCall>& call,
                          bool answer, AnswerRoom* room, const std::shared_ptr<KeptAnswer>& kept) {
  if (!body->gathered) {
    f.body = std::move(body->copy);
    return SendFrame(std::move(f), answer, room);
  }
  auto owner = owner_.lock();
  bool queued = true;
  // The pieces point into own: kept holds it from here.
  if (kept) kept->own = std::move(body->own);
  if (!SendInPlace(&f.head, body->pieces, call, answer, room, kept)) {
    if (kept) {
      // The connection is busy: the frame waits with the message.
      f.pieces = body->pieces;
      f.pieces_bytes = body->gathered_size;
      f.keep = kept;
      f.held = kept->bytes;
      return SendFrame(std::move(f), answer, room);
    }
    // The connection is busy: send a copy the usual way.
    if (owner) {
      f.body = owner->buffers().Acquire(body->gathered_size);
    } else {
      f.body.Resize(body->gathered_size);
    }
    FlattenPieces(body->pieces, f.body.data());
    f.call = call;
    queued = SendFrame(std::move(f), answer, room);
  }
  if (owner) owner->buffers().Recycle(std::move(body->own));
  return queued;
}

bool Connection::SendInPlace(std::string* head, const std::vector<iovec>& pieces,
                             const std::shared_ptr<PendingCall>& call, bool answer,
                             AnswerRoom* room, const std::shared_ptr<KeptAnswer>& kept) {
  // The I/O thread never waits on its own socket.
  if (io_->get_executor().running_in_this_thread()) return false;
  if (IsClosed()) return false;
  std::vector<iovec> iov;
  iov.reserve(pieces.size() + 1);
  iov.push_back(iovec{&(*head)[0], head->size()});
  iov.insert(iov.end(), pieces.begin(), pieces.end());
  int fd = -1;
  if (!send_.BeginInPlace(&fd)) return false;

  size_t first = 0;  // first iovec not yet fully sent
  int error = 0;
  bool abandoned = false;
  auto progress = std::chrono::steady_clock::now();
  while (first < iov.size()) {
    if (IsClosed()) {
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
      NoteProgress();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (std::chrono::steady_clock::now() - progress >= kInPlaceStall) break;
      struct pollfd p {
        fd, POLLOUT, 0
      };
      ::poll(&p, 1, 2);
      continue;
    }
    error = n < 0 ? errno : EPIPE;
    break;
  }

  // A rest not sent goes on through the queue, as a copy: the request is
  // let go when this returns.
  const bool complete = first == iov.size();
  const bool has_rest = !complete && !error && !abandoned;
  OutFrame rest;
  rest.answer = answer;
  auto owner = owner_.lock();
  if (has_rest && kept) {
    // The rest waits with the message: the unsent part of the head is
    // copied, the body's pieces are not.
    for (size_t i = first; i < iov.size(); ++i) {
      if (i == 0) {
        rest.head.assign(static_cast<const char*>(iov[0].iov_base), iov[0].iov_len);
      } else {
        rest.pieces.push_back(iov[i]);
        rest.pieces_bytes += iov[i].iov_len;
      }
    }
    rest.keep = kept;
    rest.held = kept->bytes;
    rest.call = call;
    if (answer) ChargeAnswer(&rest, owner.get(), room);
  } else if (has_rest) {
    size_t n = 0;
    for (size_t i = first; i < iov.size(); ++i) n += iov[i].iov_len;
    if (owner) {
      rest.body = owner->buffers().Acquire(n);
    } else {
      rest.body.Resize(n);
    }
    std::vector<iovec> left(iov.begin() + static_cast<std::ptrdiff_t>(first), iov.end());
    FlattenPieces(left, rest.body.data());
    rest.call = call;
    if (answer) ChargeAnswer(&rest, owner.get(), room);
  }
  const bool wake_writer = send_.EndInPlace(has_rest ? &rest : nullptr, error != 0);
  if (has_rest) {
    NoteProgress();  // output waits from now on
    WatchProgress();
  }
  if (complete && call) call->sent = true;
  Release(&rest, owner.get());  // only when the queue did not take it
  if (error) {
    Close(RPC_ERROR_CONNECTION_CLOSED,
          "pbrpc: writing to " + remote_address() + " failed: " + std::strerror(error));
  } else if (wake_writer) {
    PostGuarded([this] { WaitWritable(); });
  }
  return true;
}

bool Connection::SendFrame(OutFrame&& frame, bool answer, AnswerRoom* room) {
  OutFrame f = std::move(frame);
  f.answer = answer;
  auto owner = owner_.lock();
  if (IsClosed()) {
    Release(&f, owner.get());
    return false;
  }
  if (answer) ChargeAnswer(&f, owner.get(), room);
  int error = 0;
  switch (send_.Send(&f, limits_.max_pending, &error)) {
    case SendQueue::kWritten:
      NoteProgress();
      if (f.call) f.call->sent = true;
      Release(&f, owner.get());
      return true;
    case SendQueue::kQueued:
      return true;
    case SendQueue::kStartWriter:
      NoteProgress();  // bytes went out, or output waits from now on
      WatchProgress();
      PostGuarded([this] { WaitWritable(); });
      return true;
    case SendQueue::kClosed:
      Release(&f, owner.get());
      return false;
    case SendQueue::kFull:
      Release(&f, owner.get());
      if (answer) {
        Log(LOG_ERROR,
            "pbrpc: " + remote_address() + " does not read its answers; closing the connection");
        Close(RPC_ERROR_SEND_BUFFER_FULL, "pbrpc: send queue over its limit");
      }
      return false;
    case SendQueue::kWriteFailed:
      Release(&f, owner.get());
      Close(RPC_ERROR_CONNECTION_CLOSED,
            "pbrpc: writing to " + remote_address() + " failed: " + std::strerror(error));
      return true;  // the close fails the call
  }
  return false;
}

void Connection::WaitWritable() {
  AssertOnIoThread();
  if (IsClosed()) return;
  auto self = shared_from_this();
  socket_.async_wait(tcp::socket::wait_write, [self](const boost::system::error_code& ec) {
    if (ec) return;  // closing
    self->Guarded([&] { self->DoAsyncWrite(); });
  });
}

void Connection::DoAsyncWrite() {
  AssertOnIoThread();
  for (;;) {
    struct iovec iov[kMaxIov];
    size_t bytes = 0;
    int fd = -1;
    const int cnt = send_.Gather(iov, kMaxIov, &fd, &bytes);
    if (cnt <= 0) return;  // nothing queued, or closed
    struct msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = cnt;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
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
    if (n > 0) NoteProgress();
    std::vector<OutFrame> finished;
    send_.Consume(static_cast<size_t>(n), &finished);
    if (!finished.empty()) {
      auto owner = owner_.lock();
      for (auto& f : finished) {
        if (f.call) f.call->sent = true;
        Release(&f, owner.get());
      }
      MaybeReadOn();  // answers written: calls in flight went down
    }
    if (static_cast<size_t>(n) < bytes) {
      WaitWritable();  // the socket is full
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Closing

void Connection::RecordCloseReason(int code, const std::string& reason) {
  std::lock_guard<std::mutex> lock(close_mu_);
  if (close_code_ != 0) return;
  close_code_ = code;
  close_reason_ = reason;
}

void Connection::CloseReason(int* code, std::string* reason) const {
  std::lock_guard<std::mutex> lock(close_mu_);
  if (close_code_ != 0) {
    *code = close_code_;
    *reason = close_reason_;
    return;
  }
  *code = RPC_ERROR_CONNECTION_CLOSED;
  *reason = "pbrpc: the connection to " + remote_address() + " is closing";
}

void Connection::Close(int code, const std::string& reason) {
  RecordCloseReason(code, reason);
  closing_ = true;
  if (io_->get_executor().running_in_this_thread()) {
    CloseOnIoThread(code, reason);
    return;
  }
  PostGuarded([this, code, reason] { CloseOnIoThread(code, reason); });
}

void Connection::CloseOnIoThread(int given_code, const std::string& given_reason) {
  AssertOnIoThread();
  RecordCloseReason(given_code, given_reason);
  if (state_.exchange(kClosed) == kClosed) return;
  int code = 0;
  std::string reason;
  CloseReason(&code, &reason);
  const bool was_established = established_.load();
  std::deque<OutFrame> dropped = send_.Shut([this] {
    boost::system::error_code ignored;
    socket_.close(ignored);
  });
  connect_timer_.cancel();
  auto owner = owner_.lock();
  for (auto& f : dropped) Release(&f, owner.get());
  if (owner) {
    reader_.ReleaseBudget(owner->budget());
    if (owner->budget()) owner->budget()->StopWaiting(&share_);
  }
  waiting_budget_ = false;
  dropped.clear();

  for (auto& kv : pending_.Close(code, reason)) Complete(kv.second, code, reason);
  for (auto* cb : served_.CancelAll()) RunOnWorkerOrHere(owner.get(), [cb] { cb->Run(); });
  if (owner) owner->OnConnectionClosed(shared_from_this(), was_established);
}

// ---------------------------------------------------------------------------

void FailCallEarly(RpcController* cntl, int code, const std::string& text,
                   google::protobuf::Closure* done, ConnectionOwner* owner) {
  ControllerAccess::FailUnsent(cntl, code, text);
  if (done) RunOnWorkerOrHere(owner, [done] { done->Run(); });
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
  const int64_t timeout = cntl->Timeout() > 0 ? cntl->Timeout() : kDefaultTimeoutMs;
  conn->StartCall(method, cntl, request, response, done, timeout);
}

}  // namespace internal
}  // namespace pbrpc
