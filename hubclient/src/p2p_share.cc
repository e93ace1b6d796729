// Block sharing between clients: the seeder server that serves this host's
// blocks, downloads from other clients' seeders, and the share notices that
// arrive through the hub server's relay.
#include <unistd.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <vector>

#include "dvcommon/StartStop.h"
#include "internal.h"
#include "p2p_blockshare_service.pb.h"

namespace hubclient {
namespace internal {

namespace {

namespace gp = google::protobuf;
namespace asio = boost::asio;
using MessagePtr = boost::shared_ptr<gp::Message>;

// Seeder ports: kFirstSeederPort + r + i, r drawn from 0..kPortSpread,
// i from 0..kPortCandidates - 1.
constexpr int kFirstSeederPort = 10009;
constexpr int kPortSpread = 100;
constexpr int kPortCandidates = 100;
constexpr int64_t kBlockDownloadTimeoutMs = 300000;
// What the seeder takes of the network: requests that name a block (its
// key, a short text), and the peers that download from it at once.
constexpr int64_t kSeederLargestRequest = 64 * 1024;
constexpr int32_t kSeederConnections = 64;
constexpr char kDefaultListenHost[] = "0.0.0.0";
constexpr char kNoticeIgnoredText[] =
    "onP2PShareNoticeMsg ignored msg because P2PShare is not started";

// ---------------------------------------------------------------------------
// Settings of the seeder's place.

std::mutex g_settings_mu;
LocalHostResolver g_resolver;  // empty: the system's
std::string g_listen_host = kDefaultListenHost;

bool SystemLocalHost(LocalHostAddresses& out, std::string& why) {
  boost::system::error_code ec;
  out.hostName = asio::ip::host_name(ec);
  if (ec) {
    why = "no host name: " + ec.message();
    return false;
  }
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  auto results = resolver.resolve(out.hostName, std::string(),
                                  asio::ip::tcp::resolver::address_configured, ec);
  if (ec) {
    why = "cannot resolve " + out.hostName + ": " + ec.message();
    return false;
  }
  for (const auto& entry : results) out.addresses.push_back(entry.endpoint().address().to_string());
  return true;
}

// ---------------------------------------------------------------------------
// The seeder's port and address.

// The first port from a random start that nothing listens on at 127.0.0.1,
// or 0. Called under the share lock only.
int GetAvailablePort() {
  static std::mt19937 generator;
  static bool seeded = false;
  if (!seeded) {
    generator.seed(static_cast<uint32_t>(std::time(nullptr)));
    seeded = true;
  }
  const int r = std::uniform_int_distribution<int>(0, kPortSpread)(generator);
  try {
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    for (int i = 0; i < kPortCandidates; ++i) {
      const int candidate = kFirstSeederPort + r + i;
      boost::system::error_code ec;
      if (probe.is_open()) {
        probe.close(ec);
        if (ec) throw boost::system::system_error(ec);
      }
      probe.open(asio::ip::tcp::v4(), ec);
      if (!ec) {
        probe.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(),
                                              static_cast<unsigned short>(candidate)),
                      ec);
      }
      if (ec) {
        LogInfo("port " + std::to_string(candidate) +
                " connect failed : " + std::to_string(ec.value()));
        LogInfo("ok, now we can use port : " + std::to_string(candidate));
        boost::system::error_code ignored;
        probe.close(ignored);
        return candidate;
      }
      LogInfo("port " + std::to_string(candidate) + " used, go on checking...");
    }
    LogError("getAvailablePort failed");
    return 0;
  } catch (const std::exception& e) {
    LogError(std::string("exception : ") + e.what());
    return 0;
  }
}

bool IsAddressChar(char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }

// True when ip occurs in own as a whole address ("10.1.2.3" in
// "10.1.2.3:4567" or "[::ffff:10.1.2.3]:4567", but not in "10.1.2.34:80").
bool OwnAddressNames(const std::string& own, const std::string& ip) {
  for (size_t at = own.find(ip); at != std::string::npos; at = own.find(ip, at + 1)) {
    const size_t end = at + ip.size();
    if ((at == 0 || !IsAddressChar(own[at - 1])) &&
        (end == own.size() || !IsAddressChar(own[end]))) {
      return true;
    }
  }
  return false;
}

// The IPv4 address under which peers reach this client: the first usable
// one that the hub reported as this client's own address, else the last
// usable one (loopback and IPv6 addresses are not usable); empty when none.
std::string DiscoverSeederIp() {
  LocalHostResolver resolver;
  {
    std::lock_guard<std::mutex> lock(g_settings_mu);
    resolver = g_resolver;
  }
  LocalHostAddresses host;
  std::string why;
  bool resolved = false;
  try {
    resolved = resolver ? resolver(host, why) : SystemLocalHost(host, why);
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!host.hostName.empty()) LogInfo("Host name : " + host.hostName);
  if (!resolved) {
    LogError("Failed to resolve the local host : " + why);
    return std::string();
  }
  LogInfo("IP addresses : ");
  const std::string own = OwnAddress();
  std::string chosen;
  for (const std::string& text : host.addresses) {
    LogInfo(text);
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(text, ec);
    if (ec || address.is_v6() || address.is_loopback()) continue;
    chosen = address.to_string();
    if (!own.empty() && OwnAddressNames(own, chosen)) break;
  }
  LogInfo("Get my own IP Address : " + chosen);
  LogInfo("Current Process ID : " + std::to_string(::getpid()));
  char cwd[4096];
  LogInfo(std::string("Current Path : ") + (::getcwd(cwd, sizeof(cwd)) ? cwd : ""));
  return chosen;
}

// ---------------------------------------------------------------------------
// The seeder's service.

class P2PBlockShareServiceImpl : public p2pblock::P2PBlockShareService {
 public:
  explicit P2PBlockShareServiceImpl(boost::shared_ptr<P2PBlockShareCallback> callback)
      : callback_(std::move(callback)) {}

