// Block sharing between real client processes on 127.0.0.1: seeders in the
// seeder host program, notices relayed through the hub stand-in, the seeder
// address choice through a test resolver, the port probe, and the stop while
// the host's callbacks run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <set>

#include "p2p_blockshare_service.pb.h"
#include "p2p_test_support.h"
#include "relay_test.pb.h"
#include "test_support.h"

namespace {

using namespace hubtest_support;
using hubclient::p2p_block;
using hubclient::p2p_seeder;
using MessagePtr = boost::shared_ptr<google::protobuf::Message>;

constexpr char kHostProgram[] = "hubclient_p2p_host";
constexpr int kFirstSeederPort = 10009;
constexpr int kLastSeederPort = 10208;
constexpr char kNoticeIgnored[] =
    "[ERROR] - onP2PShareNoticeMsg ignored msg because P2PShare is not started";

// The resolver of this process: the local host has exactly addresses.
void UseAddresses(const std::vector<std::string>& addresses) {
  hubclient::SetLocalHostResolver([addresses](hubclient::LocalHostAddresses& out, std::string&) {
    out.hostName = "p2p-test-host";
    out.addresses = addresses;
    return true;
  });
}

// The seeder ports are one fixed range for every process on the machine:
// test runs from other build folders take turns through a lock file. The
// seeder of this process listens on 127.0.0.1 only.
class P2PEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelmora-p2p-ports.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
    hubclient::SetSeederListenHost("127.0.0.1");
    UseAddresses({"192.0.2.1"});
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};
::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new P2PEnvironment);

int PortOf(const std::string& address) {
  const size_t colon = address.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
}
std::string Local(const std::string& seeder_address) {
  return "127.0.0.1:" + std::to_string(PortOf(seeder_address));
}

p2p_seeder Seeder(const std::string& address, const std::string& url, int priority) {
  p2p_seeder s;
  s.seederAddress = address;
  s.blockUrl = url;
  s.priority = priority;
  return s;
}

std::string InfoFrame(const std::string& text) {
  hubtest::Greeting g;
  g.set_text(text);
  return hubclient::MakeTypedMessageFrame(g);
}

// A notice block: info "" carries no blockInfo.
p2pblock::P2PBlock NoticeBlock(const std::string& info, const std::vector<p2p_seeder>& seeders) {
  p2pblock::P2PBlock block;
  if (!info.empty()) block.set_blockinfo(InfoFrame(info));
  for (const auto& s : seeders) {
    auto* seeder = block.add_seederlist();
    seeder->set_seederaddress(s.seederAddress);
    seeder->set_blockurl(s.blockUrl);
    seeder->set_priority(s.priority);
  }
  return block;
}

p2pblock::P2PBlockList Notice(const std::string& share,
                              const std::vector<p2pblock::P2PBlock>& blocks) {
  p2pblock::P2PBlockList notice;
  if (!share.empty()) notice.set_shareinfo(InfoFrame(share));
  for (const auto& b : blocks) *notice.add_blocklist() = b;
  return notice;
}

// The text of a description: the Greeting's text, "-" when empty.
std::string Text(const MessagePtr& msg) {
  if (!msg) return "-";
  auto* g = dynamic_cast<hubtest::Greeting*>(msg.get());
  return g ? g->text() : msg->GetTypeName();
}

// A one-way gate a callback waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs f when it goes out of scope: gates open even when a test fails.
class OnExit {
 public:
  explicit OnExit(std::function<void()> f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }

 private:
  std::function<void()> f_;
};

// A host's callback that records what the library calls, in order, as
// "offer <share> <block infos>", "data <block> <size>", "error <block> <code>"
// and "prepare <url>". By default it wants every offered block and refuses
// every block it is asked for; tests replace on_offer and on_prepare.
class Recorder : public hubclient::P2PBlockShareCallback {
 public:
  struct Offer {
    MessagePtr share;
    std::list<p2p_block> offered;
  };

  std::function<bool(const std::string& share, std::list<p2p_block>& offered,
                     std::list<p2p_block>& wanted)>
      on_offer =
          [](const std::string&, std::list<p2p_block>& offered, std::list<p2p_block>& wanted) {
            wanted = offered;
            return true;
          };
  std::function<int(const std::string& url, char** data, unsigned int* size, bool* free_it)>
      on_prepare = [](const std::string&, char**, unsigned int*, bool*) { return 404; };

  bool NotifyShareOffer(MessagePtr share, std::list<p2p_block> offered,
                        std::list<p2p_block>& wanted) override {
    std::string infos;
    for (const auto& b : offered) infos += (infos.empty() ? "" : ",") + Text(b.blockInfo);
    Add("offer " + Text(share) + " [" + infos + "]", [&] { offers_.push_back({share, offered}); });
    return on_offer(Text(share), offered, wanted);
  }
  bool NotifyBlockData(MessagePtr share, MessagePtr block, char* data, unsigned int size) override {
    Add("data " + Text(block) + " " + std::to_string(size),
        [&] { data_[Text(block)] = std::string(data, size); });
    return true;
  }
  bool NotifyBlockError(MessagePtr share, MessagePtr block, int error) override {
    Add("error " + Text(block) + " " + std::to_string(error), [] {});
    return true;
  }
  int PrepareBlock(const std::string& url, char** data, unsigned int* size,
                   bool* free_it) override {
    Add("prepare " + url, [] {});
    return on_prepare(url, data, size, free_it);
  }

