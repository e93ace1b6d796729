/*
 * Keeps one logged-in RPC channel per server address, shared by all callers, and the public
 * functions that reach it through the current session. CreateChannel looks the address up under a
 * shared lock. On a miss it makes and logs in a channel with the token outside the lock, then
 * takes the exclusive lock to check for a stop or a rival entry before storing the channel with a
 * repeating heartbeat timer. Each heartbeat logs the channel in again when the server no longer
 * accepts it. DelChannel ends one timer; Shutdown ends all of them and refuses new entries.
 */
#include "channel_manager.h"

#include <mutex>

namespace hubclient {
namespace internal {

// One timer manager per ChannelManager; every entry's heartbeat is a repeating timer on it,
// identified by the entry's timer_id.
ChannelManager::ChannelManager() : timers_(std::make_shared<pbrpc::TimeoutManager>()) {}

ChannelManager::~ChannelManager() = default;

boost::shared_ptr<pbrpc::RpcChannel> ChannelManager::CreateChannel(const std::string& addr,
                                                                   const std::string& token,
                                                                   int& err) {
  LogDebug("CreateChannel addr = " + addr + ", token = " + dvcommon::maskSecret(token));
  {
    // A hit returns the stored channel without a login; the entry keeps the token it was first
    // made with.
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = table_.find(addr);
    if (it != table_.end()) {
      err = kChannelOk;
      return it->second.channel;
    }
  }

  boost::shared_ptr<pbrpc::RpcChannel> channel = MakeChannel(addr);
  if (!channel) {
    LogError("CreateChannel failed : " + addr + ", " + kNotRunningText);
    err = kChannelNotRunning;
    return channel;
  }
  hubserver::HubServerService_Stub stub(channel.get());
  hubserver::LoginChannelReq request;
  request.set_token(token);
  hubserver::LoginChannelRsp response;
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kChannelLoginTimeoutMs);
  stub.LoginChannel(&cntl, &request, &response, nullptr);
  std::string why;
  // A call that fails is reported as kChannelLoginFailed; a call that succeeds but whose result is
  // not kHubOk is reported as kChannelTokenRefused.
  if (!CallSucceeded(cntl, response, &why)) {
    LogError("[CreateChannel] token {" + dvcommon::maskSecret(token) + "} failed, reason : " + why);
    err = kChannelLoginFailed;
    return boost::shared_ptr<pbrpc::RpcChannel>();
  }
  if (response.result() != kHubOk) {
    LogError("[CreateChannel] token {" + dvcommon::maskSecret(token) +
             "} failed, response : " + std::to_string(response.result()));
    err = kChannelTokenRefused;
    return boost::shared_ptr<pbrpc::RpcChannel>();
  }
  // In seconds; the cast to int64_t at the timer keeps the millisecond value from overflowing int,
  // so 30 becomes 30000 ms.
  int seconds = HeartbeatSeconds(response.has_heartbeatinterval(), response.heartbeatinterval());

  std::unique_lock<std::shared_mutex> lock(mu_);
  // Checked again under the exclusive lock because Shutdown may have run during the login;
  // otherwise a timer would be added after clear().
  if (stopped_) {
    LogError("CreateChannel failed : " + addr + ", " + kNotRunningText);
    err = kChannelNotRunning;
    return boost::shared_ptr<pbrpc::RpcChannel>();
  }
  auto it = table_.find(addr);
  if (it != table_.end()) {
    // Another caller logged the same address in meanwhile: its entry wins.
    err = kChannelOk;
    return it->second.channel;
  }
  // The closure holds the manager, the channel and the token, so they stay alive while the timer
  // keeps it, until erase or clear drops it.
  std::shared_ptr<ChannelManager> self = shared_from_this();
  Entry entry;
  entry.channel = channel;
  entry.token = token;
  entry.timer_id = timers_->add_repeating(
      static_cast<int64_t>(seconds) * 1000,
      pbrpc::NewPermanentExtClosure<void(uint64_t, pbrpc::TimeoutManager::Type)>(
          [self, channel, token](uint64_t id, pbrpc::TimeoutManager::Type type) {
            self->HeartBeat(channel, token, id, type);
          }));
  table_.emplace(addr, entry);
  cntl.SetStreamLoginState(1, 0);
  err = kChannelOk;
  return channel;
}

void ChannelManager::DelChannel(const std::string& addr) {
  LogDebug("DelChannel addr = " + addr);
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = table_.find(addr);
  if (it == table_.end()) return;
  // The timer is removed before the entry, so no later heartbeat runs for this address; callers
  // that hold the channel keep it.
  timers_->erase(it->second.timer_id);
  table_.erase(it);
}

void ChannelManager::Shutdown() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  stopped_ = true;
  timers_->clear();
}