  void DownloadBlock(gp::RpcController* controller, const p2pblock::DownloadBlockReq* request,
                     p2pblock::DownloadBlockRsp* response, gp::Closure* done) override {
    if (!callback_) {
      LogError("p2pCallback empty");
      response->set_result(kShareNotRunning);
      done->Run();
      return;
    }
    char* data = nullptr;
    unsigned int size = 0;
    bool free_it = false;
    int code = 0;
    try {
      code = callback_->PrepareBlock(request->blockurl(), &data, &size, &free_it);
    } catch (const std::exception& e) {
      LogError(std::string("PrepareBlock failed : ") + e.what());
      code = kShareNotRunning;
    } catch (...) {
      LogError("PrepareBlock failed : unknown exception");
      code = kShareNotRunning;
    }
    if (code != kBlockDelivered) {
      LogError("PrepareBlock failed, result = " + std::to_string(code));
      response->set_result(code);
    } else if (data != nullptr && size != 0) {
      response->set_blockbytes(data, size);
      response->set_blocksize(static_cast<int32_t>(size));
      response->set_result(kBlockDelivered);
      done->Run();
      if (free_it) delete[] data;
      return;
    } else {
      LogError("blockData == NULL || 0 == blockSize");
      response->set_result(kShareNotRunning);
    }
    done->Run();
  }

 private:
  boost::shared_ptr<P2PBlockShareCallback> callback_;
};

// ---------------------------------------------------------------------------
// What a start made.

struct Share {
  boost::shared_ptr<P2PBlockShareCallback> callback;
  std::string seeder_address;
  // Notice tasks. Posted to only while the share is published (under the
  // state lock); the stop takes it out and waits for the tasks.
  std::shared_ptr<pbrpc::ThreadGroup> tasks;
  // Made by the start, stopped by the stop; nobody else touches it.
  std::unique_ptr<pbrpc::RpcServer> server;

  // Set by the stop before it tears anything down; tasks still queued then
  // drop their notice, downloads report kShareNotRunning.
  std::atomic<bool> ended{false};

