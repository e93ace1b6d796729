// ChannelManager: the table of token-logged-in channels to other servers,
// one shared channel per address, each kept alive by its own heartbeat.
#pragma once

#include <boost/shared_ptr.hpp>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal.h"

namespace hubclient {
namespace internal {

class ChannelManager : public std::enable_shared_from_this<ChannelManager> {
 public:
  ChannelManager();
  virtual ~ChannelManager();

  // The channel of addr, made and logged in with token on first use (the
  // login runs outside the table's lock). err as NewChannel's.
  boost::shared_ptr<pbrpc::RpcChannel> CreateChannel(const std::string& addr,
                                                     const std::string& token, int& err);
  // Drops addr's entry and ends its heartbeat.
  void DelChannel(const std::string& addr);
  // The client stops: ends every heartbeat and refuses new entries. Holders
  // keep their channels, whose calls now fail.
  void Shutdown();

 private:
  struct Entry {
    boost::shared_ptr<pbrpc::RpcChannel> channel;
    std::string token;
    uint64_t timer_id = 0;
  };

  // Heartbeat of one channel, on the table's timer thread, without the lock.
  void HeartBeat(const boost::shared_ptr<pbrpc::RpcChannel>& channel, const std::string& token,
                 uint64_t id, pbrpc::TimeoutManager::Type type);

  std::map<std::string, Entry> table_;
  std::shared_mutex mu_;
  bool stopped_ = false;  // under mu_
  std::shared_ptr<pbrpc::TimeoutManager> timers_;
};

}  // namespace internal
}  // namespace hubclient
