// One blocking call of a service of the data manager (the catalogue, the
// planning service, the data-manager service), made as every member makes it:
// a stub on the facade's channel built for the call, the facade's time-out,
// no completion closure; a failed call writes "<rpc> Error : <error text>".
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>

#include "core/CallLog.h"
#include "pbrpc/blocking_call.h"
#include "pbrpc/rpc_channel.h"

namespace dvdm {

// An rpc of a generated stub, with its name as the service declares it.
template <class Stub, class Req, class Rsp>
struct Rpc {
  using StubType = Stub;
  using Request = Req;
  using Response = Rsp;
  void (Stub::*method)(google::protobuf::RpcController*, const Req*, Rsp*,
                       google::protobuf::Closure*);
  const char* name;
};

template <class Stub, class Req, class Rsp>
Rpc<Stub, Req, Rsp> makeRpc(void (Stub::*method)(google::protobuf::RpcController*, const Req*, Rsp*,
                                                 google::protobuf::Closure*),
                            const char* name) {
  return Rpc<Stub, Req, Rsp>{method, name};
}

// What one member call goes through: the channel (borrowed; null before
// initDataMgr), the time-out in ms (64 bits: a multiple of the facade's
// 32-bit time-out must not wrap) and where its lines come from.
struct CallContext {
  pbrpc::RpcChannel* channel;
  uint64_t timeout;
  LogSite site;
};

// Text of the line that a call without a channel writes as its error.
constexpr char kNoChannelText[] = "pbrpc::RpcChannel is NULL";

// Sends one call and waits for it. False (after its error line) when it
// failed in transport or timed out, or when there is no channel yet.
template <class Stub, class Req, class Rsp>
bool send(const CallContext& ctx, const Rpc<Stub, Req, Rsp>& rpc, const Req& req, Rsp& rsp) {
  if (!ctx.channel) {
    DV_LOG_FOR(ctx.site, "%s Error : %s", rpc.name, kNoChannelText);
    return false;
  }
  Stub stub(ctx.channel);
  rsp.Clear();
  const pbrpc::CallStatus status =
      pbrpc::BlockingCall(&stub, rpc.method, req, &rsp, static_cast<int64_t>(ctx.timeout));
  if (!status.ok()) {
    DV_LOG_FOR(ctx.site, "%s Error : %s", rpc.name, status.error_text().c_str());
    return false;
  }
  return true;
}

}  // namespace dvdm

// The rpc `name` of the catalogue, the planning or the data-manager service.
#define DV_CATALOGUE_RPC(name) ::dvdm::makeRpc(&::datamsgserver::DataMsgServices_Stub::name, #name)
#define DV_PLANNING_RPC(name) ::dvdm::makeRpc(&::KmOrdo::KmOrdoServer_Stub::name, #name)
#define DV_DATAMGR_RPC(name) ::dvdm::makeRpc(&::datamgrserver::DataMgrServices_Stub::name, #name)
