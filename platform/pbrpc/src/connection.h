// One TCP connection between pbrpc peers. Either side may call services of
// the other over it. The connection wires four parts, each with the state
// that it guards:
//
//   FrameReader   frame_reader.h   the read buffer and the frames in it
//                                  (I/O thread only, no lock)
//   SendQueue     send_queue.h     frames waiting for the socket (its mutex)
//   PendingCalls  pending_calls.h  the calls this side started (its mutex)
//   ServedCalls   served_calls.h   the calls this side serves (its mutex)
//
// Threads. Each connection lives on one I/O thread (one asio context of the
// owner's I/O pool). Reading, the writer that drains the send queue,
// connecting and closing run there only (checked in debug builds); calls,
// answers and Close() may come from any thread.
//
// Lock order. A lock may be taken while one above it in the same line is
// held, never the other way round; any lock not named in a line is taken
// alone, with nothing else held:
//   ServedCalls::mu_   -> the RpcController mutex of a served call
//   PendingCalls::mu_  -> DeadlineQueue::mu_
//   Dispatcher::mu_    -> MessagePool::mu_ -> MemoryBudget::mu_ (emptying
//                         the pools, and a pool keeping what it is given)
//   BufferPool::mu_    -> MemoryBudget::mu_
//   alone: SendQueue::mu_, PendingCall::mu_, the RpcController mutex of a
//   call started here, Connection::addr_mu_, Endpoint::mu, and the
//   WorkerPool's mutex. MemoryBudget::mu_ is a leaf: the budget empties
//   the pools, and runs the resumes of connections that waited for room,
//   with it let go.
// No lock of the connection is held while a done closure, a service
// method, a cancel callback or a ConnectionOwner callback runs, or while
// a blocking caller waits; the owners' own locks (ClientImpl::mu_,
// ServerImpl::mu_) are never held while they call into a connection.
//
// Life of a pending call (Connection::StartCall and what follows):
//  1. Made by the calling thread, and marked (HoldRequest) when the request
//     will go out from the message's own memory (a large request sent in
//     place). The controller is linked to the call (for StartCancel).
//  2. Enters the table, unless the connection is closed: then it fails at
//     once as not sent. An asynchronous call registers its deadline in the
//     same step, under the table's lock, so that whoever claims the call
//     finds the deadline's id and can remove it.
//  3. Its request frame goes to the send queue; `sent` becomes true once the
//     whole frame reached the socket (or an answer proves that it did).
//  4. Exactly one party claims it, taking it out of the table: its answer
//     (I/O thread), its deadline (the deadline thread, or the blocked caller
//     itself), a cancel (any thread), the close of the connection (I/O
//     thread), or the calling thread when the frame could not be queued. A
//     party that finds it gone does nothing.
//  5. The claimer completes it (Connection::Complete). While the calling
//     thread still reads the request, the outcome is deferred and applied
//     when the caller lets the request go. Completing writes the outcome
//     into the controller, then runs done (on a worker, or on the thread
//     that parsed a large answer) or wakes the blocked caller, which parses
//     a large answer itself.
//
// A served call lives from the moment its request is read (ServedCalls,
// served_calls.h) until its method runs done; on a server, its request and
// the response its method builds count against the server's memory budget
// for that time, and its answer from then until it is written to the peer
// or the connection closes (memory_budget.h).
//
// Progress. On a server, a connection is closed, with one log line, when
// its frame under way has not arrived whole within the frame time-out of
// its first bytes (not counting the time the server holds it back, waiting
// for room in its memory budget); when it has frames to write (answers,
// mostly) and nothing was read from or written to it for the frame
// time-out; or when its frame being written has not been written whole
// within the frame time-out of reaching the head of its send queue while
// another connection waits for room (a peer that reads slowly holds what
// others wait for). A connection idle between frames, waiting for its
// methods, or waiting for room that others hold, stays.
//
// Calls in flight. A connection has at most kMaxCallsInFlight calls of its
// peer in their methods or with answers queued unwritten; beyond that it is
// not read on until one of them is done, and its methods are taken in turn
// with other connections' (WorkerLane): a peer that queues many calls holds
// up another's by one at most.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/function.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "buffer.h"
#include "deadline_queue.h"
#include "dispatcher.h"
#include "frame_body.h"
#include "frame_reader.h"
#include "idle_release.h"
#include "memory_budget.h"
#include "pbrpc/rpc_controller.h"
#include "pending_calls.h"
#include "send_queue.h"
#include "served_calls.h"
#include "wire.h"
#include "worker_pool.h"

