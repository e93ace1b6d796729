// Start and stop of the hub client and the process-wide state they manage.
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "channel_manager.h"
#include "dvcommon/StartStop.h"
#include "internal.h"

namespace hubclient {
namespace internal {

const char kNotRunningText[] = "hubclient not running, should call StartHubClient first";
const char kNoHubServerText[] =
    "hubclient started without a hub server (StartHubClient4Dll), should call StartHubClient "
    "first";

std::atomic<int> g_connected{0};

namespace {

// Logs the RPC library's connection closes. One per process, never freed:
// every RPC client of the library holds a plain pointer to it.
class EventHandlerImpl : public pbrpc::RpcClient::EventHandler,
                         public boost::enable_shared_from_this<EventHandlerImpl> {
 public:
  void NotifyStreamClosed(const std::string& address) override {
    LogInfo("NotifyStreamClosed : " + address);
  }
};

EventHandlerImpl* TheEventHandler() {
  static const boost::shared_ptr<EventHandlerImpl>* const handler =
      new boost::shared_ptr<EventHandlerImpl>(boost::make_shared<EventHandlerImpl>());
  return handler->get();
}

// The start/stop lock, held for the whole of each start and stop, and the
// published session. The session's lock is held only to read or swap the
// pointer (and while a channel is made on the session's client), never
// across a call, and no other lock of the library is taken under it.
dvcommon::StartStopState<std::shared_ptr<Session>>& State() {
  static auto* const state = new dvcommon::StartStopState<std::shared_ptr<Session>>;
  return *state;
}
uint64_t g_generation = 0;  // under the start/stop lock

// Ends what must end with a stop. Callers that still hold the session keep
// its parts alive, but every connection is closed (their calls fail at once)
// and no heartbeat runs again.
void TearDown(const std::shared_ptr<Session>& s) {
  s->client.reset();  // closes the connections, ends the client service
  if (s->timers) s->timers->clear();
  g_connected = 0;
  if (s->channels) s->channels->Shutdown();
}

std::shared_ptr<Session> NewSession(bool full, const std::string& address,
                                    const pbrpc::RpcClientOptions& options) {
  auto s = std::make_shared<Session>();
  s->generation = ++g_generation;
  s->full = full;
  s->server_address = address;
  s->client.reset(new pbrpc::RpcClient(options, TheEventHandler()));
  return s;
}

}  // namespace

void RouteRpcLog() {
  pbrpc::SetLogger(
      [](int priority, const std::string& text) { Logger::Instance(true).log(priority, text); });
}

std::shared_ptr<Session> CurrentSession() { return State().current(); }

boost::shared_ptr<pbrpc::RpcChannel> MakeChannel(const std::string& address) {
  pbrpc::RpcChannelOptions options;
  options.default_timeout_seconds = 10;
  options.reserved = 0;
  return State().withCurrent([&](const std::shared_ptr<Session>& s) {
    if (!s || !s->client) return boost::shared_ptr<pbrpc::RpcChannel>();
    return boost::make_shared<pbrpc::RpcChannel>(s->client.get(), address, options);
  });
}

void TimerRef::Erase() const {
  if (auto m = manager.lock()) m->erase(id);
}

int HeartbeatSeconds(bool present, int32_t seconds) {
  return present && seconds >= 10 && seconds <= 300 ? seconds : 60;
}

bool CallSucceeded(const pbrpc::RpcController& cntl, const google::protobuf::Message& response,
                   std::string* why) {
  if (cntl.Failed()) {
    *why = cntl.ErrorText();
    return false;
  }
  if (!response.IsInitialized()) {
    *why = "answer lacks required fields: " + response.InitializationErrorString();
    return false;
  }
  return true;
}

}  // namespace internal

using namespace internal;

bool StartHubClient(const std::string& addr,
                    const boost::shared_ptr<ConnectionEventHandler>& handler) {
  LogInfo("[StartHubClient] address : " + addr);
  auto lock = State().startStopLock();
  if (auto running = CurrentSession()) {
    if (running->full) {
      LogInfo("HubClient Is already running");
      return true;
    }
    LogError("[StartHubClient4Dll] already invoked");
    return false;
  }
  RouteRpcLog();

  pbrpc::RpcClientOptions options;
  options.io_threads = 4;
  options.callback_threads = 4;
  options.max_pending_buffer_mb = 500;
  auto s = NewSession(true, addr, options);
  s->client->SetReloginCallback(&ReLoginCallback);
  pbrpc::RpcChannelOptions channel_options;
  channel_options.default_timeout_seconds = 10;
  s->server = std::make_shared<ServerLink>(
      boost::make_shared<pbrpc::RpcChannel>(s->client.get(), addr, channel_options));

  // Start-up probe: an answer of any kind is enough.
  bool answered = false;
  for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
    pbrpc::RpcController cntl;
    cntl.SetTimeout(kHeartbeatTimeoutMs);
    hubserver::HeartBeatRequest request;
    hubserver::HeartBeatResponse response;
    s->server->stub.HeartBeat(&cntl, &request, &response, nullptr);
    if (cntl.Failed()) {
      LogError("StartService HeartBeat Request Failed : " + cntl.ErrorText());
    } else {
      answered = true;
    }
  }
  if (!answered) {
    LogError("StartService Failed");
    s->server.reset();
    s->client.reset();
    LogInfo("[StartHubClient] address : " + addr + " failed");
    return false;
  }

  s->group = std::make_shared<pbrpc::ThreadGroup>(4, "hub-relay");
  if (!s->client->RegisterService(NewHubClientService(s->group), true)) {
    LogError("export service [HubClientServiceImpl] failed");
    s->server.reset();
    s->client.reset();
    LogInfo("[StartHubClient] address : " + addr + " failed");
    return false;
  }

  s->channels = std::make_shared<ChannelManager>();
  g_connected = 1;
  s->timers = std::make_shared<pbrpc::TimeoutManager>();
  s->handler = handler;
  State().publish(s);
  LogInfo("[StartHubClient] address : " + addr + " successful");
  return true;
}

bool StartHubClient4Dll() {
  LogInfo("[StartHubClient4Dll]");
  auto lock = State().startStopLock();
  if (CurrentSession()) {
    LogInfo("[StartHubClient4Dll] or [StartHubClient] already invoked");
    return true;
  }
  RouteRpcLog();
  pbrpc::RpcClientOptions options;
  options.io_threads = 8;
  options.callback_threads = 4;
  options.max_pending_buffer_mb = 500;
  auto s = NewSession(false, std::string(), options);
  s->channels = std::make_shared<ChannelManager>();
  g_connected = 1;
  s->timers = std::make_shared<pbrpc::TimeoutManager>();
  State().publish(s);
  LogInfo("[StartHubClient4Dll] successful");
  return true;
}

void EndHubClient() {
  LogInfo("[EndHubClient]");
  auto lock = State().startStopLock();
  if (auto s = State().unpublish()) TearDown(s);
}

void EndHubClient4Dll() {
  LogInfo("[EndHubClient4Dll]");
  auto lock = State().startStopLock();
  auto running = CurrentSession();
  if (!running || running->full) return;
  if (auto s = State().unpublish()) TearDown(s);
}

}  // namespace hubclient