  // Marks a point in the sequence of events (from the test).
  void Mark(const std::string& what) {
    Add(what, [] {});
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> Threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }
  std::vector<Offer> Offers() {
    std::lock_guard<std::mutex> lock(mu_);
    return offers_;
  }
  std::string Data(const std::string& block) {
    std::lock_guard<std::mutex> lock(mu_);
    return data_[block];
  }
  // Waits until event has been recorded.
  bool WaitFor(const std::string& event, int timeout_ms = testsupport::kEventWaitMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }

 private:
  template <typename F>
  void Add(const std::string& event, F&& keep) {
    std::lock_guard<std::mutex> lock(mu_);
    keep();
    events_.push_back(event);
    threads_.push_back(ThreadName());
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::string> threads_;
  std::vector<Offer> offers_;
  std::map<std::string, std::string> data_;
};

// A block of the test's own seeder, for the library to free.
int Serve(const std::string& bytes, char** data, unsigned int* size, bool* free_it) {
  *data = new char[bytes.size()];
  std::memcpy(*data, bytes.data(), bytes.size());
  *size = static_cast<unsigned int>(bytes.size());
  *free_it = true;
  return 0;
}

// The seeder host program as a child process (see p2p_seeder_host.cc).
class SeederHost {
 public:
  // A seeder whose local host has addresses; with a hub, logged in as user.
  SeederHost(const std::string& addresses, const std::string& hub = std::string(),
             const std::string& user = std::string())
      : dir_(NewDir()),
        process_(hub.empty() ? std::vector<std::string>{"seed", dir_, addresses}
                             : std::vector<std::string>{"seed", dir_, addresses, hub, user},
                 kHostProgram),
        with_hub_(!hub.empty()) {}

  // Waits for the start; true when sharing runs.
  bool Start() {
    if (!process_.started()) return false;
    if (with_hub_ && process_.NextReport() != "hub 0") return false;
    const std::string started = process_.NextReport();
    if (started.rfind("started 1 ", 0) != 0) return false;
    seeder_address_ = started.substr(10);
    return true;
  }
  // A faulty peer instead of a seeder (the "faulty" mode).
  static std::unique_ptr<SeederHost> Faulty() {
    std::unique_ptr<SeederHost> host(new SeederHost);
    const std::string report = host->process_.NextReport();
    if (report.rfind("faulty ", 0) == 0) host->seeder_address_ = report.substr(7);
    return host;
  }

  // Sets what the seeder answers for a url ("block good 64 keep", ...).
  void Set(const std::string& command) {
    process_.Send(command);
    std::istringstream in(command);
    std::string verb, url;
    in >> verb >> url;
    EXPECT_EQ(process_.NextReport(), "set " + url) << command;
  }
  void Send(const std::string& line) { process_.Send(line); }
  std::string Next(int timeout_ms = testsupport::kEventWaitMs) {
    return process_.NextReport(timeout_ms);
  }

  const std::string& seeder_address() const { return seeder_address_; }
  // The address the test reaches the seeder at.
  std::string local() const { return Local(seeder_address_); }
  int Finish() { return process_.Finish(); }

 private:
  SeederHost() : dir_(NewDir()), process_({"faulty", dir_}, kHostProgram) {}

  static std::string NewDir() {
    static int count = 0;
    std::string dir = "p2p_host_" + std::to_string(++count);
    ::mkdir(dir.c_str(), 0755);
    return dir;
  }

