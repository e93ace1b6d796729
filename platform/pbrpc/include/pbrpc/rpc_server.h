// The serving side: one listening address, several services.
#pragma once

#include <google/protobuf/service.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pbrpc_export.h"

namespace pbrpc {

namespace internal {
class ServerImpl;
}

struct RpcServerOptions {
  // Threads that run service methods, taken in turn across connections. A
  // connection has at most 256 calls in their methods or with answers not
  // yet written; beyond that it is not read on until one of them is done.
  int32_t work_threads = 8;
  // Threads that move bytes on the server's connections.
  int32_t io_threads = 4;
  // Connections accepted at once; -1 means no limit. Beyond it new
  // connections are closed at once.
  int32_t max_connections = -1;
  // Bytes that may wait to be sent on one connection, in MiB; a peer that
  // does not read its answers is disconnected beyond it.
  int32_t max_pending_buffer_mb = 100;
  // Largest frame sent or accepted, in bytes; -1 means 64 MiB.
  int64_t max_frame_bytes = -1;
  // Backlog of the listening socket.
  int32_t listen_backlog = 128;
  // Bytes that the server holds for its peers, over all connections, in
  // MiB: frames being read, requests and the responses their methods build,
  // answers (errors too) until they are written to their peer, and what the
  // server's buffer and message pools keep (which they give up when calls
  // need the room). A request takes at once all the room that it and its
  // call hold at most (its bytes, a compressed body's inflated bytes, its
  // message, the response its method builds, as large as the request or as
  // the method's last response where that was smaller, and the buffers of
  // its answer), before its body is read; until that room is free its
  // connection is not read on, and requests get their room in the order
  // they ask (an eighth of it stays for small calls, and half for one
  // connection at a time that could not go on otherwise, which it keeps at
  // most one frame time-out, or a minute without one, while others wait).
  // One connection holds at most half of it, beyond one request that it
  // sends while holding nothing else; a request larger than all of it
  // passes alone. A request that holds more once parsed than on the wire is
  // counted at that where the room is free in its place in line (not ahead
  // of a request that waits), and is refused (RPC_ERROR_REQUEST_TOO_LARGE)
  // otherwise, always where it would take the server past this limit. The
  // room of a request holds an answer as large as the request, whatever
  // the method answered before: such an answer is always sent (compressed
  // as asked where there is room for the compressing, as it is otherwise);
  // a larger answer for which no room is left so is not sent: its caller
  // gets RPC_ERROR_SEND_BUFFER_FULL. 0 or less means no limit.
  int32_t max_request_memory_mb = 256;
  // A connection is closed, with one log line, when a frame of its peer has
  // not arrived whole this many seconds after its first bytes (the time the
  // server holds it back, for want of room, not counted); when it has
  // answers waiting to be written and nothing was read from or written to
  // it for this many seconds (a peer that reads no answers); or when an
  // answer has not been written whole this many seconds after it began to
  // be while other connections wait for room in the server's memory (a peer
  // that reads its answers slower than that holds what they wait for). A
  // connection idle between frames, waiting for its calls' methods or
  // waiting for room in the server's memory stays open. 0 or less: never.
  int32_t frame_timeout_seconds = 60;
  // Largest request accepted from a peer, in bytes (at most
  // max_frame_bytes); -1 means max_frame_bytes. A larger one closes its
  // connection, as an oversized frame does; a compressed one that inflates
  // to more cannot be read (RPC_ERROR_REQUEST_PARSE). It also bounds what
  // parsing a request allocates before the memory limit can count it.
  int64_t max_request_bytes = -1;
};

class PBRPC_EXPORT RpcServer {
 public:
  class EventHandler {
   public:
    virtual ~EventHandler() {}
    // A peer connected from address ("ip:port"). On an I/O thread.
    virtual void NotifyAccepted(const std::string& address) {}
    // The connection from address closed. On an I/O thread.
    virtual void NotifyClosed(const std::string& address) {}
  };

  // handler may be null; it must outlive the server.
  explicit RpcServer(const RpcServerOptions& options = RpcServerOptions(),
                     EventHandler* handler = nullptr);
  // Stops the server and deletes the services it owns.
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Serves service under its full name; take_ownership deletes it with the
  // server. Returns false when a service of that name is registered already;
  // an owned service is then deleted at once.
  bool RegisterService(google::protobuf::Service* service, bool take_ownership = true);

  // Listens on address ("host:port", port 0 picks a free port; "0.0.0.0"
  // listens on every interface). True when listening.
  bool Start(const std::string& address);
  // Serves on fd, a TCP socket that is bound and listens already (one that
  // another process made and handed to this one, say), in place of Start.
  // True when the server took it: it then owns fd and closes it when it
  // stops. False, and fd stays the caller's, when fd is no listening TCP
  // socket or the server was started or stopped already. Whether fd is
  // close-on-exec is left as the caller set it.
  bool StartOnListeningSocket(int fd);
  // Blocks until Stop() is called.
  void Run();
  // Stops listening, closes every connection and waits for the service
  // methods that run. Safe to call more than once and from any thread but a
  // service method's.
  void Stop();

  bool IsListening() const;
  // The port listened on (useful after Start with port 0); 0 before Start.
  int ListenPort() const;

  // A channel over the connection from remote_address ("ip:port"), through
  // which the server calls services that peer serves; null when no such
  // connection is open.
  std::shared_ptr<google::protobuf::RpcChannel> PeerChannel(const std::string& remote_address);
  // Closes the connection from remote_address; false when none is open.
  bool CloseConnection(const std::string& remote_address);
  // Closes every open connection but the one from except_address (if given);
  // the server keeps listening.
  void CloseAllConnections(const std::string& except_address = std::string());
  int ConnectionCount() const;

  // What the server holds for its peers now, as max_request_memory_mb
  // counts it: in all, and of that what its pools keep for the next calls.
  // Once every peer has gone, held comes back to pooled. Both 0 without a
  // limit. Any thread.
  struct MemoryUse {
    size_t held = 0;
    size_t pooled = 0;
  };
  MemoryUse Memory() const;

 private:
  std::shared_ptr<internal::ServerImpl> impl_;
};

}  // namespace pbrpc
