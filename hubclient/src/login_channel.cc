// The login channel: one process-wide logged-in channel to a server that
// speaks the hub server's service, kept alive by the session heartbeat in
// its login-channel form.
#include <mutex>

#include "internal.h"

namespace hubclient {
namespace internal {

namespace {

// One process-wide login channel. A successful LoginChannel sets address, token, link, generation
// and logged together; LogoutChannel and DropIfStale clear them together. Every field is read and
// written only under mu.
struct LoginChannelState {
  std::mutex mu;
  bool logged = false;
  std::string address;
  std::string token;
  std::shared_ptr<ServerLink> link;  // the channel and its stub
  // The repeating heartbeat on this channel; its manager is weak, so Erase after a stop does
  // nothing.
  TimerRef heartbeat;
  // Compared by DropIfStale with the generation of the running session.
  uint64_t generation = 0;  // the start whose RPC client carries the channel
};

// Made on first use and never freed.
LoginChannelState& State() {
  static LoginChannelState* const state = new LoginChannelState;
  return *state;
}

// Read by the re-login callback without the channel's mutex, which a
// LoginChannel call may hold across its call.
std::mutex g_address_mu;
std::string g_address;

// Each change of st.address is followed by a call here, so g_address matches it by the time the
// channel's mutex is released.
void SetAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(g_address_mu);
  g_address = address;
}

// A stop closes every connection of its RPC client, so a login channel made
// by an earlier start can never carry a call again: it counts as closed.
// Called with the channel's mutex held.
void DropIfStale(LoginChannelState& st, const Session& current) {
  // A channel that never logged in has nothing to drop, and one made by the running start stays.
  // Example: a channel made under generation 3, then a stop and a new start (generation 4), is
  // dropped by the next call.
  if (!st.logged || st.generation == current.generation) return;
  LogInfo("LoginChannel : " + st.address + ", made by a stopped client, closed");
  // The heartbeat is not erased here: it belonged to the stopped session's timer service, which
  // TearDown already cleared.
  st.link.reset();
  st.address.clear();
  SetAddress(std::string());
  st.token.clear();
  st.logged = false;
}

}  // namespace

// Takes only g_address_mu, so ReLoginCallback can route by address while a channel call holds
// st.mu.
std::string LoginChannelAddress() {
  std::lock_guard<std::mutex> lock(g_address_mu);
  return g_address;
}

// Called by the login-channel heartbeat when the hub answers with a non-ok result, and by
// ReLoginCallback. It re-sends the stored token over the existing link; a refusal keeps the state,
// so the next beat tries again.
int ReLoginChannel() {
  auto s = CurrentSession();
  if (!s) {
    LogError(std::string("ReLoginChannel failed, ") + kNotRunningText);
    return kHubFailed;
  }
  LoginChannelState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  // Dropping first makes a channel of a stopped start answer as never logged in.
  DropIfStale(st, *s);
  if (!st.logged) {
    LogError("ReLoginChannel failed, because user has never logged in");
    return kHubFailed;
  }
  if (!st.link) {
    LogError("g_hubserverservice_stub_new is NULL");
    return kHubFailed;
  }
  hubserver::LoginChannelReq request;
  request.set_token(st.token);
  hubserver::LoginChannelRsp response;
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kLoginTimeoutMs);
  // The call is synchronous and runs with st.mu held, so other channel calls wait up to
  // kLoginTimeoutMs (15 s).
  st.link->stub.LoginChannel(&cntl, &request, &response, nullptr);
  std::string why;
  if (!CallSucceeded(cntl, response, &why)) {
    LogError("[ReLoginChannel] token {" + dvcommon::maskSecret(st.token) +
             "} failed, reason : " + why);
    return kHubFailed;
  }
  // Only an ok answer marks the stream as logged in; any other result goes back to the caller
  // unchanged.
  if (response.result() == kHubOk) cntl.SetStreamLoginState(1, 0);
  return response.result();
}

}  // namespace internal

using namespace internal;

