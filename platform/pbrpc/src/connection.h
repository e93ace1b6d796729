// One TCP connection between pbrpc peers. Either side may call services of
// the other over it: the connection keeps the calls it started (waiting for
// their responses) and the calls it serves (waiting for their methods).
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/function.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/uio.h>

#include "buffer.h"
#include "controller_access.h"
#include "deadline_queue.h"
#include "dispatcher.h"
#include "pbrpc/rpc_controller.h"
#include "wire.h"

namespace pbrpc {
namespace internal {

class Connection;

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
};

// What a connection needs of the client or server that owns it.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual Dispatcher& dispatcher() = 0;
  virtual BufferPool& buffers() = 0;
  virtual DeadlineQueue& deadlines() = 0;
  // Runs job on a worker/callback thread; false when shutting down.
  virtual bool PostWork(boost::function<void()> job) = 0;
  virtual void OnConnectionUp(const std::shared_ptr<Connection>& conn) = 0;
  virtual void OnConnectionClosed(const std::shared_ptr<Connection>& conn, bool established) = 0;
};

// The bytes of a large frame, handed off with the read buffer that holds
// them so that the I/O thread reads on while another thread parses.
struct LargeFrame {
  Buffer buffer;
  const char* body = nullptr;  // inside buffer
  size_t body_len = 0;
  uint8_t compress = 0;
};

// Parses a frame body (decompressing it first when needed) into m. False
// when the body cannot be read; text then says why.
bool ParseBody(const char* body, size_t n, uint8_t compress, size_t max_raw, BufferPool* pool,
               google::protobuf::Message* m, std::string* text);

// A call this side started and whose response it waits for.
struct PendingCall {
  uint64_t id = 0;
  RpcController* cntl = nullptr;
  google::protobuf::Message* response = nullptr;
  google::protobuf::Closure* done = nullptr;  // null: a caller blocks on cv
  std::atomic<bool> sent{false};              // request fully handed to the socket
  // Blocking calls.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::atomic<bool> answered{false};  // set after finished, polled without the lock
  // Asynchronous calls: the entry in the owner's deadline queue.
  DeadlineQueue::TimePoint deadline;
  uint64_t deadline_id = 0;
  // A large answer still to be parsed, by the blocked caller itself.
  std::unique_ptr<LargeFrame> unparsed;
  // While the calling thread still reads the request's own memory (a large
  // request sent in place), the call is not completed: a time-out, cancel,
  // close or answer in that time is kept here and applied once the request
  // is let go. Changed under mu; read without it first, so that calls with
  // a copied request (nearly all) take no extra lock when they end.
  std::atomic<bool> holds_request{false};
  bool deferred = false;
  int deferred_code = 0;
  std::string deferred_text;
};

// A call this side serves; it is the done closure handed to the method.
struct ServerCall : public google::protobuf::Closure {
  std::shared_ptr<ConnectionOwner> owner;  // keeps the method's pools alive
  std::shared_ptr<Connection> conn;
  uint64_t id = 0;
  MethodEntry* entry = nullptr;
  google::protobuf::Message* request = nullptr;
  google::protobuf::Message* response = nullptr;
  uint8_t response_compress = 0;
  RpcController cntl;
  void Run() override;
};

