// Relayed typed messages between two client processes, the client service's
// answers to faulty frames, and the hub's remote access to the client's log.
#include <sys/stat.h>

#include <deque>

#include "relay_test.pb.h"
#include "test_support.h"

namespace {

using namespace hubtest_support;

// What the handlers of this process received, with their threads.
struct Received {
  // The greeting's text as the handler received it.
  std::string text;
  // Name of the thread the handler ran on, taken from ThreadName() at the moment of delivery.
  std::string thread;
};
// Guards g_received; g_received_cv is signalled on every push so NextReceived can wait for it.
std::mutex g_received_mu;
std::condition_variable g_received_cv;
// Entries are queued oldest first; these globals outlive each test, so SetUp clears the queue
// before every test.
std::deque<Received> g_received;
// Atomic because handlers run on relay threads, not on the test thread.
std::atomic<int> g_wrong_handler_calls{0};

// Registered only for Greeting's descriptor, so the cast assumes the dispatcher hands it only that
// type; it records the text and thread under the lock, then wakes all waiters.
void OnGreeting(google::protobuf::Message* msg) {
  std::lock_guard<std::mutex> lock(g_received_mu);
  g_received.push_back({static_cast<hubtest::Greeting*>(msg)->text(), ThreadName()});
  g_received_cv.notify_all();
}
// The tests expect this count to stay 0, which shows that g_greeting's registration displaced this
// one.
void WrongHandler(google::protobuf::Message*) { ++g_wrong_handler_calls; }

// The later registration of a type replaces the earlier one.
const hubclient::DispatcherRegHelper g_replaced(hubtest::Greeting::descriptor(), &WrongHandler);
// Both are defined in one translation unit, so they are initialised in order: g_replaced registers
// first and this one registers second.
const hubclient::DispatcherRegHelper g_greeting(hubtest::Greeting::descriptor(), &OnGreeting);

// Waits up to timeout_ms and pops the oldest entry into out; on timeout it returns false and
// leaves out untouched. The predicate also covers entries queued before the wait started and
// spurious wakeups.
bool NextReceived(Received* out, int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_received_mu);
  if (!g_received_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [] { return !g_received.empty(); })) {
    return false;
  }
  *out = g_received.front();
  g_received.pop_front();
  return true;
}

// Drops entries left over from an earlier test.
void ClearReceived() {
  std::lock_guard<std::mutex> lock(g_received_mu);
  g_received.clear();
}

hubtest::Greeting MakeGreeting(const std::string& text) {
  hubtest::Greeting g;
  g.set_text(text);
  // The sender is always alice, the user this process logs in as.
  g.set_from("alice");
  return g;
}