  // A channel to a seeder on the download client; null once the stop
  // released the client (which fails the calls in flight).
  std::unique_ptr<pbrpc::RpcChannel> NewChannel(const std::string& address) {
    std::shared_lock<std::shared_mutex> lock(client_mu);
    if (!client) return nullptr;
    pbrpc::RpcChannelOptions options;
    options.default_timeout_seconds = 10;
    options.reserved = 0;
    return std::unique_ptr<pbrpc::RpcChannel>(
        new pbrpc::RpcChannel(client.get(), address, options));
  }
  std::unique_ptr<pbrpc::RpcClient> TakeClient() {
    std::unique_lock<std::shared_mutex> lock(client_mu);
    return std::move(client);
  }

  std::shared_mutex client_mu;
  std::unique_ptr<pbrpc::RpcClient> client;
};

// The share lock, held for the whole of each start and stop, and the
// running share (empty while stopped), read without the share lock.
dvcommon::StartStopState<std::shared_ptr<Share>>& ShareState() {
  static auto* const state = new dvcommon::StartStopState<std::shared_ptr<Share>>;
  return *state;
}
// The callback of the latest start, kept until the next start replaces it
// (under the share lock).
boost::shared_ptr<P2PBlockShareCallback> g_kept_callback;

std::shared_ptr<Share> CurrentShare() { return ShareState().current(); }

int NotRunning() {
  LogError("DownloadP2PBlock failed");
  LogError("P2PShare not running, should call StartP2PShare first");
  return kShareNotRunning;
}

// DownloadP2PBlock on the download client of share.
int DownloadFrom(Share& share, const std::list<p2p_seeder>& seeders,
                 boost::scoped_array<char>& data, unsigned int& size) {
  std::vector<p2p_seeder> order(seeders.begin(), seeders.end());
  std::stable_sort(order.begin(), order.end(), [](const p2p_seeder& a, const p2p_seeder& b) {
    return a.priority > b.priority;
  });
  for (const p2p_seeder& seeder : order) {
    std::unique_ptr<pbrpc::RpcChannel> channel = share.NewChannel(seeder.seederAddress);
    if (!channel) return NotRunning();
    p2pblock::P2PBlockShareService_Stub stub(channel.get());
    p2pblock::DownloadBlockReq request;
    request.set_blockurl(seeder.blockUrl);
    p2pblock::DownloadBlockRsp response;
    pbrpc::RpcController cntl;
    cntl.SetTimeout(kBlockDownloadTimeoutMs);
    stub.DownloadBlock(&cntl, &request, &response, nullptr);
    channel.reset();

    std::string why;
    if (!CallSucceeded(cntl, response, &why)) {
      // pass
    } else if (response.result() != kBlockDelivered) {
      why = "result = " + std::to_string(response.result());
    } else if (response.blocksize() < 0 ||
               static_cast<size_t>(response.blocksize()) > response.blockbytes().size()) {
      // A faulty peer: never read past what arrived.
      why = "blockSize " + std::to_string(response.blocksize()) + " but " +
            std::to_string(response.blockbytes().size()) + " bytes received";
    } else {
      size = static_cast<unsigned int>(response.blocksize());
      data.reset(new char[size]);
      std::memcpy(data.get(), response.blockbytes().data(), size);
      return kBlockDelivered;
    }
    LogError("DownloadBlock failed, address : " + seeder.seederAddress + ", reason : " + why);
    if (share.ended) return NotRunning();
  }
  return kNoSeederDelivered;
}

// parseInfoMsg: the message of a TypedMessageFrame, or empty.
MessagePtr ParseInfoMsg(const std::string& frame) {
  TypedMessageFrameParts parts;
  switch (SplitTypedMessageFrame(frame, &parts)) {
    case FrameCheck::kOk:
      break;
    case FrameCheck::kTooShort:
      LogError("parseInfoMsg : Wrong msgBodyLen, Abort");
      return MessagePtr();
    case FrameCheck::kLengthMismatch:
      LogError("parseInfoMsg : msgBodyLen != msgLen + 4");
      return MessagePtr();
    case FrameCheck::kNameOverrun:
      LogError("parseInfoMsg : msgTypeLen > msgLen - 4, Abort");
      return MessagePtr();
  }
  const std::string name(parts.type_name);
  MessagePtr msg;
  if (const gp::Descriptor* type =
          gp::DescriptorPool::generated_pool()->FindMessageTypeByName(name)) {
    if (const gp::Message* prototype =
            gp::MessageFactory::generated_factory()->GetPrototype(type)) {
      msg.reset(prototype->New());
    }
  }
  if (!msg) {
    LogError("parseInfoMsg : createMessage return Msg == NULL, Abort, strMsgType = " + name);
    return MessagePtr();
  }
  if (!msg->ParsePartialFromArray(parts.body.data(), static_cast<int>(parts.body.size())) ||
      !msg->IsInitialized()) {
    LogError("parseInfoMsg : ParseFromArray failed, Abort");
    return MessagePtr();
  }
  return msg;
}

// Runs a host callback; an exception it throws is logged and goes no
// further.
template <typename F>
void CallHost(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    LogError(std::string(what) + " failed : " + e.what());
  } catch (...) {
    LogError(std::string(what) + " failed : unknown exception");
  }
}