  std::string dir_;
  PeerProcess process_;
  bool with_hub_ = false;
  std::string seeder_address_;
};

// Sockets on 127.0.0.1 that the test holds: bound only (connections are
// refused, nobody else can bind), or listening (connections succeed).
class HeldPorts {
 public:
  // Holds port (0: any free one); false when it cannot be bound. A listening
  // socket takes its port also from connections of earlier seeders that
  // linger closed (TIME_WAIT).
  bool Hold(int port, bool listening) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd >= 0 && listening) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        (listening && ::listen(fd, 16) != 0)) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    fds_.push_back(fd);
    return true;
  }
  // The port of the latest held socket.
  int LastPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(fds_.back(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  ~HeldPorts() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

// True when something accepts connections on 127.0.0.1:port.
bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Positions of lines in text; npos for a missing one.
std::vector<size_t> Positions(const std::string& text, const std::vector<std::string>& lines) {
  std::vector<size_t> out;
  for (const auto& l : lines) out.push_back(text.find(l));
  return out;
}

class P2PShare : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    UseAddresses({"192.0.2.1"});
  }
  void TearDown() override {
    hubclient::EndP2PShare();
    HubTest::TearDown();
  }

  // Starts the hub client and logs alice in, so that notices reach this
  // process.
  void LogInAlice() {
    ASSERT_TRUE(StartFull());
    std::string token;
    ASSERT_EQ(hubclient::Login("alice", "pw", token), 0);
  }

  // Relays notice to user through the hub stand-in and waits for the
  // delivery: when it returns, the notice has been handled (posted as a
  // task, or dropped). The delivery's result, -1 when the call failed.
  int Relay(const std::string& user, const google::protobuf::Message& notice) {
    if (!hub_stub_) {
      channel_.reset(new pbrpc::RpcChannel(&rpc_, hub()));
      hub_stub_.reset(new hubserver::HubServerService_Stub(channel_.get()));
    }
    hubserver::SendUserMsgReq req;
    req.set_userid(user);
    req.set_requestbytes(hubclient::MakeTypedMessageFrame(notice));
    hubserver::SendUserMsgRsp rsp;
    pbrpc::RpcController cntl;
    cntl.SetTimeout(20000);
    hub_stub_->SendUserMsg(&cntl, &req, &rsp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return cntl.Failed() ? -1 : rsp.result();
  }

  pbrpc::RpcClient rpc_;
  std::unique_ptr<pbrpc::RpcChannel> channel_;
  std::unique_ptr<hubserver::HubServerService_Stub> hub_stub_;
};

TEST_F(P2PShare, StoppedShareServesNothing) {
  LogInAlice();
  EXPECT_EQ(hubclient::GetMySeederAddress(), "");
  const size_t from = LogSize();

  boost::scoped_array<char> data;
  unsigned int size = 7;
  EXPECT_EQ(hubclient::DownloadP2PBlock({Seeder("127.0.0.1:1", "x", 0)}, data, size), 99);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(Relay("alice", Notice("n", {})), 0) << "the notice handler took the message";
  hubclient::EndP2PShare();

  const std::string log = LogSince(from);
  for (const char* line : {"[ERROR] - DownloadP2PBlock failed",
                           "[ERROR] - P2PShare not running, should call StartP2PShare first",
                           kNoticeIgnored, "[INFO] - [EndP2PShare]"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("DownloadBlock failed"), std::string::npos) << "no call was made";
  EXPECT_EQ(log.find("[EndP2PShare] succeeded"), std::string::npos);
}

TEST_F(P2PShare, SeederAddressIsPickedFromTheLocalAddresses) {
  ASSERT_TRUE(StartFull());
  const struct {
    const char* own;  // the own address a login reports; nullptr: none
    std::vector<std::string> addresses;
    const char* ip;  // the seeder's ip; "" when the start fails
  } cases[] = {
      {"10.1.2.3:4567", {"10.1.2.3", "192.168.0.5"}, "10.1.2.3"},
      {"10.1.2.3:4567", {"192.168.0.5", "10.1.2.3", "172.16.0.1"}, "10.1.2.3"},
      {"10.1.2.34:80", {"10.1.2.3", "10.1.2.34", "192.168.7.7"}, "10.1.2.34"},
      {"[::ffff:10.1.2.3]:4567", {"10.1.2.3", "192.168.7.7"}, "10.1.2.3"},
      {"127.0.0.1:5555",
       {"::1", "127.0.0.1", "192.168.0.5", "fe80::1", "not-an-address", "10.0.0.7", "127.0.1.1",
        "2001:db8::5"},
       "10.0.0.7"},
      {nullptr, {"127.0.0.1", "::1", "fe80::1"}, ""},
      {nullptr, {}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses.empty() ? std::string("no addresses") : c.addresses[0]);
    if (c.own) {
      const std::string user = "user" + std::to_string(++n);
      auto answer = LoginAnswer(0, "tok-" + user);
      answer.set_clientaddress(c.own);
      ASSERT_GT(control().Respond(kLogin, answer, {{"username", user}}, 1), 0);
      std::string token;
      ASSERT_EQ(hubclient::Login(user, "pw", token), 0);
      ASSERT_EQ(hubclient::Logout(token), 0);
    }
    UseAddresses(c.addresses);
    const size_t from = LogSize();
    const bool started = hubclient::StartP2PShare(boost::make_shared<Recorder>());
    const std::string log = LogSince(from);
    const std::string address = hubclient::GetMySeederAddress();
    if (*c.ip) {
      ASSERT_TRUE(started) << log;
      EXPECT_EQ(address.substr(0, address.rfind(':')), c.ip);
      EXPECT_GE(PortOf(address), kFirstSeederPort);
      EXPECT_LE(PortOf(address), kLastSeederPort);
      EXPECT_TRUE(Listening(PortOf(address)));
      EXPECT_NE(log.find("[INFO] - Get my own IP Address : " + std::string(c.ip)),
                std::string::npos);
      EXPECT_NE(log.find("[INFO] - Host name : p2p-test-host"), std::string::npos);
      EXPECT_NE(log.find("[INFO] - [StartP2PShare] succeeded"), std::string::npos);
    } else {
      EXPECT_FALSE(started);
      EXPECT_EQ(address, "");
      EXPECT_NE(log.find("[ERROR] - Failed to get my IP Address"), std::string::npos);
      EXPECT_NE(log.find("[ERROR] - [StartP2PShare] failed"), std::string::npos);
    }
    hubclient::EndP2PShare();
    EXPECT_EQ(hubclient::GetMySeederAddress(), "");
  }

  // A resolver failure fails the start with the reason.
  hubclient::SetLocalHostResolver([](hubclient::LocalHostAddresses&, std::string& why) {
    why = "no name for the test";
    return false;
  });
  size_t from = LogSize();
  EXPECT_FALSE(hubclient::StartP2PShare(boost::make_shared<Recorder>()));
  std::string log = LogSince(from);
  for (const char* line :
       {"[ERROR] - Failed to resolve the local host : no name for the test",
        "[ERROR] - Failed to get my IP Address", "[ERROR] - [StartP2PShare] failed"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  boost::scoped_array<char> data;
  unsigned int size = 0;
  EXPECT_EQ(hubclient::DownloadP2PBlock({}, data, size), 99) << "a failed start leaves it stopped";

  // A process without a login: the last usable address.
  SeederHost fresh("10.1.2.3,192.168.0.5,127.0.0.1");
  ASSERT_TRUE(fresh.Start());
  EXPECT_EQ(fresh.seeder_address().substr(0, fresh.seeder_address().rfind(':')), "192.168.0.5");
  EXPECT_EQ(fresh.Finish(), 0);
}

TEST_F(P2PShare, SystemResolverGivesAUsableAddressOrFailsCleanly) {
  hubclient::SetLocalHostResolver(hubclient::LocalHostResolver());
  const size_t from = LogSize();
  if (hubclient::StartP2PShare(boost::make_shared<Recorder>())) {
    const std::string address = hubclient::GetMySeederAddress();
    const std::string ip = address.substr(0, address.rfind(':'));
    in_addr parsed{};
    ASSERT_EQ(::inet_pton(AF_INET, ip.c_str(), &parsed), 1) << address;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << address;
  } else {
    // A machine with loopback addresses only (or no name).
    EXPECT_NE(LogSince(from).find("[ERROR] - Failed to get my IP Address"), std::string::npos);
  }
}

TEST_F(P2PShare, SecondStartKeepsTheFirstCallbackAndAnEmptyOneServesNothing) {
  LogInAlice();
  auto first = boost::make_shared<Recorder>();
  ASSERT_TRUE(hubclient::StartP2PShare(boost::shared_ptr<hubclient::P2PBlockShareCallback>()));
  const std::string address = hubclient::GetMySeederAddress();
  size_t from = LogSize();
  EXPECT_TRUE(hubclient::StartP2PShare(first));
  EXPECT_NE(LogSince(from).find("[INFO] - P2PShare Is already running"), std::string::npos);
  EXPECT_EQ(first.use_count(), 1) << "the callback of a second start is not taken";
  EXPECT_EQ(hubclient::GetMySeederAddress(), address);

  // Without a callback the seeder refuses every block and notices drop.
  from = LogSize();
  boost::scoped_array<char> data;
  unsigned int size = 0;
  EXPECT_EQ(hubclient::DownloadP2PBlock({Seeder(Local(address), "x", 0)}, data, size), 1);
  EXPECT_EQ(Relay("alice", Notice("n", {})), 0);
  std::string log = LogSince(from);
  for (const std::string& line :
       {std::string("[ERROR] - p2pCallback empty"),
        "[ERROR] - DownloadBlock failed, address : " + Local(address) + ", reason : result = 99",
        std::string(kNoticeIgnored)}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }

  // The callback of the latest start stays referenced after the stop, until
  // the next start replaces it.
  hubclient::EndP2PShare();
  ASSERT_TRUE(hubclient::StartP2PShare(first));
  hubclient::EndP2PShare();
  EXPECT_EQ(first.use_count(), 2);
  ASSERT_TRUE(hubclient::StartP2PShare(boost::make_shared<Recorder>()));
  EXPECT_EQ(first.use_count(), 1);
}

TEST_F(P2PShare, SeedersAreTriedByPriority) {
  ASSERT_TRUE(hubclient::StartP2PShare(boost::make_shared<Recorder>()));
  boost::scoped_array<char> data;
  unsigned int size = 0;
  size_t from = LogSize();
  EXPECT_EQ(hubclient::DownloadP2PBlock({}, data, size), 1);
  EXPECT_EQ(LogSince(from).find("DownloadBlock failed"), std::string::npos);

  SeederHost a("192.0.2.11");
  ASSERT_TRUE(a.Start());
  a.Set("refuse r9 9");
  a.Set("refuse r5 5");
  a.Set("empty r5b");
  SeederHost b("192.0.2.12");
  ASSERT_TRUE(b.Start());
  b.Set("block good 4096 free");
  b.Set("block never 10 keep");
  HeldPorts held;
  ASSERT_TRUE(held.Hold(0, false));
  const std::string refusing = "127.0.0.1:" + std::to_string(held.LastPort());

  const std::list<p2p_seeder> seeders = {Seeder(a.local(), "r5", 5),  Seeder(b.local(), "never", 0),
                                         Seeder(a.local(), "r9", 9),  Seeder(refusing, "x", 7),
                                         Seeder(a.local(), "r5b", 5), Seeder(b.local(), "good", 1)};
  const std::list<p2p_seeder> copy = seeders;
  from = LogSize();
  ASSERT_EQ(hubclient::DownloadP2PBlock(seeders, data, size), 0);
  ASSERT_EQ(size, 4096u);
  EXPECT_EQ(std::string(data.get(), size), p2ptest::BlockBytes("good", 4096));
  EXPECT_EQ(seeders.size(), copy.size());
  EXPECT_TRUE(std::equal(seeders.begin(), seeders.end(), copy.begin(),
                         [](const p2p_seeder& x, const p2p_seeder& y) {
                           return x.blockUrl == y.blockUrl && x.priority == y.priority;
                         }))
      << "the caller's list is not changed";

  EXPECT_EQ(a.Next(), "prepare r9 pbrpc-worker");
  EXPECT_EQ(a.Next(), "prepare r5 pbrpc-worker");
  EXPECT_EQ(a.Next(), "prepare r5b pbrpc-worker");
  EXPECT_EQ(b.Next(), "prepare good pbrpc-worker");
  EXPECT_EQ(b.Next(300), "") << "the seeder after the delivering one is not asked";

  const std::string prefix = "[ERROR] - DownloadBlock failed, address : ";
  const auto at =
      Positions(LogSince(from),
                {prefix + a.local() + ", reason : result = 9",
                 prefix + refusing + ", reason : ", prefix + a.local() + ", reason : result = 5",
                 prefix + a.local() + ", reason : result = 99"});
  for (size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << i;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << i;
    }
  }

  // No seeder delivers: 1, and data is left as it was.
  EXPECT_EQ(hubclient::DownloadP2PBlock({Seeder(refusing, "x", 3), Seeder(a.local(), "r9", 2)},
                                        data, size),
            1);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(a.Next(), "prepare r9 pbrpc-worker");
  EXPECT_EQ(a.Finish(), 0);
  EXPECT_EQ(b.Finish(), 0);
}

TEST_F(P2PShare, HostPrepareBlockServesTheBytes) {
  auto recorder = boost::make_shared<Recorder>();
  recorder->on_prepare = [](const std::string& url, char** data, unsigned int* size,
                            bool* free_it) {
    return url == "mine" ? Serve(p2ptest::BlockBytes(url, 3000), data, size, free_it) : 404;
  };
  ASSERT_TRUE(hubclient::StartP2PShare(recorder));
  SeederHost s("192.0.2.13");
  ASSERT_TRUE(s.Start());
  s.Set("block kept 1000 keep");
  s.Set("block freed 5242880 free");
  s.Set("block one 1 free");
  s.Set("empty nothing");

  const struct {
    const char* url;
    int code;
    size_t size;
  } cases[] = {{"kept", 0, 1000},
               {"freed", 0, 5242880},
               {"one", 0, 1},
               {"nothing", 1, 0},
               {"unknown", 1, 0}};
  for (const auto& c : cases) {
    boost::scoped_array<char> data(new char[3]{'o', 'l', 'd'});
    unsigned int size = 3;
    ASSERT_EQ(hubclient::DownloadP2PBlock({Seeder(s.local(), c.url, 0)}, data, size), c.code)
        << c.url;
    EXPECT_EQ(s.Next(), std::string("prepare ") + c.url + " pbrpc-worker");
    if (c.code == 0) {
      ASSERT_EQ(size, c.size) << c.url;
      EXPECT_TRUE(std::string(data.get(), size) == p2ptest::BlockBytes(c.url, c.size)) << c.url;
    } else {
      EXPECT_EQ(std::string(data.get(), size), "old") << c.url;
    }
  }

  // This process's seeder serves its host's block to the other process.
  s.Send("download " + Local(hubclient::GetMySeederAddress()) + " mine");
  EXPECT_EQ(s.Next(), "downloaded 0 3000");
  s.Send("download " + Local(hubclient::GetMySeederAddress()) + " other");
  EXPECT_EQ(s.Next(), "downloaded 1 0");
  EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"prepare mine", "prepare other"}));
  EXPECT_EQ(recorder->Threads()[0], "pbrpc-worker");
  EXPECT_EQ(s.Finish(), 0);
}