// Big-endian: the high byte comes first, so Word(31) gives the bytes 00 00 00 1F.
std::string Word(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A frame with the given type name and body.
std::string Frame(const std::string& name, const std::string& body) {
  // The length word counts the name-length word, the name and the body, but not itself. For
  // example, "hubtest.Greeting" (16 bytes) with a 10-byte body gives 4+16+10 = 30; the off-by-one
  // case below writes 31 instead.
  return Word(static_cast<uint32_t>(4 + name.size() + body.size())) +
         Word(static_cast<uint32_t>(name.size())) + name + body;
}

class Relay : public HubTest {
 protected:
  // Every test starts the full environment, and then alice's login must return 0; that login fills
  // token_.
  void SetUp() override {
    HubTest::SetUp();
    ClearReceived();
    ASSERT_TRUE(StartFull());
    ASSERT_EQ(hubclient::Login("alice", "pw", token_), 0);
  }

  // The test's own way into the stand-in, beside the library's.
  hubclient::HubClientService_Stub& client_service() {
    // Creates the channel and both stubs together on first use, all over one channel to hub().
    if (!stub_) {
      channel_.reset(new pbrpc::RpcChannel(&rpc_, hub()));
      stub_.reset(new hubclient::HubClientService_Stub(channel_.get()));
      hub_stub_.reset(new hubserver::HubServerService_Stub(channel_.get()));
    }
    return *stub_;
  }
  hubserver::HubServerService_Stub& hub_service() {
    // Called only for its side effect, which creates hub_stub_.
    client_service();
    return *hub_stub_;
  }

  // Hands frame to this process's client service through the hub; the
  // service's result, or -1 when the call failed.
  int Deliver(const std::string& frame) {
    hubclient::NotifyMapMessageReq req;
    req.set_requestbytes(frame);
    hubclient::NotifyMapMessageRsp rsp;
    pbrpc::RpcController cntl;
    cntl.SetTimeout(10000);
    client_service().NotifyMapMessage(&cntl, &req, &rsp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    // -1 cannot be confused with a service result; the cases below expect results between 0 and 3.
    return cntl.Failed() ? -1 : rsp.result();
  }

  hubclient::GetClientLogRsp GetLog(const std::string* name) {
    hubclient::GetClientLogReq req;
    // A null name leaves log_filename unset, so a missing field can be tested apart from an empty
    // string.
    if (name) req.set_log_filename(*name);
    hubclient::GetClientLogRsp rsp;
    pbrpc::RpcController cntl;
    // A longer timeout, because the reply may carry 10 MiB.
    cntl.SetTimeout(20000);
    client_service().GetClientLog(&cntl, &req, &rsp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return rsp;
  }

  std::string token_;
  // Members are destroyed in reverse order, so the stubs go before channel_, and channel_ goes
  // before rpc_.
  pbrpc::RpcClient rpc_;
  std::unique_ptr<pbrpc::RpcChannel> channel_;
  std::unique_ptr<hubclient::HubClientService_Stub> stub_;
  std::unique_ptr<hubserver::HubServerService_Stub> hub_stub_;
};

TEST_F(Relay, TypedMessagesTravelBetweenTwoClientProcesses) {
  ::mkdir("peer_bob", 0755);
  // bob runs as a separate process whose working folder is peer_bob; the mkdir result is ignored,
  // so an existing folder is fine.
  PeerProcess bob({"peer", "peer_bob", hub(), "bob"});
  ASSERT_TRUE(bob.started()) << PeerProcess::Executable();
  ASSERT_EQ(bob.NextReport(), "ready 0");

  // To one user; bob's handler answers on a relay thread of its own.
  EXPECT_EQ(hubclient::SendUserMessage("bob", MakeGreeting("ping:1")), 0);
  // bob reports what arrived and the name of the thread it ran on; its pong then comes back to
  // this process.
  EXPECT_EQ(bob.NextReport(), "got ping:1 hub-relay");
  Received got;
  ASSERT_TRUE(NextReceived(&got, 10000));
  EXPECT_EQ(got.text, "pong:1");
  EXPECT_EQ(got.thread, "hub-relay") << "handlers run on the group of four threads";
  EXPECT_EQ(g_wrong_handler_calls, 0) << "the later registration won";

  // The hub recorded each SendUserMsg it received, so the exact frame on the wire can be compared.
  auto sent = control().Requests<hubserver::SendUserMsgReq>(kSendUserMsg);
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0].userid(), "bob");
  EXPECT_EQ(sent[0].requestbytes(), hubclient::MakeTypedMessageFrame(MakeGreeting("ping:1")));

  // To a block: the stand-in relays it to every other client.
  bob.Send("dispatch block-7 hello all");
  EXPECT_EQ(bob.NextReport(), "sent 0");
  ASSERT_TRUE(NextReceived(&got, 10000));
  EXPECT_EQ(got.text, "hello all");
  auto dispatched = control().Requests<hubserver::DispatchMapMessageReq>(kDispatch);
  // Exactly one dispatch so far, namely bob's.
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].blockid(), "block-7");

  // The reverse direction: alice dispatches to the block and bob receives it.
  EXPECT_EQ(hubclient::DispatchMapMessage("block-7", MakeGreeting("to bob")), 0);
  EXPECT_EQ(bob.NextReport(), "got to bob hub-relay");
  EXPECT_EQ(bob.Finish(), 0);
}