// A share notice on a task-group thread: offer its blocks to the host and
// hand over the ones it wants.
void NoticeTask(const std::shared_ptr<Share>& share,
                const std::shared_ptr<p2pblock::P2PBlockList>& notice) {
  if (share->ended) {
    LogError(kNoticeIgnoredText);
    return;
  }
  MessagePtr share_info;
  if (notice->has_shareinfo()) {
    LogDebug("parse shareinfo, size = " + std::to_string(notice->shareinfo().size()));
    share_info = ParseInfoMsg(notice->shareinfo());
  }
  std::list<p2p_block> offered;
  for (int i = 0; i < notice->blocklist_size(); ++i) {
    const p2pblock::P2PBlock& block = notice->blocklist(i);
    p2p_block entry;
    if (block.has_blockinfo()) {
      LogDebug("parse blockinfo " + std::to_string(i) +
               ", size = " + std::to_string(block.blockinfo().size()));
      entry.blockInfo = ParseInfoMsg(block.blockinfo());
    }
    for (const p2pblock::P2PSeeder& s : block.seederlist()) {
      p2p_seeder seeder;
      seeder.seederAddress = s.seederaddress();
      seeder.blockUrl = s.blockurl();
      seeder.priority = s.priority();
      entry.seederList.push_back(seeder);
    }
    offered.push_back(std::move(entry));
  }

  std::list<p2p_block> wanted;
  bool take = false;
  CallHost("NotifyShareOffer",
           [&] { take = share->callback->NotifyShareOffer(share_info, offered, wanted); });
  if (!take) return;
  for (const p2p_block& entry : wanted) {
    boost::scoped_array<char> data;
    unsigned int size = 0;
    const int code = DownloadFrom(*share, entry.seederList, data, size);
    if (code == kBlockDelivered) {
      CallHost("NotifyBlockData", [&] {
        share->callback->NotifyBlockData(share_info, entry.blockInfo, data.get(), size);
      });
    } else {
      CallHost("NotifyBlockError",
               [&] { share->callback->NotifyBlockError(share_info, entry.blockInfo, code); });
    }
  }
}

// onP2PShareNoticeMsg: the relay's handler of share notices. Only posts.
void OnP2PShareNoticeMsg(gp::Message* msg) {
  // Posted while the share is published, so that a stop (which unpublishes
  // it first) finds every task it must wait for.
  ShareState().withCurrent([msg](const std::shared_ptr<Share>& share) {
    if (!share || !share->callback || !share->tasks) {
      LogError(kNoticeIgnoredText);
      return;
    }
    auto* list = dynamic_cast<p2pblock::P2PBlockList*>(msg);
    if (!list) {
      LogError("dynamic_cast<p2pblock::P2PBlockList*> failed");
      return;
    }
    auto notice = std::make_shared<p2pblock::P2PBlockList>(*list);
    if (!share->tasks->post([share, notice] { NoticeTask(share, notice); })) {
      LogError(kNoticeIgnoredText);
    }
  });
}