// The seeder serves on the network: it takes requests of a block's key and
// no larger (64 KiB), and as many peers at once as share a block (64); a
// larger request, or a peer past them, is refused and served nothing,
// while the others are served.
TEST_F(P2PShare, TheSeederTakesRequestsOfAKeyFromSixtyFourPeersAtMost) {
  auto recorder = boost::make_shared<Recorder>();
  recorder->on_prepare = [](const std::string& url, char** data, unsigned int* size,
                            bool* free_it) {
    return Serve(std::string(10, 'b'), data, size, free_it);
  };
  ASSERT_TRUE(hubclient::StartP2PShare(recorder));
  const std::string seeder = Local(hubclient::GetMySeederAddress());
  auto download = [&](const std::string& url) {
    boost::scoped_array<char> data;
    unsigned int size = 0;
    return hubclient::DownloadP2PBlock({Seeder(seeder, url, 0)}, data, size);
  };
  EXPECT_EQ(download(std::string(60 << 10, 'k')), 0) << "a key of 60 KiB";
  EXPECT_EQ(download(std::string(70 << 10, 'k')), 1) << "a key of 70 KiB";
  EXPECT_EQ(recorder->Events().size(), 1u) << "the larger one reached no host";

  // Of 70 peers that connect at once and stay, the seeder closes those past
  // 64 (the download's own connection may be one of the 64).
  const size_t colon = seeder.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(seeder.substr(colon + 1))));
  ASSERT_EQ(::inet_pton(AF_INET, seeder.substr(0, colon).c_str(), &to.sin_addr), 1);
  std::vector<int> peers;
  for (int i = 0; i < 70; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    peers.push_back(fd);
  }
  std::vector<bool> closed(peers.size(), false);
  auto count_closed = [&] {
    for (size_t i = 0; i < peers.size(); ++i) {
      pollfd p{peers[i], POLLIN, 0};
      char c;
      if (!closed[i] && ::poll(&p, 1, 0) == 1 && ::recv(peers[i], &c, 1, 0) == 0) closed[i] = true;
    }
    return std::count(closed.begin(), closed.end(), true);
  };
  EXPECT_TRUE(WaitFor([&] { return count_closed() >= 6; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(count_closed(), 7);
  for (int fd : peers) ::close(fd);
  EXPECT_TRUE(WaitFor([&] { return download("once they left") == 0; }));
}

TEST_F(P2PShare, FaultyAnswersFailTheSeederWithoutReadingPastTheData) {
  ASSERT_TRUE(hubclient::StartP2PShare(boost::make_shared<Recorder>()));
  auto faulty = SeederHost::Faulty();
  ASSERT_FALSE(faulty->seeder_address().empty());
  const std::string at = faulty->seeder_address();
  const struct {
    std::vector<std::string> urls;  // by priority, highest first
    int code;
    const char* data;    // the block on 0
    const char* reason;  // the failure logged for the first url
  } cases[] = {
      {{"1000:abc"}, 1, "", "blockSize 1000 but 3 bytes received"},
      {{"-5:abc"}, 1, "", "blockSize -5 but 3 bytes received"},
      {{"4:"}, 1, "", "blockSize 4 but 0 bytes received"},
      {{"noresult"}, 1, "", "answer lacks required fields"},
      {{"other"}, 1, "", "result = 98"},
      {{"2:abcdef"}, 0, "ab", nullptr},
      {{"1000:abc", "3:xyz"}, 0, "xyz", "blockSize 1000 but 3 bytes received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.urls[0]);
    std::list<p2p_seeder> seeders;
    int priority = 10;
    for (const auto& url : c.urls) seeders.push_back(Seeder(at, url, priority--));
    boost::scoped_array<char> data;
    unsigned int size = 0;
    const size_t from = LogSize();
    ASSERT_EQ(hubclient::DownloadP2PBlock(seeders, data, size), c.code);
    if (c.code == 0) {
      EXPECT_EQ(std::string(data.get(), size), c.data);
    }
    if (c.reason) {
      EXPECT_NE(
          LogSince(from).find("DownloadBlock failed, address : " + at + ", reason : " + c.reason),
          std::string::npos);
    }
  }
  EXPECT_EQ(faulty->Finish(), 0);
}

TEST_F(P2PShare, NoticeThroughTheHubReachesTheHost) {
  LogInAlice();
  auto recorder = boost::make_shared<Recorder>();
  recorder->on_offer = [](const std::string&, std::list<p2p_block>& offered,
                          std::list<p2p_block>& wanted) {
    auto it = offered.begin();
    wanted.push_back(*it++);
    wanted.push_back(*it++);  // not the third
    return true;
  };
  ASSERT_TRUE(hubclient::StartP2PShare(recorder));

  SeederHost bob("192.0.2.20", hub(), "bob");
  ASSERT_TRUE(bob.Start());
  bob.Set("block good 2048 keep");
  bob.Set("block other 16 keep");
  HeldPorts held;
  ASSERT_TRUE(held.Hold(0, false));
  const std::string refusing = "127.0.0.1:" + std::to_string(held.LastPort());

  const auto notice = Notice(
      "share-1", {NoticeBlock("b0", {Seeder(refusing, "x", 1), Seeder(bob.local(), "good", 3)}),
                  NoticeBlock("b1", {Seeder(refusing, "x", 0)}),
                  NoticeBlock("", {Seeder(bob.local(), "other", 0)})});
  bob.Send("notice block-9 " + p2ptest::ToHex(notice.SerializePartialAsString()));
  // bob's report of its call and its seeder's report of the fetch come in
  // either order: the call returns once it is sent, and the hub may forward
  // the notice, and the block be fetched, before bob reports it.
  const std::multiset<std::string> reports = {bob.Next(), bob.Next()};
  EXPECT_EQ(reports, (std::multiset<std::string>{"sent 0", "prepare good pbrpc-worker"}))
      << "the call returns 0, and the wanted block is fetched once from bob's seeder";
  ASSERT_TRUE(recorder->WaitFor("error b1 1"));

  EXPECT_EQ(recorder->Events(),
            (std::vector<std::string>{"offer share-1 [b0,b1,-]", "data b0 2048", "error b1 1"}));
  for (const auto& thread : recorder->Threads()) EXPECT_EQ(thread, "p2p-share");
  EXPECT_TRUE(recorder->Data("b0") == p2ptest::BlockBytes("good", 2048));
  EXPECT_EQ(bob.Next(300), "") << "the block not wanted is not fetched";

  // The offer carries the notice's seeders as they were, in order.
  const auto offers = recorder->Offers();
  ASSERT_EQ(offers.size(), 1u);
  ASSERT_EQ(offers[0].offered.size(), 3u);
  const p2p_block& b0 = offers[0].offered.front();
  ASSERT_EQ(b0.seederList.size(), 2u);
  EXPECT_EQ(b0.seederList.front().seederAddress, refusing);
  EXPECT_EQ(b0.seederList.front().blockUrl, "x");
  EXPECT_EQ(b0.seederList.front().priority, 1);
  EXPECT_EQ(b0.seederList.back().seederAddress, bob.local());
  EXPECT_EQ(b0.seederList.back().priority, 3);
  EXPECT_EQ(offers[0].offered.back().seederList.front().blockUrl, "other");
  EXPECT_EQ(bob.Finish(), 0);
}

TEST_F(P2PShare, NoticesWithoutBlocksOrWithUnreadableDescriptions) {
  LogInAlice();
  auto recorder = boost::make_shared<Recorder>();
  recorder->on_offer = [](const std::string&, std::list<p2p_block>& offered,
                          std::list<p2p_block>& wanted) {
    wanted = offered;
    return false;  // declined
  };
  ASSERT_TRUE(hubclient::StartP2PShare(recorder));
  HeldPorts held;
  ASSERT_TRUE(held.Hold(0, false));
  const std::string refusing = "127.0.0.1:" + std::to_string(held.LastPort());

  // No blocks, no description.
  EXPECT_EQ(Relay("alice", Notice("", {})), 0);
  ASSERT_TRUE(recorder->WaitFor("offer - []"));

  // Descriptions that do not parse leave the pointers empty.
  auto unreadable = Notice("", {NoticeBlock("", {}), NoticeBlock("", {}), NoticeBlock("", {})});
  unreadable.set_shareinfo(std::string("\0\0\0\4\0\0\0\0", 8));
  hubtest::Greeting greeting;
  greeting.set_text("x");
  std::string unknown = hubclient::MakeTypedMessageFrame(greeting);
  unknown.replace(8, 16, "hubtest.Nonesuch");  // a name of the same length
  unreadable.mutable_blocklist(0)->set_blockinfo(unknown);
  unreadable.mutable_blocklist(1)->set_blockinfo(std::string("\0\0\0\x0a\0\0\0\x50", 8) + "hubtes");
  hubtest::Strict strict;  // its required field is missing
  unreadable.mutable_blocklist(2)->set_blockinfo(std::string("\0\0\0\x12\0\0\0\x0e", 8) +
                                                 strict.GetTypeName());
  const size_t from = LogSize();
  EXPECT_EQ(Relay("alice", unreadable), 0);
  ASSERT_TRUE(recorder->WaitFor("offer - [-,-,-]"));
  const std::string log = LogSince(from);
  for (const char* line :
       {"[ERROR] - parseInfoMsg : Wrong msgBodyLen, Abort",
        "[ERROR] - parseInfoMsg : createMessage return Msg == NULL, Abort, strMsgType = "
        "hubtest.Nonesuch",
        "[ERROR] - parseInfoMsg : msgTypeLen > msgLen - 4, Abort",
        "[ERROR] - parseInfoMsg : ParseFromArray failed, Abort"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }

  // A declined offer fetches nothing, even with blocks in wanted (none was
  // fetched above either).
  EXPECT_EQ(Relay("alice", Notice("declined", {NoticeBlock("d0", {Seeder(refusing, "x", 0)})})), 0);
  ASSERT_TRUE(recorder->WaitFor("offer declined [d0]"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder->Events().size(), 3u);
  EXPECT_EQ(LogSince(from).find("DownloadBlock failed"), std::string::npos);
}

TEST_F(P2PShare, StopWaitsForTheNoticeTasksAndCutsTheirDownloadsShort) {
  LogInAlice();
  SeederHost s("192.0.2.30");
  ASSERT_TRUE(s.Start());
  // The seeder holds s1 for ten minutes (until the host ends): a download of
  // it ends only when the stop cuts it.
  s.Set("slow s1 600000");
  s.Set("block good 64 keep");

  Gate gate;
  std::promise<void> entered;
  auto recorder = boost::make_shared<Recorder>();
  recorder->on_offer = [&](const std::string& share, std::list<p2p_block>& offered,
                           std::list<p2p_block>& wanted) {
    if (share == "n2") {
      entered.set_value();
      gate.Wait();
    }
    wanted = offered;
    return true;
  };
  ASSERT_TRUE(hubclient::StartP2PShare(recorder));

  // Task 1 downloads from a seeder that takes its time; a caller does too.
  EXPECT_EQ(Relay("alice", Notice("n1", {NoticeBlock("slow", {Seeder(s.local(), "s1", 0)})})), 0);
  EXPECT_EQ(s.Next(), "prepare s1 pbrpc-worker");
  auto direct = std::async(std::launch::async, [&] {
    boost::scoped_array<char> data;
    unsigned int size = 0;
    return hubclient::DownloadP2PBlock({Seeder(s.local(), "s1", 0)}, data, size);
  });
  EXPECT_EQ(s.Next(), "prepare s1 pbrpc-worker");
  // Task 2 sits in the host's offer; a third notice waits in the queue.
  EXPECT_EQ(Relay("alice", Notice("n2", {NoticeBlock("late", {Seeder(s.local(), "good", 0)})})), 0);
  ASSERT_EQ(entered.get_future().wait_for(testsupport::kEventWait), std::future_status::ready);
  EXPECT_EQ(Relay("alice", Notice("n3", {})), 0);

  const size_t from = LogSize();
  std::atomic<bool> ended{false};
  const auto stop_at = testsupport::SteadyClock::now();
  std::thread stopper([&] {
    hubclient::EndP2PShare();
    recorder->Mark("ended");
    ended = true;
  });
  const OnExit release([&] {
    gate.Open();
    stopper.join();
  });
  EXPECT_TRUE(WaitFor([] { return hubclient::GetMySeederAddress().empty(); })) << "stopped at once";
  ASSERT_TRUE(recorder->WaitFor("error slow 99")) << "the download in flight is cut";
  ASSERT_EQ(direct.wait_for(testsupport::kEventWait), std::future_status::ready);
  // At once: a loaded machine takes a fraction of a second, far within this
  // bound, which a stop that lets the downloads run on for seconds before it
  // cuts them exceeds.
  EXPECT_LT(testsupport::MillisSince(stop_at), 2000)
      << "the downloads in flight are cut only after a delay";
  EXPECT_EQ(direct.get(), 99);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(ended) << "the stop waits for the offer that runs";

  gate.Open();
  ASSERT_TRUE(recorder->WaitFor("ended"));
  EXPECT_EQ(recorder->Events(),
            (std::vector<std::string>{"offer n1 [slow]", "offer n2 [late]", "error slow 99",
                                      "error late 99", "ended"}))
      << "the wanted block of the late offer fails at once; the queued notice is dropped";
  const std::string log = LogSince(from);
  EXPECT_NE(log.find(kNoticeIgnored), std::string::npos);
  EXPECT_NE(log.find("[INFO] - [EndP2PShare] succeeded"), std::string::npos);
  EXPECT_EQ(s.Next(300), "") << "the block of the late offer is never asked for";
}

TEST_F(P2PShare, StopWaitsForThePrepareBlockThatRuns) {
  SeederHost s("192.0.2.32");
  ASSERT_TRUE(s.Start());
  Gate gate;
  std::promise<void> entered;
  auto recorder = boost::make_shared<Recorder>();
  recorder->on_prepare = [&](const std::string&, char** data, unsigned int* size, bool* free_it) {
    entered.set_value();
    gate.Wait();
    return Serve("held", data, size, free_it);
  };
  ASSERT_TRUE(hubclient::StartP2PShare(recorder));
  s.Send("download " + Local(hubclient::GetMySeederAddress()) + " held");
  ASSERT_EQ(entered.get_future().wait_for(testsupport::kEventWait), std::future_status::ready);

  std::atomic<bool> ended{false};
  std::thread stopper([&] {
    hubclient::EndP2PShare();
    recorder->Mark("ended");
    ended = true;
  });
  const OnExit release([&] {
    gate.Open();
    stopper.join();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(ended);
  gate.Open();
  ASSERT_TRUE(recorder->WaitFor("ended"));
  EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"prepare held", "ended"}));
  EXPECT_EQ(s.Next(), "downloaded 1 0") << "the answer is not sent after the stop";
}

TEST_F(P2PShare, StopFromInsideTheHostsCallbacksDoesNotWaitForItself) {
  LogInAlice();
  auto recorder = boost::make_shared<Recorder>();
  recorder->on_offer = [](const std::string&, std::list<p2p_block>&, std::list<p2p_block>&) {
    hubclient::EndP2PShare();
    return false;
  };
  recorder->on_prepare = [](const std::string&, char**, unsigned int*, bool*) {
    hubclient::EndP2PShare();
    return 5;
  };
  SeederHost s("192.0.2.31");
  ASSERT_TRUE(s.Start());

  ASSERT_TRUE(hubclient::StartP2PShare(recorder));
  EXPECT_EQ(Relay("alice", Notice("n", {})), 0);
  EXPECT_TRUE(WaitFor([] { return hubclient::GetMySeederAddress().empty(); }));

  ASSERT_TRUE(hubclient::StartP2PShare(recorder));
  s.Send("download " + Local(hubclient::GetMySeederAddress()) + " any");
  EXPECT_EQ(s.Next(), "downloaded 1 0");
  EXPECT_EQ(hubclient::GetMySeederAddress(), "");
  EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"offer n []", "prepare any"}));
  EXPECT_EQ(s.Finish(), 0);
}

TEST_F(P2PShare, StartFailsWhenNoPortIsFreeOrTheServerCannotListen) {
  {
    HeldPorts held;
    for (int port = kFirstSeederPort; port <= kLastSeederPort; ++port) {
      if (!held.Hold(port, true) && !Listening(port)) {
        GTEST_SKIP() << "port " << port << " is taken by another program";
      }
    }
    const size_t from = LogSize();
    EXPECT_FALSE(hubclient::StartP2PShare(boost::make_shared<Recorder>()));
    const std::string log = LogSince(from);
    EXPECT_NE(log.find("[ERROR] - getAvailablePort failed"), std::string::npos);
    EXPECT_NE(log.find("[ERROR] - [StartP2PShare] failed"), std::string::npos);
    EXPECT_EQ(log.find("Get my own IP Address"), std::string::npos) << "no further step";
    EXPECT_EQ(hubclient::GetMySeederAddress(), "");
  }

  // The probe finds a port, the server cannot take it: an interface that is
  // not this machine's.
  hubclient::SetSeederListenHost("192.0.2.99");
  size_t from = LogSize();
  EXPECT_FALSE(hubclient::StartP2PShare(boost::make_shared<Recorder>()));
  hubclient::SetSeederListenHost("127.0.0.1");
  std::string log = LogSince(from);
  EXPECT_NE(log.find("[ERROR] - pbrpc::RpcServer start failed"), std::string::npos);
  EXPECT_NE(log.find("[ERROR] - [StartP2PShare] failed"), std::string::npos);
  EXPECT_EQ(hubclient::GetMySeederAddress(), "");

  ASSERT_TRUE(hubclient::StartP2PShare(boost::make_shared<Recorder>())) << "free again";
}

}  // namespace