TEST_F(Relay, RelayToAnUnknownUserReachesNobody) {
  hubserver::SendUserMsgReq req;
  req.set_userid("nobody");
  req.set_requestbytes(hubclient::MakeTypedMessageFrame(MakeGreeting("lost")));
  hubserver::SendUserMsgRsp rsp;
  pbrpc::RpcController cntl;
  cntl.SetTimeout(5000);
  hub_service().SendUserMsg(&cntl, &req, &rsp, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  // 1 means no client is registered under that user id.
  EXPECT_EQ(rsp.result(), 1);

  req.set_userid("alice");  // this process
  // The controller is reset before it is reused for the second call.
  cntl.Reset();
  cntl.SetTimeout(5000);
  hub_service().SendUserMsg(&cntl, &req, &rsp, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  // For a user that is connected, the hub passes back the result of the delivery itself.
  EXPECT_EQ(rsp.result(), 0) << "the delivery's result";
  Received got;
  ASSERT_TRUE(NextReceived(&got, 5000));
  EXPECT_EQ(got.text, "lost");
}

TEST_F(Relay, FaultyFramesAreAnsweredAndDropped) {
  hubtest::Strict strict;
  strict.set_id(7);
  hubtest::Unhandled unhandled;
  unhandled.set_text("nobody listens");
  // Results: 1 for a bad length or no handler, 2 for an empty or unknown type, 3 for a body that
  // does not parse. "name longer than the frame" declares a length of 12 but a name length of 200,
  // which exceeds 12-4 = 8.
  const struct {
    const char* what;
    std::string frame;
    int result;
  } cases[] = {
      {"empty", "", 1},
      {"8 bytes", Word(4) + Word(0), 1},
      {"length word off by one", Word(31) + Word(16) + "hubtest.Greeting" + "xxxxxxxxxx", 1},
      {"name longer than the frame", Word(12) + Word(200) + "hubtest.", 1},
      {"empty type name", Frame("", "\x0a\x01x"), 2},
      {"unknown type", Frame("no.such.Type", ""), 2},
      {"body does not parse", Frame("hubtest.Greeting", "\x0a\x05x"), 3},
      {"required field missing", Frame("hubtest.Strict", ""), 3},
      {"no handler for the type", hubclient::MakeTypedMessageFrame(unhandled), 1},
      {"handled", hubclient::MakeTypedMessageFrame(MakeGreeting("framed")), 0},
      {"complete body, no handler", hubclient::MakeTypedMessageFrame(strict), 1},
  };
  // Marks the log's size so that only lines written by these deliveries are searched.
  size_t log_from = LogSize();
  for (const auto& c : cases) EXPECT_EQ(Deliver(c.frame), c.result) << c.what;

  Received got;
  ASSERT_TRUE(NextReceived(&got, 5000));
  EXPECT_EQ(got.text, "framed");
  // A short 200 ms wait is enough to show that neither unhandled type queued an entry.
  EXPECT_FALSE(NextReceived(&got, 200)) << "nothing else reached a handler";
  std::string log = LogSince(log_from);
  for (const char* line :
       {"[ERROR] - NotifyMapMessageReq : Wrong msgBodyLen, Abort",
        "[ERROR] - NotifyMapMessage : msgBodyLen != msgLen + 4",
        "[ERROR] - NotifyMapMessage : msgTypeLen > msgLen - 4, Abort",
        "[ERROR] - NotifyMapMessage : createMessage return Msg == NULL, Abort, strMsgType = "
        "no.such.Type",
        "[ERROR] - NotifyMapMessage : ParseFromArray failed, Abort",
        "[ERROR] - Discarding Unknown Message : [hubtest.Unhandled]"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// The hub may read the log files this system writes in the client's folder,
// and nothing else there: not the login store, not a file behind a link or
// a second name, not a path; a refused name reaches the log escaped.
TEST_F(Relay, ClientLogServesOnlyTheSystemsLogFiles) {
  hubclient::GetClientLogRsp rsp = GetLog(nullptr);
  // An absent name is answered with 1, not treated as "hubclient.log".
  EXPECT_EQ(rsp.result(), 1) << "the declared default does not count";
  EXPECT_FALSE(rsp.has_log_info());

  const std::string log_name = "hubclient.log";
  rsp = GetLog(&log_name);
  ASSERT_EQ(rsp.result(), 0);
  ASSERT_FALSE(rsp.log_info().empty());
  // Compares only a prefix, because the log keeps growing after the reply is built.
  EXPECT_EQ(ReadFile(log_name).compare(0, rsp.log_info().size(), rsp.log_info()), 0);
  EXPECT_FALSE(rsp.has_is_debug());

  // A backup of 12 MiB: the first 10 MiB come back.
  std::string big(12 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  const std::string backup = "hubclient.log.3";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // GetLog reads it.
  std::ofstream(backup, std::ios::binary) << big;
  rsp = GetLog(&backup);
  ASSERT_EQ(rsp.result(), 0);
  ASSERT_EQ(rsp.log_info().size(), 10485760u);
  EXPECT_EQ(rsp.log_info(), big.substr(0, 10485760));
  std::remove(backup.c_str());

  std::ofstream("login.ini") << "the login store";
  std::ofstream("notes.txt") << "not a log";
  ::mkdir("a_folder", 0755);
  // Removes leftovers first, because link and symlink fail when the name already exists.
  for (const char* name : {"hubclient.log.7", "update.log", "update.log.1"}) std::remove(name);
  // The hard link gives login.ini a second name, so the service refuses it as having "more than
  // one link".
  ASSERT_EQ(::link("login.ini", "hubclient.log.7"), 0);  // a log's name for the login store
  ASSERT_EQ(::symlink("login.ini", "update.log"), 0);
  size_t log_from = LogSize();
  // Each name must be refused with 2 and no content: paths, links, unlisted names and bad backup
  // indexes alike.
  for (const std::string name :
       {"", ".", "..", "login.ini", "notes.txt", "hubclient.log.7", "update.log", "hubclient.log.0",
        "hubclient.log.x", "hubclient.log.1234", "../hubclient_tests/hubclient.log",
        "/etc/hostname", "a_folder/hubclient.log", "a_folder", "update.log.1", "..\\hubclient.log",
        "QtLog\n2030-01-01 00:00:00 [ERROR] - forged"}) {
    rsp = GetLog(&name);
    EXPECT_EQ(rsp.result(), 2) << name;
    EXPECT_TRUE(rsp.log_info().empty()) << name;
  }
  const std::string log = LogSince(log_from);
  EXPECT_NE(log.find("GetClientLog refused file name : login.ini"), std::string::npos);
  EXPECT_NE(log.find("GetClientLog refused file name : hubclient.log.7 (more than one link)"),
            std::string::npos);
  // The newline is logged as \x0a, so the forged text cannot start a log line of its own.
  EXPECT_NE(log.find("GetClientLog refused file name : QtLog\\x0a2030-01-01"), std::string::npos);
  EXPECT_EQ(log.find("\n2030-01-01 00:00:00 [ERROR] - forged"), std::string::npos);
  // Cleans up, so later tests and later runs start without these files.
  for (const char* name : {"hubclient.log.7", "update.log", "login.ini", "notes.txt"}) {
    std::remove(name);
  }
}

TEST_F(Relay, LogOptionsChangeOnlyWhatTheRequestCarries) {
  hubclient::Logger& logger = hubclient::Logger::Instance(true);
  bool was_debug = false;
  int was_max = 0;
  // The options are saved first and restored by the last request, so later tests see them
  // unchanged.
  logger.getLogOptions(was_debug, was_max);

  auto set = [&](const hubclient::SetLogOptionsReq& req) {
    hubclient::SetLogOptionsRsp rsp;
    pbrpc::RpcController cntl;
    cntl.SetTimeout(10000);
    client_service().SetLogOptions(&cntl, &req, &rsp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(rsp.result(), 0);
  };
  bool is_debug = false;
  int max_index = 0;

  hubclient::SetLogOptionsReq only_debug;
  // Only is_debug is set, so the max index must keep its old value.
  only_debug.set_is_debug(!was_debug);
  set(only_debug);
  logger.getLogOptions(is_debug, max_index);
  EXPECT_EQ(is_debug, !was_debug);
  EXPECT_EQ(max_index, was_max);

  hubclient::SetLogOptionsReq only_max;
  // Only the max index is set, so is_debug must keep the value flipped above.
  only_max.set_logfile_max_index(9);
  set(only_max);
  logger.getLogOptions(is_debug, max_index);
  EXPECT_EQ(is_debug, !was_debug);
  EXPECT_EQ(max_index, 9);

  hubclient::SetLogOptionsReq both;
  both.set_is_debug(was_debug);
  both.set_logfile_max_index(was_max);
  set(both);
  logger.getLogOptions(is_debug, max_index);
  EXPECT_EQ(is_debug, was_debug);
  EXPECT_EQ(max_index, was_max);
}

}  // namespace