const DispatcherRegHelper g_notice_handler(p2pblock::P2PBlockList::descriptor(),
                                           &OnP2PShareNoticeMsg);

bool StartFailed() {
  LogError("[StartP2PShare] failed");
  return false;
}

}  // namespace
}  // namespace internal

using namespace internal;

bool StartP2PShare(const boost::shared_ptr<P2PBlockShareCallback>& callback) {
  LogInfo("[StartP2PShare]");
  auto lock = ShareState().startStopLock();
  if (CurrentShare()) {
    LogInfo("P2PShare Is already running");
    return true;
  }
  RouteRpcLog();
  g_kept_callback = callback;
  auto share = std::make_shared<Share>();
  share->callback = callback;
  share->tasks = std::make_shared<pbrpc::ThreadGroup>(2, "p2p-share");

  const int port = GetAvailablePort();
  if (port == 0) return StartFailed();
  const std::string ip = DiscoverSeederIp();
  if (ip.empty()) {
    LogError("Failed to get my IP Address");
    return StartFailed();
  }

  std::string listen_host;
  {
    std::lock_guard<std::mutex> settings(g_settings_mu);
    listen_host = g_listen_host;
  }
  pbrpc::RpcServerOptions server_options;
  server_options.work_threads = 4;
  server_options.io_threads = 2;
  server_options.max_request_bytes = kSeederLargestRequest;
  server_options.max_connections = kSeederConnections;
  share->server.reset(new pbrpc::RpcServer(server_options, nullptr));
  if (!share->server->RegisterService(new P2PBlockShareServiceImpl(callback), true)) {
    LogError("export service [P2PBlockShareServiceImpl] failed");
    return StartFailed();
  }
  if (!share->server->Start(listen_host + ":" + std::to_string(port))) {
    LogError("pbrpc::RpcServer start failed");
    return StartFailed();
  }
  share->seeder_address = ip + ":" + std::to_string(port);

  pbrpc::RpcClientOptions client_options;
  client_options.io_threads = 4;
  client_options.callback_threads = 2;
  client_options.max_pending_buffer_mb = 100;
  share->client.reset(new pbrpc::RpcClient(client_options, nullptr));

  ShareState().publish(share);
  LogInfo("[StartP2PShare] succeeded");
  return true;
}

void EndP2PShare() {
  LogInfo("[EndP2PShare]");
  auto lock = ShareState().startStopLock();
  std::shared_ptr<Share> share = ShareState().unpublish();
  if (!share) return;
  share->ended = true;
  // Downloads in flight fail at once, so that the tasks end soon.
  share->TakeClient().reset();
  // Runs the tasks still queued (they drop their notices) and waits for the
  // running ones; from a task's own thread it does not wait.
  share->tasks.reset();
  // Waits for the PrepareBlock calls that run; the service goes with the
  // server, and its reference to the callback with it.
  share->server->Stop();
  share->server.reset();
  LogInfo("[EndP2PShare] succeeded");
}

int DownloadP2PBlock(const std::list<p2p_seeder>& seeders, boost::scoped_array<char>& data,
                     unsigned int& size) {
  std::shared_ptr<Share> share = CurrentShare();
  if (!share) return NotRunning();
  return DownloadFrom(*share, seeders, data, size);
}

std::string GetMySeederAddress() {
  std::shared_ptr<Share> share = CurrentShare();
  return share ? share->seeder_address : std::string();
}

void SetLocalHostResolver(const LocalHostResolver& resolver) {
  std::lock_guard<std::mutex> lock(g_settings_mu);
  g_resolver = resolver;
}

void SetSeederListenHost(const std::string& host) {
  std::lock_guard<std::mutex> lock(g_settings_mu);
  g_listen_host = host.empty() ? std::string(kDefaultListenHost) : host;
}

}  // namespace hubclient
