// Logins of users, applications and the appliance on the hub server, their
// heartbeat and the re-login of a session that the hub forgot.
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <vector>

#include "internal.h"

namespace hubclient {
namespace internal {

namespace {

// One login at a time, of a user or of an application; LoginBox logs in as an application.
enum LoginKind { kNone = 0, kUser = 1, kApp = 2 };

// The login state, guarded by its mutex, which the login, logout and
// re-login functions hold across their call to the hub (up to 15 s).
struct LoginState {
  std::mutex mu;
  bool logged_in = false;
  // Decides which fields ReLogin sends with the stored token.
  int kind = kNone;
  // Set only for a user login.
  std::string user;
  std::string token;
  // App id, project id and room id are set only for an application login; project and room are
  // empty when that login had none.
  std::string app_id;
  std::string project_id;
  std::string room_id;
  TimerRef heartbeat;  // kept (not reset) after the timer ended
};

// Made on first use and never freed.
LoginState& State() {
  static LoginState* const state = new LoginState;
  return *state;
}

std::mutex g_own_address_mu;
// The client address from the last Login or LoginMap answer that carried one, stored whatever the
// result.
std::string g_own_address;

void SetOwnAddress(const std::string& address) {
  LogInfo("My Address : " + address);
  std::lock_guard<std::mutex> lock(g_own_address_mu);
  g_own_address = address;
}

// Starts the heartbeat of the server session on the session's timer service.
TimerRef StartHeartbeat(const std::shared_ptr<Session>& s, int seconds) {
  // The weak manager ties the id to this session's timer service, so an Erase after a stop cannot
  // end a timer of a later start.
  TimerRef ref;
  ref.manager = s->timers;
  // The closure keeps copies of the link and the generation and never touches the Session; after a
  // stop the link's calls fail and the generation no longer matches.
  std::shared_ptr<ServerLink> link = s->server;
  uint64_t generation = s->generation;
  // Milliseconds in 64 bits: the largest period HeartbeatSeconds allows, 300 s, gives 300000.
  ref.id = s->timers->add_repeating(
      static_cast<int64_t>(seconds) * 1000,
      pbrpc::NewPermanentExtClosure<void(uint64_t, pbrpc::TimeoutManager::Type)>(
          [link, generation](uint64_t id, pbrpc::TimeoutManager::Type type) {
            HeartBeat(false, link, generation, id, type);
          }));
  return ref;
}

// The session when it can reach the hub server; logs why not otherwise.
std::shared_ptr<Session> HubSession(const std::string& failed_line) {
  // Returns only a session of the full start, the one with a hub link; failed_line, when not
  // empty, is logged before the reason.
  auto s = CurrentSession();
  if (!s) {
    if (!failed_line.empty()) LogError(failed_line);
    LogError(kNotRunningText);
    return nullptr;
  }
  // The channel-only start leaves server null.
  if (!s->server) {
    if (!failed_line.empty()) LogError(failed_line);
    LogError(kNoHubServerText);
    return nullptr;
  }
  return s;
}

// The host's handler when the heartbeat's session is still the running one.
boost::shared_ptr<ConnectionEventHandler> HandlerOf(uint64_t generation, std::string* address) {
  // Returns null for a beat of an earlier start, so the host never hears about a session that is
  // already gone.
  auto s = CurrentSession();
  if (!s || s->generation != generation) return boost::shared_ptr<ConnectionEventHandler>();
  *address = s->server_address;
  return s->handler;
}

bool SessionIsCurrent(uint64_t generation) {
  auto s = CurrentSession();
  return s && s->generation == generation;
}

// The handler is called outside any lock of this file.
void NotifyConnected(uint64_t generation) {
  std::string address;
  if (auto handler = HandlerOf(generation, &address)) {
    LogDebug("NotifyConnected: " + address);
    handler->NotifyConnected(address);
  }
}

// Shared by both LoginMap overloads and LoginBox. projectId and roomId are both null or both set,
// because roomId is read whenever projectId is given.
int LoginMapImpl(const std::string& token, const std::string& appId, const std::string* projectId,
                 const std::string* roomId) {
  auto s = HubSession("LoginMap failed");
  if (!s) return kHubFailed;
  LoginState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  // Another call for the same app id returns ok without calling the hub (the token is not
  // compared); any other login already in place gives the other-login code.
  if (st.logged_in) {
    if (st.kind == kApp && st.app_id == appId) {
      LogDebug("[LoginMap] appId {" + appId + "} already logged in");
      return kHubOk;
    }
    LogError("[LoginMap] appId {" + appId + "} failed, errorcode = 97");
    return kHubOtherLogin;
  }
  if (projectId) {
    LogInfo("LoginMap token [" + dvcommon::maskSecret(token) + "], appId [" + appId +
            "], projectId [" + *projectId + "], roomId [" + *roomId + "]");
  } else {
    LogInfo("LoginMap token [" + dvcommon::maskSecret(token) + "], appId [" + appId + "]");
  }

  hubserver::LoginMapReq request;
  request.set_token(token);
  request.set_appid(appId);
  if (projectId) {
    request.set_projectid(*projectId);
    request.set_roomid(*roomId);
  }
  hubserver::LoginMapRsp response;
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kLoginTimeoutMs);
  // Synchronous call with st.mu held, for up to kLoginTimeoutMs.
  s->server->stub.LoginMap(&cntl, &request, &response, nullptr);
  std::string why;
  if (!CallSucceeded(cntl, response, &why)) {
    LogError("LoginMap request failed: " + why);
    return kHubFailed;
  }
  // Only an ok answer is stored; g_connected is set before the heartbeat starts, so its first beat
  // does not report a reconnection.
  if (response.result() == kHubOk) {
    st.logged_in = true;
    st.kind = kApp;
    st.token = token;
    st.app_id = appId;
    st.project_id = projectId ? *projectId : std::string();
    st.room_id = roomId ? *roomId : std::string();
    g_connected = 1;
    int seconds = HeartbeatSeconds(response.has_heartbeatinterval(), response.heartbeatinterval());
    st.heartbeat = StartHeartbeat(s, seconds);
    LogInfo("Start Heartbeat timer");
    cntl.SetStreamLoginState(1, 0);
  }
  if (response.has_clientaddress()) SetOwnAddress(response.clientaddress());
  return response.result();
}

// Reads the whole token file and logs in as an application. token_out is non-null only for
// LoginBox(std::string&), which also gets the log prefix.
int LoginBoxImpl(std::string* token_out) {
  const std::string prefix = token_out ? "LoginBox: " : "";
  std::ifstream file(HubTokenFilePath(), std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    LogError(prefix + "ifstream open file failed");
    return kHubFailed;
  }
  // The length comes from seeking to the end; tellg gives -1 when that fails.
  file.seekg(0, std::ios::end);
  std::streamoff length = file.tellg();
  file.seekg(0, std::ios::beg);
  if (length < 0) {
    LogError(prefix + "ifstream open file failed");
    return kHubFailed;
  }
  std::string token;
  // A very large file can make resize throw instead of returning.
  try {
    token.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    LogError(prefix + "out of memory");
    return kHubFailed;
  }
  file.read(&token[0], length);
  // gcount trims the token to the bytes actually read when the file got shorter.
  token.resize(static_cast<size_t>(file.gcount()));
  file.close();
  // The token is handed out before the login, so the caller gets it even when the login fails.
  if (token_out) *token_out = token;
  // The fixed app id "HALVO", without project or room.
  return LoginMapImpl(token, "HALVO", nullptr, nullptr);
}

}  // namespace

std::string OwnAddress() {
  std::lock_guard<std::mutex> lock(g_own_address_mu);
  return g_own_address;
}

// Timer callback of both heartbeat forms. Any type other than TIMEOUT means the timer was erased
// or its service cleared, so nothing is sent.
void HeartBeat(bool login_channel, const std::shared_ptr<ServerLink>& link, uint64_t generation,
               uint64_t id, pbrpc::TimeoutManager::Type type) {
  if (type != pbrpc::TimeoutManager::TIMEOUT) {
    LogDebug("[HeartBeat] timer_id = " + std::to_string(id) + " erased");
    return;
  }
  if (!link) {
    LogError("[HeartBeat] stub == NULL");
    return;
  }
  LogDebug("[HeartBeat] timer_id = " + std::to_string(id));

  hubserver::HeartBeatResponse response;
  bool answered = false;
  // Up to two attempts of up to 30 s each; response is cleared so a failed first try leaves
  // nothing behind.
  for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
    pbrpc::RpcController cntl;
    cntl.SetTimeout(kHeartbeatTimeoutMs);
    hubserver::HeartBeatRequest request;
    response.Clear();
    link->stub.HeartBeat(&cntl, &request, &response, nullptr);
    if (cntl.Failed()) {
      LogError("HeartBeat Request Failed : " + cntl.ErrorText());
    } else {
      answered = true;
    }
  }