namespace pbrpc {
namespace internal {

class Connection;

// The time-out of a call that sets none, and of opening a connection.
constexpr int64_t kDefaultTimeoutMs = 10000;

// The calls of the peer that one connection has in their methods or with
// answers unwritten, at most.
constexpr size_t kMaxCallsInFlight = 256;

// What an answer's frame holds beside its body and an error's text: the
// frame in the send queue and its head.
constexpr size_t kAnswerHead = 512;

// Per-address state of a client: the current connection and its login mark.
struct Endpoint {
  std::string address;
  std::string host;
  std::string port;
  bool valid = false;

  std::mutex mu;
  std::shared_ptr<Connection> conn;
  int login_state = 0;        // 1: the connection was marked logged in
  bool need_relogin = false;  // a logged-in connection closed; restore on reconnect
  // Counts the host's own login marks: a re-login that ends after a mark
  // made while it ran leaves the mark as it is.
  uint64_t login_marks = 0;
};

// What every client and server keeps for its connections: the services it
// serves, its buffers and deadlines, and the release of pooled memory when
// idle. Destroyed in reverse order: the deadline thread ends first, the
// services go last.
struct OwnerState {
  OwnerState();
  IdleRelease idle;
  Dispatcher dispatcher;
  BufferPool buffers;
  DeadlineQueue deadlines;
};

// What a connection needs of the client or server that owns it.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual Dispatcher& dispatcher() = 0;
  virtual BufferPool& buffers() = 0;
  virtual DeadlineQueue& deadlines() = 0;
  // The bytes of requests and answers held, counted against the owner's
  // limit; null when there is no limit. It outlives the owner's pools.
  virtual MemoryBudget* budget() { return nullptr; }
  // Runs job on a worker/callback thread; false when shutting down.
  virtual bool PostWork(boost::function<void()> job) = 0;
  // A lane for the service methods of one connection, which the owner's
  // workers take in turn with other connections' (null: none, PostWork).
  virtual std::shared_ptr<WorkerLane> NewLane() { return nullptr; }
  // Runs a service method's job on a worker, in lane's turn.
  virtual bool PostMethod(const std::shared_ptr<WorkerLane>& lane, boost::function<void()> job) {
    return PostWork(std::move(job));
  }
  virtual void OnConnectionUp(const std::shared_ptr<Connection>& conn) = 0;
  virtual void OnConnectionClosed(const std::shared_ptr<Connection>& conn, bool established) = 0;
};

// A large answer's message, with the buffer of its small fields, kept for a
// frame that is written from them once its method is done (no copy is
// made); deleted with the last frame that holds it, unless taken back.
struct KeptAnswer {
  google::protobuf::Message* message = nullptr;
  Buffer own;
  size_t bytes = 0;  // about what they hold
  ~KeptAnswer() { delete message; }
};

// Runs job on a worker of owner, or at once on the calling thread when
// there is no owner or it no longer takes work (shutting down).
void RunOnWorkerOrHere(ConnectionOwner* owner, const boost::function<void()>& job);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Limits {
    size_t max_frame = 64u << 20;
    // Largest request frame accepted from the peer (at most max_frame);
    // 0: max_frame.
    size_t max_request = 0;
    size_t max_pending = 100u << 20;
    // A frame that has not arrived whole this long after its first bytes,
    // or a connection that owes or awaits bytes and has moved none for this
    // long, closes the connection; zero: no limit.
    std::chrono::milliseconds frame_timeout{0};
  };
  // The largest request accepted from the peer, on the wire and, for a
  // compressed one, inflated.
  static size_t MaxRequest(const Limits& limits) {
    return limits.max_request > 0 ? std::min(limits.max_request, limits.max_frame)
                                  : limits.max_frame;
  }

  Connection(std::shared_ptr<boost::asio::io_context> io, std::weak_ptr<ConnectionOwner> owner,
             const Limits& limits, std::shared_ptr<Endpoint> endpoint);
  ~Connection();

  // Client side: resolves and connects; calls started meanwhile wait.
  void StartConnect(int timeout_ms);
  // Server side, on the connection's I/O thread: adopts an accepted socket
  // and starts reading.
  void StartAccepted(boost::asio::ip::tcp::socket socket);

  // Starts a call to the peer. With done null it blocks until the call ends.
  void StartCall(const google::protobuf::MethodDescriptor* method, RpcController* cntl,
                 const google::protobuf::Message* request, google::protobuf::Message* response,
                 google::protobuf::Closure* done, int64_t timeout_ms);

  // Closes the connection (from any thread); calls in flight fail with code.
  void Close(int code, const std::string& reason);

  // Ends a call this side started, if it is still in flight (cancellation).
  void CancelCall(const std::shared_ptr<PendingCall>& call);

