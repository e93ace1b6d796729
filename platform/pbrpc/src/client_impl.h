// The client's state: endpoints by address, threads, services for peers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "connection.h"
#include "io_pool.h"
#include "pbrpc/rpc_client.h"
#include "worker_pool.h"

namespace pbrpc {
namespace internal {

class ClientImpl : public ConnectionOwner, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(const RpcClientOptions& options, RpcClient::EventHandler* handler);
  ~ClientImpl() override;

  // The endpoint of an address, made on first use; shared by every channel.
  std::shared_ptr<Endpoint> GetEndpoint(const std::string& address);
  // The open (or opening) connection of an endpoint; opens one when none.
  // Null once the client is stopped.
  std::shared_ptr<Connection> GetConnection(const std::shared_ptr<Endpoint>& ep);

  void SetReloginCallback(const RpcClient::ReloginCallback& cb);
  bool RegisterService(google::protobuf::Service* service, bool own) {
    return state_.dispatcher.Register(service, own);
  }
  int ConnectionCount();
  bool stopped();
  // Closes everything and joins the threads. Called by ~RpcClient.
  void Shutdown();

  const RpcClientOptions& options() const { return options_; }

  // ConnectionOwner
  Dispatcher& dispatcher() override { return state_.dispatcher; }
  BufferPool& buffers() override { return state_.buffers; }
  DeadlineQueue& deadlines() override { return state_.deadlines; }
  bool PostWork(boost::function<void()> job) override { return callbacks_.Post(job); }
  void OnConnectionUp(const std::shared_ptr<Connection>& conn) override;
  void OnConnectionClosed(const std::shared_ptr<Connection>& conn, bool established) override;

 private:
  bool PostEvent(boost::function<void()> job);

  RpcClientOptions options_;
  RpcClient::EventHandler* handler_;
  Connection::Limits limits_;
  int connect_timeout_ms_;

  // Destroyed in reverse order: the services last.
  OwnerState state_;
  WorkerPool callbacks_;
  std::unique_ptr<WorkerPool> events_;  // NotifyStreamClosed and re-logins, made on first use
  IoPool io_;

  std::mutex mu_;
  // Set under mu_, read without it. An endpoint's lock and mu_ are never held
  // together.
  std::atomic<bool> stopped_{false};
  std::unordered_map<std::string, std::shared_ptr<Endpoint>> endpoints_;
  std::shared_ptr<RpcClient::ReloginCallback> relogin_;
};

// Splits "host:port"; false when it is not of that form.
bool SplitAddress(const std::string& address, std::string* host, std::string* port);

}  // namespace internal
}  // namespace pbrpc
