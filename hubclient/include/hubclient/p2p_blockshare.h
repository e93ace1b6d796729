// Block sharing between hub clients: host programs hand each other blocks of
// data (whose meaning only the hosts know) directly, without the hub server.
//
// Every sharing client runs a seeder, a small RPC server on the first free
// TCP port from 10009 (at a random offset of 0..100, probed on 127.0.0.1),
// that serves P2PBlockShareService by asking its host for the block
// (PrepareBlock). Share notices (p2pblock::P2PBlockList, naming blocks and
// their seeders) reach a client through the hub server's relay; the library
// builds none itself: a host sends one with DispatchMapMessage or
// SendUserMessage. When a notice reaches a sharing client, the library asks
// its host which blocks it wants (NotifyShareOffer), downloads each from its
// seeders in priority order and hands the data over (NotifyBlockData).
//
// Threads: notices and NotifyShareOffer, NotifyBlockData and NotifyBlockError
// run on a task group of two threads (two notices may be handled at once);
// PrepareBlock runs on the seeder server's threads, beside the notice tasks
// and other downloads. A host's callback must be safe for that.
#pragma once

#include <boost/function.hpp>
#include <boost/scoped_array.hpp>
#include <boost/shared_ptr.hpp>
#include <list>
#include <string>
#include <vector>

#include "hubclient_export.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace hubclient {

// One seeder of a block.
struct p2p_seeder {
  std::string seederAddress;  // ip:port, as that client's GetMySeederAddress gives it
  std::string blockUrl;       // the key under which that seeder serves the block
  int priority = 0;           // higher values are tried first
};

// A block of a share notice.
struct p2p_block {
  // The host's description of the block (the notice's blockInfo frame as a
  // message); empty when the block has none or it does not parse. Only
  // message types linked into the process can be parsed.
  boost::shared_ptr<google::protobuf::Message> blockInfo;
  std::list<p2p_seeder> seederList;
};

// What DownloadP2PBlock returns (as int), and what a seeder answers.
enum BlockResult {
  kBlockDelivered = 0,     // the block is in data and size
  kNoSeederDelivered = 1,  // every seeder failed or refused, or none was given
  kShareNotRunning = 99,   // sharing is not running, or ended meanwhile; a
                           // seeder also answers it when it has no block to give
};

// Implemented by the host and handed to StartP2PShare. Message pointers are
// empty where the notice carries no description or it does not parse.
class HUBCLIENT_EXPORT P2PBlockShareCallback {
 public:
  virtual ~P2PBlockShareCallback() {}

  // A share notice arrived: offered holds a copy of every block of the
  // notice, in notice order (also when there is none). The host appends the
  // blocks it wants to wanted (empty on entry); true makes the library
  // download them, one after the other, on this thread.
  virtual bool NotifyShareOffer(boost::shared_ptr<google::protobuf::Message> shareInfo,
                                std::list<p2p_block> offered, std::list<p2p_block>& wanted) = 0;

  // A wanted block arrived. data (size bytes) is the library's and valid
  // only during the call. The result is not used.
  virtual bool NotifyBlockData(boost::shared_ptr<google::protobuf::Message> shareInfo,
                               boost::shared_ptr<google::protobuf::Message> blockInfo, char* data,
                               unsigned int size) = 0;

  // A wanted block could not be had; error is DownloadP2PBlock's code
  // (kNoSeederDelivered, or kShareNotRunning when sharing ended meanwhile).
  // The result is not used.
  virtual bool NotifyBlockError(boost::shared_ptr<google::protobuf::Message> shareInfo,
                                boost::shared_ptr<google::protobuf::Message> blockInfo,
                                int error) = 0;

  // Supplies the block this client serves under blockUrl, for a peer that
  // asks the seeder. Return 0 with *data and *size set (size not 0) to serve
  // it; any other value is sent to the peer as the refusal code. With
  // *freeIt true the library frees *data with delete[] once the answer is
  // built; otherwise the host keeps it. After a refusal the library frees
  // nothing. Runs on a seeder server thread.
  virtual int PrepareBlock(const std::string& blockUrl, char** data, unsigned int* size,
                           bool* freeIt) = 0;
};

// Starts sharing: probes a free seeder port, picks the seeder address (the
// local IPv4 address, not loopback, that the hub reported as this client's
// own address, else the last such address the resolver gave), starts the
// seeder server and the download client. callback may be empty: the seeder
// then refuses every block (kShareNotRunning) and notices are dropped. True when sharing
// runs afterwards; true at once when it already ran (callback is then not
// taken). False, with the reason in the log, when no port is free, no usable
// address exists or the server does not start. The library keeps a
// reference to callback until the next StartP2PShare replaces it. Blocks the
// caller for the probe and the name resolution. Needs no StartHubClient;
// notices arrive only through a fully started hub client.
HUBCLIENT_EXPORT bool StartP2PShare(const boost::shared_ptr<P2PBlockShareCallback>& callback);

// Stops sharing when it runs: downloads in flight fail at once
// (kShareNotRunning, also for the wanted blocks of a notice being handled),
// notices not yet handled are dropped, and it waits for the host's callbacks that run
// (NotifyShareOffer, NotifyBlockData, NotifyBlockError, PrepareBlock) to
// return; afterwards none is called again until the next start. May be
// called from inside a callback; it then does not wait for the callbacks
// that run on the same kind of thread (the notice tasks, or the seeder's
// PrepareBlock calls).
HUBCLIENT_EXPORT void EndP2PShare();

// Downloads one block from seeders, highest priority first (equal
// priorities in list order), each attempt with a time-out of 300 s; a
// seeder that fails, refuses or answers a faulty block is passed over.
// Returns a BlockResult: kBlockDelivered with the block in data (a new
// array; its previous one is freed) and size. Blocks the calling thread;
// seeders is not changed.
HUBCLIENT_EXPORT int DownloadP2PBlock(const std::list<p2p_seeder>& seeders,
                                      boost::scoped_array<char>& data, unsigned int& size);

// This client's seeder address "ip:port"; empty while sharing does not run.
HUBCLIENT_EXPORT std::string GetMySeederAddress();

// ---------------------------------------------------------------------------
// Where the seeder lives. Both settings take effect at the next
// StartP2PShare and may be called from any thread.

// The local host's name and its addresses (IPv4 or IPv6 texts) in the
// resolver's order, as the seeder address is picked from them.
struct LocalHostAddresses {
  std::string hostName;
  std::vector<std::string> addresses;
};

// Fills out; false, with why, when the name or its addresses cannot be had.
typedef boost::function<bool(LocalHostAddresses& out, std::string& why)> LocalHostResolver;

// Replaces how the library learns the local host's addresses; an empty
// function restores the default: the system's host name resolved for TCP,
// limited to the address families configured on the machine.
HUBCLIENT_EXPORT void SetLocalHostResolver(const LocalHostResolver& resolver);

// The interface the seeder server listens on: "0.0.0.0" (every interface,
// so that peers on other machines reach it) by default; an empty text
// restores it. A host that shares only on one machine may give "127.0.0.1".
HUBCLIENT_EXPORT void SetSeederListenHost(const std::string& host);

}  // namespace hubclient