void ChannelManager::HeartBeat(const boost::shared_ptr<pbrpc::RpcChannel>& channel,
                               const std::string& token, uint64_t id,
                               pbrpc::TimeoutManager::Type type) {
  // Only the TIMEOUT tick does work; any other notice from the timer manager is ignored.
  if (type != pbrpc::TimeoutManager::TIMEOUT || !channel) return;
  hubserver::HubServerService_Stub stub(channel.get());
  hubserver::HeartBeatRequest request;
  hubserver::HeartBeatResponse response;
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kHeartbeatTimeoutMs);
  stub.HeartBeat(&cntl, &request, &response, nullptr);
  // A failed heartbeat is only logged; the next tick tries again.
  if (cntl.Failed()) {
    LogError("ChannelManager HeartBeat Request Failed : " + cntl.ErrorText());
    return;
  }
  if (response.result() == kHubOk) return;

  // The server forgot the channel's login: log in again with its token.
  hubserver::LoginChannelReq login;
  login.set_token(token);
  hubserver::LoginChannelRsp answer;
  pbrpc::RpcController login_cntl;
  login_cntl.SetTimeout(kChannelLoginTimeoutMs);
  stub.LoginChannel(&login_cntl, &login, &answer, nullptr);
  std::string why;
  if (!CallSucceeded(login_cntl, answer, &why)) {
    LogError("ChannelManager LoginChannel Failed : " + why);
    return;
  }
  // The login state is set only when the login was accepted.
  if (answer.result() == kHubOk) login_cntl.SetStreamLoginState(1, 0);
}

}  // namespace internal

using namespace internal;

boost::shared_ptr<pbrpc::RpcChannel> NewChannel(const std::string& addr, const std::string& token,
                                                int& err) {
  LogDebug("NewChannel : " + addr + ", token = " + dvcommon::maskSecret(token));
  auto s = CurrentSession();
  if (!s) {
    LogError("NewChannel failed : " + addr + ", " + kNotRunningText);
    err = kChannelNotRunning;
    return boost::shared_ptr<pbrpc::RpcChannel>();
  }
  // In a full session, the hub server's own address may not be opened as a token channel.
  if (s->full && addr == s->server_address) {
    LogError("NewChannel failed : " + addr + ", addr is equal to g_rpc_addr");
    err = kChannelIsHubServer;
    return boost::shared_ptr<pbrpc::RpcChannel>();
  }
  return s->channels->CreateChannel(addr, token, err);
}

void ReleaseChannel(const std::string& addr) {
  LogDebug("ReleaseChannel : " + addr);
  auto s = CurrentSession();
  if (!s) {
    LogError("ReleaseChannel failed : " + addr + ", " + kNotRunningText);
    return;
  }
  s->channels->DelChannel(addr);
}

// The returned pointer has no ownership; the channel lives as long as the session's server link
// holds it.
pbrpc::RpcChannel* GetCurrentChannel() { return GetCurrentChannelExt().get(); }

boost::shared_ptr<pbrpc::RpcChannel> GetCurrentChannelExt() {
  auto s = CurrentSession();
  if (!s) {
    LogError("GetCurrentChannel failed");
    LogError(kNotRunningText);
    return boost::shared_ptr<pbrpc::RpcChannel>();
  }
  // No server link gives an empty channel without a log line.
  if (!s->server) return boost::shared_ptr<pbrpc::RpcChannel>();
  return s->server->channel;
}

}  // namespace hubclient
