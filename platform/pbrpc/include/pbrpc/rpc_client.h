// The client side: connections to servers, channels on them, services
// served to the peers at the other end.
#pragma once

#include <google/protobuf/service.h>

#include <boost/function.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "pbrpc/common.h"
#include "pbrpc_export.h"

namespace pbrpc {

namespace internal {
class ClientImpl;
}

struct RpcClientOptions {
  // Threads that move bytes on the client's connections.
  int32_t io_threads = 4;
  // Threads that run done closures of asynchronous calls and the methods of
  // services served to peers.
  int32_t callback_threads = 4;
  // Time allowed to open a connection, in ms; -1 means 10000.
  int32_t connect_timeout_ms = -1;
  // Bytes that may wait to be sent on one connection, in MiB; calls beyond
  // it fail at once with RPC_ERROR_SEND_BUFFER_FULL.
  int32_t max_pending_buffer_mb = 100;
  // Largest frame sent or accepted, in bytes; -1 means 64 MiB.
  int64_t max_frame_bytes = -1;
};

// Owns the connections of the channels made on it: one connection per
// address, shared by every channel and thread, opened on the first call and
// opened again on the first call after it closed. Destroy channels before
// their client; calls on a channel that outlives it fail with RPC_ERROR_STOPPED.
class PBRPC_EXPORT RpcClient {
 public:
  class EventHandler {
   public:
    virtual ~EventHandler() {}
    // A connection to address closed. Runs on the client's event thread.
    virtual void NotifyStreamClosed(const std::string& address) = 0;
  };

  // Called with the address of a reconnected connection that was marked
  // logged in; returns 0 when the login is restored.
  typedef boost::function<int(const std::string& address)> ReloginCallback;

  // handler may be null; it must outlive the client.
  explicit RpcClient(const RpcClientOptions& options = RpcClientOptions(),
                     EventHandler* handler = nullptr);
  // Closes every connection, fails calls still in flight (their done
  // closures run) and joins the client's threads.
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // The callback runs on the client's event thread, never on a thread that
  // waits for a call, so it may block on locks that a caller holds across a
  // call. A call made from the callback is an ordinary call.
  void SetReloginCallback(const ReloginCallback& callback);

  // Serves service to the peers of this client's connections (a server can
  // then call it back). take_ownership deletes it with the client. Returns
  // false when a service of the same full name is registered already; an
  // owned service is then deleted at once.
  bool RegisterService(google::protobuf::Service* service, bool take_ownership = true);

  // Number of connections currently open or opening.
  int ConnectionCount() const;

  const RpcClientOptions& options() const;

 private:
  friend class RpcChannel;
  std::shared_ptr<internal::ClientImpl> impl_;
};

}  // namespace pbrpc