class PeerChannelImpl;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Limits {
    size_t max_frame = 64u << 20;
    size_t max_pending = 100u << 20;
  };

  Connection(std::shared_ptr<boost::asio::io_context> io, std::weak_ptr<ConnectionOwner> owner,
             const Limits& limits, std::shared_ptr<Endpoint> endpoint);
  ~Connection();

  // Client side: resolves and connects; calls started meanwhile wait.
  void StartConnect(int timeout_ms);
  // Server side: adopts an accepted socket and starts reading.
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

  // Sends the answer of a served call and forgets the call.
  void FinishServerCall(ServerCall* call);
  // Server side of cancellation.
  bool IsServing(uint64_t id);
  // A channel for calls to the peer over this connection.
  std::shared_ptr<google::protobuf::RpcChannel> MakePeerChannel();

 private:
  enum State { kConnecting, kConnected, kClosed };

  // Sends a large frame from the pieces of the message itself, on
  // the calling thread, while nothing else is being written. False (nothing
  // sent) when the connection is not free for it. Otherwise the frame went
  // out, or what was left of it was copied and queued.
  bool SendInPlace(std::string* head, const std::vector<iovec>& pieces,
                   const std::shared_ptr<PendingCall>& call);
  // Ends holding the request's memory and applies a completion kept meanwhile.
  void ReleaseRequest(const std::shared_ptr<PendingCall>& call);

  struct OutFrame {
    std::string head;  // header and meta
    Buffer body;
    size_t written = 0;
    std::shared_ptr<PendingCall> call;  // requests only
    size_t size() const { return head.size() + body.size(); }
  };

  // A frame body: a copy in OutFrame::body (compressed when asked and worth
  // it), or, for a large message, pieces of the message itself.
  struct FrameBody {
    bool gathered = false;
    Buffer own;                 // the small fields of a gathered message
    std::vector<iovec> pieces;  // over own and the message's large fields
    size_t size = 0;            // of a gathered body
    uint8_t compress = 0;
  };
  static size_t BodyWireSize(const OutFrame& f, const FrameBody& body) {
    return body.gathered ? body.size : f.body.size();
  }
  void BuildBody(const google::protobuf::Message& m, size_t size, int compress_type,
                 BufferPool& pool, OutFrame* f, FrameBody* body);
  // Sends f with its body; a gathered body in place when the connection is
  // free, else copied into f. The message must live until this returns.
  bool SendBody(OutFrame&& f, FrameBody* body, const std::shared_ptr<PendingCall>& call,
                bool close_when_full);

  void OnConnected(const boost::system::error_code& ec);
  void StartReading();
  void DoRead();
  bool ProcessFrames();
  // large: the frame's own buffer when it was handed off (parse elsewhere).
  bool HandleFrame(const FrameHeader& h, const char* meta, const char* body,
                   std::unique_ptr<LargeFrame> large);
  void HandleRequest(const FrameHeader& h, const char* meta, const char* body,
                     std::unique_ptr<LargeFrame> large);
  void HandleResponse(const FrameHeader& h, const char* meta, const char* body,
                      std::unique_ptr<LargeFrame> large);
  // Fills a pending call's response from a large frame, on the calling
  // thread, and recycles the frame's buffer.
  void ParseLarge(PendingCall* call);
  void HandleCancel(uint64_t id);

  // Queues or writes a frame. False when the connection is closed or its
  // send queue is full (the frame is dropped).
  bool SendFrame(OutFrame&& frame, bool close_when_full);
  void SendError(uint64_t id, int status, const std::string& text);
  void DoAsyncWrite();
  void WaitWritable();
  void CloseOnIoThread(int code, const std::string& reason);

  // Takes a call out of the pending table; false when another party ended it.
  bool Claim(uint64_t id, std::shared_ptr<PendingCall>* call);
  // Ends a claimed call: fills the controller and wakes or schedules.
  // done_inline runs an asynchronous call's done on the calling thread.
  void Complete(const std::shared_ptr<PendingCall>& call, int code, const std::string& text,
                bool done_inline = false);

  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer connect_timer_;
  std::weak_ptr<ConnectionOwner> owner_;
  Limits limits_;
  std::shared_ptr<Endpoint> endpoint_;
  std::atomic<int> state_{kConnecting};
  std::atomic<bool> closing_{false};
  std::atomic<bool> established_{false};
  int fd_ = -1;

  mutable std::mutex addr_mu_;
  std::string remote_address_;

  // Reading (I/O thread only).
  Buffer rbuf_;
  size_t filled_ = 0;

  // Writing.
  std::mutex write_mu_;
  std::deque<OutFrame> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;  // an I/O-thread write is under way
  // A caller writes a frame in place, outside write_mu_; the socket is not
  // closed until it has stopped.
  bool in_place_ = false;
  std::condition_variable in_place_cv_;

  // Calls started here.
  std::mutex pending_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<PendingCall>> pending_;
  int close_code_ = 0;  // guarded by pending_mu_; set when closed
  std::string close_reason_;

  // Calls served here.
  std::mutex serving_mu_;
  std::unordered_map<uint64_t, ServerCall*> serving_;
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

// Next call id, unique in the process.
uint64_t NextCallId();

}  // namespace internal
}  // namespace pbrpc