  // With no answer, only the server-session form changes anything, and only once: the first
  // failing beat sets g_connected to 0, so later ones skip the notification. The login-channel
  // form only logs.
  if (!answered) {
    // The connected flag and the host belong to the running session only: a
    // beat of a stopped client changes neither.
    if (!login_channel && g_connected == 1 && SessionIsCurrent(generation)) {
      std::string address;
      if (auto handler = HandlerOf(generation, &address)) {
        LogDebug("NotifyDisconnected: " + address);
        handler->NotifyDisconnected(address);
      }
      g_connected = 0;
    }
    return;
  }

  // An answer with a non-ok result means the hub no longer knows the session, so it is re-logged
  // in.
  if (response.result() != kHubOk) {
    if (login_channel) {
      int result = ReLoginChannel();
      LogInfo("ReLoginChannel result : " + std::to_string(result));
      return;
    }
    // After an ok re-login, the host hears NotifyConnected only if a failed beat had reported a
    // disconnect. A refusal is passed on as kReloginRefused; kHubFailed (no answer, or not logged
    // in) waits for the next beat.
    int result = ReLogin();
    if (result == kHubOk) {
      if (g_connected == 0 && SessionIsCurrent(generation)) {
        NotifyConnected(generation);
        g_connected = 1;
      }
    } else if (result != kHubFailed) {
      std::string address;
      if (auto handler = HandlerOf(generation, &address)) {
        LogDebug("NotifyReloginFailed");
        handler->NotifyReloginFailed(kReloginRefused);
      }
    }
    LogInfo("ReLogin result : " + std::to_string(result));
    return;
  }