// The returned pointer is owned by the stored link, not by the caller. An open channel is returned
// as it stands: its address and token are not compared with addr and token.
pbrpc::RpcChannel* LoginChannel(const std::string& addr, const std::string& token) {
  LogDebug("LoginChannel : " + addr + ", token = " + dvcommon::maskSecret(token));
  auto s = CurrentSession();
  if (!s) {
    LogError("LoginChannel failed : " + addr + ", " + kNotRunningText);
    return nullptr;
  }
  // ReLoginCallback checks the hub server's address first, so a login channel on that address
  // could never be re-logged in through it.
  if (s->full && addr == s->server_address) {
    LogError("LoginChannel failed : " + addr + ", addr is equal to g_rpc_addr");
    return nullptr;
  }
  LoginChannelState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  DropIfStale(st, *s);
  if (st.logged) {
    LogDebug("LoginChannel : " + addr + ", already logged in");
    return st.link->channel.get();
  }

  // Null when the session has stopped since CurrentSession was read.
  boost::shared_ptr<pbrpc::RpcChannel> channel = MakeChannel(addr);
  if (!channel) {
    LogError("LoginChannel failed : " + addr + ", " + kNotRunningText);
    return nullptr;
  }
  auto link = std::make_shared<ServerLink>(channel);
  // The address is published before the login call, so a re-login callback during the call is
  // routed here; it waits on st.mu and then fails, because logged is still false.
  st.address = addr;
  SetAddress(addr);

  hubserver::LoginChannelReq request;
  request.set_token(token);
  hubserver::LoginChannelRsp response;
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kLoginTimeoutMs);
  link->stub.LoginChannel(&cntl, &request, &response, nullptr);
  std::string why;
  bool ok = CallSucceeded(cntl, response, &why);
  if (!ok) {
    LogError("[LoginChannel] token {" + dvcommon::maskSecret(token) + "} failed, reason : " + why);
  } else if (response.result() != kHubOk) {
    LogError("[LoginChannel] failed, result = " + std::to_string(response.result()));
  }
  // A failed call and a refusal both clear the address and leave logged false; the new link is
  // released with the local.
  if (!ok || response.result() != kHubOk) {
    st.address.clear();
    SetAddress(std::string());
    return nullptr;
  }

  // Example: heartbeatInterval 120 gives a beat every 120000 ms; an absent value or 5 gives 60 s.
  int seconds = HeartbeatSeconds(response.has_heartbeatinterval(), response.heartbeatinterval());
  uint64_t generation = s->generation;
  st.heartbeat.manager = s->timers;
  st.heartbeat.id = s->timers->add_repeating(
      static_cast<int64_t>(seconds) * 1000,
      pbrpc::NewPermanentExtClosure<void(uint64_t, pbrpc::TimeoutManager::Type)>(
          [link, generation](uint64_t id, pbrpc::TimeoutManager::Type type) {
            // The closure holds its own copies of link and generation, so a beat keeps the channel
            // alive through a logout or a stop; its calls then fail.
            HeartBeat(true, link, generation, id, type);
          }));
  LogDebug("[LoginChannel] start Heartbeat timer, interval = " + std::to_string(seconds) + "s");
  // The state is filled in only after the timer exists, with logged set last.
  cntl.SetStreamLoginState(1, 0);
  st.token = token;
  st.link = link;
  st.generation = s->generation;
  st.logged = true;
  return link->channel.get();
}

// Sends the token argument, not the stored one. Only an ok answer closes the channel; a failed
// call or a refusal leaves it logged in and beating.
int LogoutChannel(const std::string& token) {
  LogDebug("LogoutChannel : " + dvcommon::maskSecret(token));
  auto s = CurrentSession();
  if (!s) {
    LogError(std::string("LogoutChannel failed, ") + kNotRunningText);
    return kHubFailed;
  }
  LoginChannelState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  DropIfStale(st, *s);
  if (!st.logged) {
    LogError("LogoutChannel failed, because user has never logged in");
    return kHubFailed;
  }
  if (!st.link) {
    LogError("g_hubserverservice_stub_new is NULL");
    return kHubFailed;
  }
  hubserver::LogoutChannelReq request;
  request.set_token(token);
  hubserver::LogoutChannelRsp response;
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kLoginTimeoutMs);
  st.link->stub.LogoutChannel(&cntl, &request, &response, nullptr);
  std::string why;
  if (!CallSucceeded(cntl, response, &why)) {
    LogError("LogoutChannel failed: " + why);
    return kHubFailed;
  }
  if (response.result() == kHubOk) {
    cntl.SetStreamLoginState(0, 0);
    // Erasing the timer stops further login-channel beats before the link is released.
    if (st.heartbeat.id != 0) st.heartbeat.Erase();
    st.link.reset();
    st.address.clear();
    SetAddress(std::string());
    st.token.clear();
    st.logged = false;
  }
  return response.result();
}

}  // namespace hubclient