  // True once Close() was asked, even before the I/O thread carried it out:
  // nothing more is sent after that.
  bool IsClosed() const { return closing_.load() || state_.load() == kClosed; }
  bool IsEstablished() const { return established_.load(); }
  // "ip:port" of the peer once connected; the dialled address before.
  std::string remote_address() const;
  std::shared_ptr<Endpoint> endpoint() const { return endpoint_; }
  std::shared_ptr<boost::asio::io_context> io() const { return io_; }

  // Answers a served call (unless the connection closed) and forgets it.
  void FinishServerCall(ServerCall* call);
  // What this connection holds of its owner's budget.
  BudgetShare* budget_share() { return &share_; }
  // A channel for calls to the peer over this connection.
  std::shared_ptr<google::protobuf::RpcChannel> MakePeerChannel();

 private:
  enum State { kConnecting, kConnected, kClosed };

  // In debug builds, stops the program when called off the I/O thread.
  void AssertOnIoThread() const;

  // ---- reading (I/O thread) ----
  // Runs f, the body of an I/O handler: an exception closes the connection
  // through the normal path, with a log line, instead of leaving it dead.
  template <typename F>
  void Guarded(F&& f);
  void OnHandlerFailure(const char* what);
  // Posts f to the I/O thread, guarded.
  template <typename F>
  void PostGuarded(F&& f);

  void OnConnected(const boost::system::error_code& ec);
  void DoRead();
  enum ReadStep { kReadOn, kStopReading, kWaitForBudget };
  // Handles the frames read so far and says what reading does next.
  ReadStep ProcessFrames();
  void ContinueReading();
  // Reading waits until the owner's budget has admitted the frame under way.
  void WaitForBudget();
  // The calls of the peer in their methods or with answers unwritten.
  size_t CallsInFlight();
  // A call of the peer is done, or an answer was written: reading goes on
  // if it waited for that. Any thread.
  void MaybeReadOn();
  // While reading waits, the budget's priority is reviewed now and then:
  // a holder that has stopped moving bytes passes it on.
  void ArmPriorityReview();
  // A byte was read or written, or output became pending: the connection's
  // progress, for its time-out and the budget's priority. Any thread.
  void NoteProgress();
  // Notes after a read whether a frame is under way (and whether one
  // completed), for the frame time-out.
  void WatchPartialFrame(bool frame_completed);
  // The time-outs (server side), checked while the connection owes or
  // awaits bytes: WatchProgress (any thread) arms a check when something
  // may be owed now and none is armed; a check arms the next one while
  // something is owed.
  void WatchProgress();
  void ArmProgressCheck(DeadlineQueue::TimePoint when);
  void CheckProgress();
  bool HandleFrame(FrameReader::Frame& frame);
  void HandleRequest(FrameReader::Frame& frame);
  void HandleResponse(FrameReader::Frame& frame, const ResponseMeta& meta);
  void HandleCancel(uint64_t id);
  // Answers a request that is not served with an error and ends its call.
  static void Refuse(ServerCall* call, int status, const std::string& text);
  // Parses a request into its call and gives back what parsing needed of
  // the budget. False, with the error to answer (Refuse), when it cannot be
  // read or holds more once parsed than the budget has room for.
  static bool ParseRequest(ServerCall* call, const char* body, size_t n, uint8_t compress,
                           size_t max_raw, int* status, std::string* text);

  // ---- writing ----
  // Room of the budget taken for an answer before it is built, from which
  // its frame takes its bytes; what is left goes back once it is sent.
  struct AnswerRoom {
    size_t bytes = 0;
  };
  // Queues or writes a frame. False when the connection is closed or its
  // send queue is full (the frame is dropped). An answer (to a call of the
  // peer) counts against the owner's budget until it is written or dropped
  // (taken from room when given), and closes the connection when the queue
  // is full: the peer does not read its answers.
  bool SendFrame(OutFrame&& frame, bool answer, AnswerRoom* room = nullptr);
  // Sends a frame with its body: a gathered body in place when the
  // connection is free, else as a copy, or from kept (which then holds the
  // body's small fields) when given. The message must live until this
  // returns.
  bool SendBody(OutFrame&& f, FrameBody* body, const std::shared_ptr<PendingCall>& call,
                bool answer, AnswerRoom* room = nullptr,
                const std::shared_ptr<KeptAnswer>& kept = nullptr);
  // Writes a large frame from the pieces of the message itself, on the
  // calling thread. False (nothing sent) when the connection is not free
  // for it; otherwise the frame went out, or what was left of it was queued,
  // as a copy or from kept (an answer's rest counting against the budget).
  bool SendInPlace(std::string* head, const std::vector<iovec>& pieces,
                   const std::shared_ptr<PendingCall>& call, bool answer, AnswerRoom* room,
                   const std::shared_ptr<KeptAnswer>& kept);
  // Sends an error answer, its bytes taken out of room (and what does not
  // fit there, where the budget has room; else its text is cut to fit).
  void SendError(uint64_t id, int status, std::string text, AnswerRoom* room = nullptr);
  // Answers call id with an error, out of the call_bytes the call held (as
  // kCall), and gives back the rest.
  void AnswerError(uint64_t id, int status, const std::string& text, size_t call_bytes);
  // An answer's frame takes its bytes from owner's budget (if it has one),
  // out of room when it holds enough, until Release.
  void ChargeAnswer(OutFrame* f, ConnectionOwner* owner, AnswerRoom* room);
  // A frame written, or never to be: its body goes back to owner's pool and
  // an answer's bytes to its budget (nothing when the owner is gone).
  void Release(OutFrame* f, ConnectionOwner* owner);
  void DoAsyncWrite();  // I/O thread
  void WaitWritable();  // I/O thread