  // A good answer after a disconnect restores the flag; NotifyConnected is called before the flag
  // is set.
  if (!login_channel && g_connected == 0 && SessionIsCurrent(generation)) {
    NotifyConnected(generation);
    g_connected = 1;
  }
}

// Re-sends the stored token with st.mu held; a user login adds the user name, and an application
// login adds the app id, plus project and room when it had them.
int ReLogin() {
  auto s = HubSession("ReLogin failed");
  if (!s) return kHubFailed;
  LoginState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  if (!st.logged_in) {
    LogError("ReLogin failed because client has not logged in");
    return kHubFailed;
  }
  hubserver::ReLoginReq request;
  request.set_token(st.token);
  if (st.kind == kUser) {
    request.set_username(st.user);
    LogInfo("Auto Login username = [" + st.user + "]");
  } else if (st.kind == kApp) {
    request.set_appid(st.app_id);
    if (!st.project_id.empty()) {
      request.set_projectid(st.project_id);
      request.set_roomid(st.room_id);
    }
    LogInfo("Auto Login appId = [" + st.app_id + "]");
  }
  hubserver::ReLoginRsp response;
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kLoginTimeoutMs);
  s->server->stub.ReLogin(&cntl, &request, &response, nullptr);
  std::string why;
  if (!CallSucceeded(cntl, response, &why)) {
    LogError("ReLogin request failed: " + why);
    return kHubFailed;
  }
  // On ok the stored login is kept as it is.
  if (response.result() == kHubOk) {
    cntl.SetStreamLoginState(1, 0);
    return kHubOk;
  }
  // The hub refuses the token: the login is gone until the next one.
  st.user.clear();
  // A refusal clears every field, so Login or LoginMap can start again.
  st.app_id.clear();
  st.project_id.clear();
  st.room_id.clear();
  st.logged_in = false;
  st.kind = kNone;
  st.token.clear();
  cntl.SetStreamLoginState(0, 0);
  // Erasing the timer ends the beats of this login; the id stays stored.
  if (st.heartbeat.id != 0) {
    st.heartbeat.Erase();
    LogDebug("[HeartBeat] erase repeating, timer_id = " + std::to_string(st.heartbeat.id));
  } else {
    LogDebug("[HeartBeat] erase repeating, timer_id = 0");
  }
  return response.result();
}

