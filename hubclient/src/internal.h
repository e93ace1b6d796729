// The hub client's process-wide state and the operations its parts share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "dvcommon/MaskSecret.h"
#include "hubclient/hubclient.h"
#include "hubserver_service.pb.h"
#include "pbrpc/pbrpc.h"

namespace hubclient {
namespace internal {

class ChannelManager;

// Time-outs of the calls to the hub server and to logged-in channels.
constexpr int64_t kLoginTimeoutMs = 15000;
constexpr int64_t kHeartbeatTimeoutMs = 30000;
constexpr int64_t kChannelLoginTimeoutMs = 30000;

// The line every exported function writes when no start runs.
extern const char kNotRunningText[];
// The line written when a function needs the hub server but only the
// channel-only start runs.
extern const char kNoHubServerText[];

// Log helpers: every line of the library goes through Logger.
void LogError(const std::string& text);
void LogWarn(const std::string& text);
void LogInfo(const std::string& text);
void LogDebug(const std::string& text);

// A channel to a server that speaks the hub server's service and the stub on
// it. Shared by whoever calls through it (heartbeat closures included), so a
// stop or a logout never pulls it from under a call in flight: a channel
// whose RPC client is gone fails its calls.
struct ServerLink {
  explicit ServerLink(boost::shared_ptr<pbrpc::RpcChannel> ch)
      : channel(std::move(ch)), stub(channel.get()) {}
  boost::shared_ptr<pbrpc::RpcChannel> channel;
  hubserver::HubServerService_Stub stub;
};

// What a start made. Immutable once published; a stop unpublishes it and
// tears down the parts that must end with the stop (connections, timers).
struct Session {
  uint64_t generation = 0;
  bool full = false;                          // StartHubClient (true) or StartHubClient4Dll
  std::string server_address;                 // the hub server's address; empty when !full
  std::unique_ptr<pbrpc::RpcClient> client;   // only through MakeChannel
  std::shared_ptr<ServerLink> server;         // null when !full
  std::shared_ptr<pbrpc::ThreadGroup> group;  // relay handlers; null when !full
  std::shared_ptr<ChannelManager> channels;
  std::shared_ptr<pbrpc::TimeoutManager> timers;  // login and login-channel heartbeats
  boost::shared_ptr<ConnectionEventHandler> handler;
};

// Sends the RPC library's log lines to the library's log.
void RouteRpcLog();

// The running start, or null. Cheap; never blocks for long.
std::shared_ptr<Session> CurrentSession();

// A new channel to address on the running client (options 10 s, 0); null
// when no start runs.
boost::shared_ptr<pbrpc::RpcChannel> MakeChannel(const std::string& address);

// 1 while the hub session is taken as reachable.
extern std::atomic<int> g_connected;

// A timer id together with the timer service it belongs to, so that an id
// kept across a stop never ends a timer of a later start.
struct TimerRef {
  std::weak_ptr<pbrpc::TimeoutManager> manager;
  uint64_t id = 0;
  // Ends the timer when its service still exists; never waits.
  void Erase() const;
};

// The heartbeat period of an answer: seconds of heartbeatInterval when
// present and 10..300, else 60.
int HeartbeatSeconds(bool present, int32_t seconds);

// True when the call produced a usable answer; otherwise why holds the
// reason (the controller's error, or the answer's missing required fields).
bool CallSucceeded(const pbrpc::RpcController& cntl, const google::protobuf::Message& response,
                   std::string* why);

// Heartbeat of the server session (login_channel false) or of the login
// channel (true), run by the library's timer service.
void HeartBeat(bool login_channel, const std::shared_ptr<ServerLink>& link, uint64_t generation,
               uint64_t id, pbrpc::TimeoutManager::Type type);

// Re-login of the server session with the stored token (0, 99 or the hub's
// refusal code), and of the login channel.
int ReLogin();
int ReLoginChannel();
// Given to RpcClient::SetReloginCallback by the full start.
int ReLoginCallback(const std::string& address);
// The login channel's address while it is open (empty otherwise).
std::string LoginChannelAddress();

// The client's address as the hub last reported it (block sharing picks its
// seeder address with it).
std::string OwnAddress();

// The client service registered by the full start; relay handlers run on
// group.
google::protobuf::Service* NewHubClientService(std::shared_ptr<pbrpc::ThreadGroup> group);

}  // namespace internal
}  // namespace hubclient
