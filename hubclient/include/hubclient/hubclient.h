// The hub client library: connects a program of the platform to the hub
// server, keeps one login alive with heartbeats and re-logins, lends
// token-logged-in RPC channels to other servers, relays typed messages
// between clients through the hub server, and shares blocks of data directly
// between clients (hubclient/p2p_blockshare.h).
//
// Results of the operations: the HubResult values below; any other value is
// the hub server's own result, passed through unchanged.
//
// The library has no thread of its own. Its functions run on the caller's
// thread and may be called from any thread. Heartbeats, re-logins and every
// ConnectionEventHandler call run on the library's timer thread; incoming
// hub-server calls on the RPC library's threads; handlers of relayed messages
// on a group of four threads.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "hubclient/logger.h"
#include "hubclient/p2p_blockshare.h"
#include "hubclient/typed_message_frame.h"
#include "hubclient_export.h"

namespace pbrpc {
class RpcChannel;
}
namespace google {
namespace protobuf {
class Descriptor;
class Message;
}  // namespace protobuf
}  // namespace google

namespace hubclient {

// What the login, logout, relay and login-channel operations return (as int).
enum HubResult {
  kHubOk = 0,           // success; also the hub server's own "accepted"
  kHubOtherLogin = 97,  // another principal is logged in
  kHubFailed = 99,      // the client is not running (or was started without a
                        // hub server), the call failed or timed out, or a
                        // local step failed
};

// ---------------------------------------------------------------------------
// Start and stop

// The host's view of the hub connection, implemented by the host and handed
// to StartHubClient. Every call comes from the library's timer thread; the
// results are ignored. A handler must not stop the client (EndHubClient)
// from inside these calls.
class HUBCLIENT_EXPORT ConnectionEventHandler {
 public:
  virtual ~ConnectionEventHandler() {}
  // The hub answers again after it was taken as lost (once per change).
  virtual bool NotifyConnected(const std::string& serverAddress) = 0;
  // Both tries of one heartbeat failed while the hub was taken as reachable.
  virtual bool NotifyDisconnected(const std::string& serverAddress) = 0;
  // The hub dropped the login and refused the re-login with the stored
  // token; code is always kReloginRefused. The login is gone and no
  // heartbeat runs until the next login.
  virtual bool NotifyReloginFailed(int code) = 0;
};

// The code of NotifyReloginFailed.
constexpr int kReloginRefused = 1;

// Full start against the hub server at addr ("ip:port"): an RPC client, the
// server channel, a start-up heartbeat (two tries of up to 30 s), the client
// service the hub calls back, the channel table and the heartbeat timers.
// True on success, and at once when a full start already runs (addr and
// handler are then ignored; the first ones stay). False when the hub does
// not answer the probe, or when a channel-only start runs. The library keeps
// a reference to handler (may be empty) until EndHubClient.
HUBCLIENT_EXPORT bool StartHubClient(const std::string& addr,
                                     const boost::shared_ptr<ConnectionEventHandler>& handler);

// Channel-only start for modules that only borrow channels (NewChannel): an
// RPC client, the channel table and the timers, nothing towards a hub server.
// Always true; when any start already runs it shares that one.
HUBCLIENT_EXPORT bool StartHubClient4Dll();

// Stops whatever start runs: closes every connection, ends every heartbeat
// (also those of the channel table) and releases the handler. Sends no
// logout; the login state stays (a later Login of the same user answers 0).
// No channel of the client may be used afterwards. One call stops the client
// for every user in the process.
HUBCLIENT_EXPORT void EndHubClient();

// Stops a channel-only start; does nothing after a full start.
HUBCLIENT_EXPORT void EndHubClient4Dll();

// ---------------------------------------------------------------------------
// Logins (after a full start). Each blocks up to 15 s while it calls the hub.
// A successful login starts the heartbeat: every heartbeatInterval seconds of
// the answer (10..300, else 60).

// User login. On kHubOk from the hub, token receives the hub login token
// (left unwritten when the answer carries none, and when user is logged in
// already, which answers kHubOk without a call). kHubOtherLogin while another
// principal is logged in.
HUBCLIENT_EXPORT int Login(const std::string& user, const std::string& password,
                           std::string& token);

// Application login with a token obtained elsewhere; the second form also
// sends projectId and roomId. kHubOk without a call when appId is logged in
// already; kHubOtherLogin while another principal is logged in.
HUBCLIENT_EXPORT int LoginMap(const std::string& token, const std::string& appId);
HUBCLIENT_EXPORT int LoginMap(const std::string& token, const std::string& appId,
                              const std::string& projectId, const std::string& roomId);

// Appliance login: LoginMap(<whole content of the token file>, "HALVO").
// kHubFailed when the file cannot be read. The second form also hands out
// the token.
HUBCLIENT_EXPORT int LoginBox();
HUBCLIENT_EXPORT int LoginBox(std::string& token);

// Where LoginBox reads the appliance token: $KELMORA_HUB_TOKEN_FILE when set
// and not empty, else kDefaultHubTokenFile.
constexpr char kDefaultHubTokenFile[] = "/etc/kelmora/hub_token";
constexpr char kHubTokenFileEnv[] = "KELMORA_HUB_TOKEN_FILE";
HUBCLIENT_EXPORT std::string HubTokenFilePath();

// Ends a user login: sends token (the one given), then clears the local
// login and its heartbeat whatever the hub answers. kHubOk; also kHubOk
// without a call when nobody is logged in; kHubOtherLogin after an
// application login.
HUBCLIENT_EXPORT int Logout(const std::string& token);
// The same for an application login; kHubOtherLogin after a user login.
HUBCLIENT_EXPORT int LogoutMap(const std::string& token, const std::string& appId);

// ---------------------------------------------------------------------------
// Channels

// Error codes of NewChannel.
enum NewChannelError {
  kChannelOk = 0,
  kChannelNotRunning = 1,    // no start ran
  kChannelIsHubServer = 2,   // addr is the hub server's own address
  kChannelLoginFailed = 3,   // the LoginChannel call failed or timed out (30 s)
  kChannelTokenRefused = 4,  // the server refused the token
};

// A channel to the server at addr, logged in with token, shared per address:
// the first call for an address makes and logs in the channel and keeps it
// alive with its own heartbeat; later calls return the same channel (err 0,
// no call, token not compared). Empty on error, with err telling why. The
// caller shares the channel with the table; it is usable for generated stubs.
HUBCLIENT_EXPORT boost::shared_ptr<pbrpc::RpcChannel> NewChannel(const std::string& addr,
                                                                 const std::string& token,
                                                                 int& err);
// Drops addr's table entry and its heartbeat (no logout call). Holders keep
// a valid channel that is no longer kept alive.
HUBCLIENT_EXPORT void ReleaseChannel(const std::string& addr);

// The hub server channel of a full start, owned by the library and valid
// until EndHubClient; null when not running or after a channel-only start.
HUBCLIENT_EXPORT pbrpc::RpcChannel* GetCurrentChannel();
// The same channel, shared; empty where GetCurrentChannel gives null.
HUBCLIENT_EXPORT boost::shared_ptr<pbrpc::RpcChannel> GetCurrentChannelExt();

// ---------------------------------------------------------------------------
// The login channel: one more process-wide channel to a server that speaks
// the hub server's service, logged in with a token and kept alive by a
// heartbeat that logs it in again when the server forgets it.

// The login channel (owned by the library; valid until LogoutChannel
// succeeds or the client stops), made and logged in on first use; once open,
// every call returns it whatever addr and token. A login channel of a client
// that was stopped since counts as closed. Null when not running, when addr
// is the hub server's own address, or when the login fails.
HUBCLIENT_EXPORT pbrpc::RpcChannel* LoginChannel(const std::string& addr, const std::string& token);
// Logs the login channel out with token: kHubOk closes it; the server's
// result otherwise (the channel stays open); kHubFailed when none is open or
// the call fails.
HUBCLIENT_EXPORT int LogoutChannel(const std::string& token);

// ---------------------------------------------------------------------------
// Relayed messages

// Sends msg as a TypedMessageFrame through the hub server to the clients of
// a block (DispatchMapMessage) or to one user (SendUserMessage). Returns at
// once: kHubOk sent, kHubFailed not running (or started without a hub
// server); the outcome of the relay is not reported.
HUBCLIENT_EXPORT int DispatchMapMessage(const std::string& blockId,
                                        const google::protobuf::Message& msg);
HUBCLIENT_EXPORT int SendUserMessage(const std::string& userId,
                                     const google::protobuf::Message& msg);

// Handler of relayed messages of one type. Runs on one of the four relay
// threads, possibly beside other handlers; the message is the library's and
// is deleted when the handler returns.
typedef void (*MessageHandler)(google::protobuf::Message* msg);

// Registers handler for messages of type, replacing an earlier handler. A
// module declares one static object per type it wants to receive:
//   static hubclient::DispatcherRegHelper reg(my::Msg::descriptor(), &OnMsg);
// Messages of types without a handler are logged and discarded.
class HUBCLIENT_EXPORT DispatcherRegHelper {
 public:
  DispatcherRegHelper(const google::protobuf::Descriptor* type, MessageHandler handler);
  DispatcherRegHelper& operator=(const DispatcherRegHelper&) { return *this; }
};

}  // namespace hubclient