// Given the address of the connection the RPC client reports. The hub server's address is checked
// first, then the login channel's; an empty address never matches, even when no login channel is
// open.
int ReLoginCallback(const std::string& address) {
  LogDebug("ReLoginCallback address : " + address);
  auto s = CurrentSession();
  if (s && s->full && address == s->server_address) return ReLogin();
  if (!address.empty() && address == LoginChannelAddress()) return ReLoginChannel();
  LogError("ReLoginCallback illegal address : " + address);
  return kHubFailed;
}

}  // namespace internal

using namespace internal;

// token is written only when the answer carries one.
int Login(const std::string& user, const std::string& password, std::string& token) {
  LogInfo("[Login] user {" + user + "}");
  auto s = CurrentSession();
  if (!s) {
    LogError("[Login] user {" + user + "} failed, reason : " + kNotRunningText +
             ", errorcode = 99");
    return kHubFailed;
  }
  if (!s->server) {
    LogError("[Login] user {" + user + "} failed, reason : " + kNoHubServerText +
             ", errorcode = 99");
    return kHubFailed;
  }
  LoginState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  // The same user again returns ok without calling the hub; the password is not checked.
  if (st.logged_in) {
    if (st.kind == kUser && st.user == user) {
      LogDebug("[Login] user {" + user + "} already logged in");
      return kHubOk;
    }
    LogError("[Login] user {" + user + "} failed, errorcode = 97");
    return kHubOtherLogin;
  }

  hubserver::LoginReq request;
  request.set_username(user);
  request.set_password(password);
  hubserver::LoginRsp response;
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kLoginTimeoutMs);
  s->server->stub.Login(&cntl, &request, &response, nullptr);
  std::string why;
  if (!CallSucceeded(cntl, response, &why)) {
    LogError("[Login] user {" + user + "} failed [timeout], reason : " + why);
    return kHubFailed;
  }
  // A refused login stores nothing and returns the hub's result to the caller.
  if (response.result() != kHubOk) {
    LogError("[Login] user {" + user + "} failed, result = " + std::to_string(response.result()));
  } else {
    st.logged_in = true;
    st.kind = kUser;
    st.user = user;
    if (response.has_token()) {
      token = response.token();
      st.token = response.token();
      LogInfo("[Login] user {" + user + "} succeeded, get Token {" +
              dvcommon::maskSecret(st.token) + "}");
    } else {
      LogInfo("[Login] user {" + user + "} succeeded, get Token is NULL");
    }
    g_connected = 1;
    int seconds = HeartbeatSeconds(response.has_heartbeatinterval(), response.heartbeatinterval());
    st.heartbeat = StartHeartbeat(s, seconds);
    LogDebug("[Login] add_repeating, timer_id = " + std::to_string(st.heartbeat.id));
    LogInfo("[Login] start Heartbeat timer, interval = " + std::to_string(seconds) + "s");
    cntl.SetStreamLoginState(1, 0);
  }
  // The client address is stored whatever the result.
  if (response.has_clientaddress()) SetOwnAddress(response.clientaddress());
  return response.result();
}