  // ---- calls started here ----
  // Ends a claimed call: fills the controller and wakes or schedules.
  // done_inline runs an asynchronous call's done on the calling thread.
  void Complete(const std::shared_ptr<PendingCall>& call, int code, const std::string& text,
                bool done_inline = false);
  // The calling thread stops reading the request: applies a completion
  // kept meanwhile.
  void ReleaseRequest(const std::shared_ptr<PendingCall>& call);
  // Fills a pending call's response from a large frame, on the calling
  // thread, and recycles the frame's buffer.
  void ParseLarge(PendingCall* call);

  void AdoptAccepted(boost::asio::ip::tcp::socket socket);

  // ---- closing ----
  void CloseOnIoThread(int code, const std::string& reason);
  // Records why the connection closes; the first reason given wins, so a call
  // that finds the connection shut reports the cause (say, a refused connect)
  // even when it gets there before the pending calls are failed.
  void RecordCloseReason(int code, const std::string& reason);
  void CloseReason(int* code, std::string* reason) const;

  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer connect_timer_;
  std::weak_ptr<ConnectionOwner> owner_;
  Limits limits_;
  std::shared_ptr<Endpoint> endpoint_;
  std::atomic<int> state_{kConnecting};
  std::atomic<bool> closing_{false};
  std::atomic<bool> established_{false};

  mutable std::mutex addr_mu_;
  std::string remote_address_;

  mutable std::mutex close_mu_;
  int close_code_ = 0;  // 0 until the connection closes
  std::string close_reason_;

  // What this connection holds of the owner's budget; before reader_,
  // which takes from it.
  BudgetShare share_;
  FrameReader reader_;
  // The time-outs' state (I/O thread only, but for the flags).
  bool partial_ = false;  // a frame is under way
  DeadlineQueue::TimePoint partial_since_;
  std::atomic<bool> waiting_budget_{false};  // reading waits for room
  // Reading stopped because kMaxCallsInFlight calls are in flight. At most
  // one read is under way on a connection at any moment, because reading
  // goes on only (a) from the I/O thread's own handling of what it read
  // (ContinueReading, ProcessFrames), or (b) by whoever takes this flag
  // from true to false, once: the I/O thread that set it (ProcessFrames,
  // which then goes on itself) or a thread whose call ended (MaybeReadOn,
  // which posts ContinueReading), never both. It is set, taken and read,
  // like the count it guards (ServedCalls::Size, SendQueue::AnswersQueued),
  // with sequential consistency: of a call that ends and the I/O thread
  // that stops, one sees what the other did, so no wake-up is lost.
  std::atomic<bool> waiting_calls_{false};
  std::atomic<bool> check_armed_{false};
  std::atomic<bool> review_armed_{false};
  SendQueue send_;
  PendingCalls pending_;
  ServedCalls served_;
  std::shared_ptr<WorkerLane> lane_;  // the peer's calls' turn on the owner's workers
};

// A channel over one existing connection (calls to the peer that connected).
class PeerChannelImpl : public google::protobuf::RpcChannel {
 public:
  PeerChannelImpl(std::weak_ptr<Connection> conn, std::weak_ptr<ConnectionOwner> owner)
      : conn_(std::move(conn)), owner_(std::move(owner)) {}
  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;

 private:
  std::weak_ptr<Connection> conn_;
  std::weak_ptr<ConnectionOwner> owner_;
};

// Fails a call that never reached a connection; runs done on a worker when
// the owner still runs, else at once.
void FailCallEarly(RpcController* cntl, int code, const std::string& text,
                   google::protobuf::Closure* done, ConnectionOwner* owner);

}  // namespace internal
}  // namespace pbrpc