int LoginMap(const std::string& token, const std::string& appId) {
  return LoginMapImpl(token, appId, nullptr, nullptr);
}

int LoginMap(const std::string& token, const std::string& appId, const std::string& projectId,
             const std::string& roomId) {
  return LoginMapImpl(token, appId, &projectId, &roomId);
}

int LoginBox() { return LoginBoxImpl(nullptr); }
int LoginBox(std::string& token) { return LoginBoxImpl(&token); }

// The environment variable is used when it is set and not empty; otherwise the default file.
std::string HubTokenFilePath() {
  const char* path = std::getenv(kHubTokenFileEnv);
  return path && *path ? std::string(path) : std::string(kDefaultHubTokenFile);
}

// Sends the token argument, not the stored one. Once the call is made the login is cleared and ok
// returned, whether the call failed or the hub refused.
int Logout(const std::string& token) {
  auto s = HubSession("Logout failed");
  if (!s) return kHubFailed;
  LoginState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  // Not being logged in counts as logged out, without calling the hub.
  if (!st.logged_in) return kHubOk;
  // Only a user login is ended here; an application login needs LogoutMap.
  if (st.kind != kUser) {
    LogError("[Logout] token {" + dvcommon::maskSecret(token) + "} failed, errorcode = 97");
    return kHubOtherLogin;
  }
  hubserver::LogoutReq request;
  request.set_token(token);
  hubserver::LogoutRsp response;
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kLoginTimeoutMs);
  s->server->stub.Logout(&cntl, &request, &response, nullptr);
  std::string why;
  if (!CallSucceeded(cntl, response, &why)) {
    LogError("Logout request failed: " + why);
  } else {
    LogDebug("Logout result : " + std::to_string(response.result()));
  }
  st.logged_in = false;
  st.kind = kNone;
  st.user.clear();
  st.token.clear();
  cntl.SetStreamLoginState(0, 0);
  // Erasing the timer stops the beats, so a later failed beat cannot report this login as
  // disconnected.
  if (st.heartbeat.id != 0) {
    st.heartbeat.Erase();
    LogDebug("[Logout] erase repeating, timer_id = " + std::to_string(st.heartbeat.id));
  } else {
    LogDebug("[Logout] erase repeating, timer_id = 0");
  }
  return kHubOk;
}

// Like Logout, for an application login: the state is cleared and ok returned whatever the call's
// outcome.
int LogoutMap(const std::string& token, const std::string& appId) {
  auto s = HubSession("LogoutMap failed");
  if (!s) return kHubFailed;
  LoginState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  if (!st.logged_in) return kHubOk;
  // Only an application login is ended here; the app id is sent but not compared with the stored
  // one.
  if (st.kind != kApp) {
    LogError("[LogoutMap] token {" + dvcommon::maskSecret(token) + "}, appId {" + appId +
             "} failed, errorcode = 97");
    return kHubOtherLogin;
  }
  LogInfo("LogoutMap token [" + dvcommon::maskSecret(token) + "], appId [" + appId + "]");
  hubserver::LogoutMapReq request;
  request.set_token(token);
  request.set_appid(appId);
  hubserver::LogoutMapRsp response;
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kLoginTimeoutMs);
  s->server->stub.LogoutMap(&cntl, &request, &response, nullptr);
  std::string why;
  if (!CallSucceeded(cntl, response, &why)) {
    LogError("LogoutMap request failed: " + why);
  } else {
    LogDebug("LogoutMap result : " + std::to_string(response.result()));
  }
  st.logged_in = false;
  st.kind = kNone;
  st.token.clear();
  st.app_id.clear();
  st.project_id.clear();
  st.room_id.clear();
  cntl.SetStreamLoginState(0, 0);
  // Erasing the heartbeat ends the beats of the cleared login.
  if (st.heartbeat.id != 0) {
    st.heartbeat.Erase();
    LogDebug("[LogoutMap] erase repeating, timer_id = " + std::to_string(st.heartbeat.id));
  }
  return kHubOk;
}

}  // namespace hubclient
