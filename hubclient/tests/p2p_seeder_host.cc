// hubclient_p2p_host: a block-sharing host program for the tests, run as a
// child process. It reports on standard error in lines that start with "@@ "
// and reads commands from standard input; end of input ends it.
//
//   hubclient_p2p_host seed <dir> <addresses|-> [<hub address> <user>]
//       Listens on 127.0.0.1 only. <addresses> (comma-separated) replace the
//       local host's resolved addresses ("-": the system's). With a hub it
//       starts the hub client and logs <user> in first ("@@ hub <result>").
//       Then starts sharing: "@@ started <0|1> <seeder address>".
//       Every PrepareBlock is reported as "@@ prepare <url> <thread name>".
//       Commands that set what PrepareBlock answers for <url>:
//         block <url> <size> keep|free   serve p2ptest::BlockBytes(url, size),
//                                        kept by the host or freed by the library
//         refuse <url> <code>            answer code
//         empty <url>                    answer 0 without data
//         slow <url> <ms>                wait (until the program ends at most),
//                                        then serve a 16-byte block
//       Other commands:
//         notice <block id> <hex>        DispatchMapMessage of the hex-encoded
//                                        P2PBlockList ("@@ sent <result>")
//         download <address> <url>       DownloadP2PBlock from one seeder
//                                        ("@@ downloaded <code> <size>")
//   hubclient_p2p_host faulty <dir>
//       A faulty peer: serves P2PBlockShareService on 127.0.0.1 without the
//       library ("@@ faulty <address>"); blockUrl "<size>:<bytes>" answers
//       result 0 with that blockSize and blockBytes, "noresult" answers
//       without result.
#include <pthread.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "hubclient/hubclient.h"
#include "p2p_blockshare_service.pb.h"
#include "p2p_test_support.h"
#include "pbrpc/pbrpc.h"

namespace {

std::mutex g_report_mu;

void Report(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_report_mu);
  std::fprintf(stderr, "@@ %s\n", line.c_str());
  std::fflush(stderr);
}

std::string ThreadName() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

struct Answer {
  enum Kind { kBlock, kRefuse, kEmpty, kSlow } kind = kRefuse;
  size_t size = 0;
  bool free_it = false;
  int code = 0;
  int wait_ms = 0;
  std::string bytes;  // kBlock: the block
};

class Host : public hubclient::P2PBlockShareCallback {
 public:
  void Set(const std::string& url, Answer answer) {
    if (answer.kind == Answer::kBlock) answer.bytes = p2ptest::BlockBytes(url, answer.size);
    std::lock_guard<std::mutex> lock(mu_);
    answers_[url] = answer;
  }
  // Wakes the slow answers: the program ends.
  void Quit() {
    std::lock_guard<std::mutex> lock(mu_);
    quitting_ = true;
    cv_.notify_all();
  }

  bool NotifyShareOffer(boost::shared_ptr<google::protobuf::Message>,
                        std::list<hubclient::p2p_block>,
                        std::list<hubclient::p2p_block>&) override {
    return false;
  }
  bool NotifyBlockData(boost::shared_ptr<google::protobuf::Message>,
                       boost::shared_ptr<google::protobuf::Message>, char*, unsigned int) override {
    return true;
  }
  bool NotifyBlockError(boost::shared_ptr<google::protobuf::Message>,
                        boost::shared_ptr<google::protobuf::Message>, int) override {
    return true;
  }

  int PrepareBlock(const std::string& url, char** data, unsigned int* size,
                   bool* free_it) override {
    Report("prepare " + url + " " + ThreadName());
    std::unique_lock<std::mutex> lock(mu_);
    auto it = answers_.find(url);
    if (it == answers_.end()) return 404;
    const Answer& a = it->second;
    switch (a.kind) {
      case Answer::kRefuse:
        return a.code;
      case Answer::kEmpty:
        return 0;
      case Answer::kSlow:
        cv_.wait_for(lock, std::chrono::milliseconds(a.wait_ms), [&] { return quitting_; });
        return Copy(p2ptest::BlockBytes(url, 16), data, size, free_it);
      case Answer::kBlock:
        break;
    }
    if (a.free_it) return Copy(a.bytes, data, size, free_it);
    // The host's own bytes: they stay until the next Set of url.
    *data = const_cast<char*>(a.bytes.data());
    *size = static_cast<unsigned int>(a.bytes.size());
    *free_it = false;
    return 0;
  }

 private:
  // A copy for the library to free.
  static int Copy(const std::string& bytes, char** data, unsigned int* size, bool* free_it) {
    *data = new char[bytes.size()];
    std::memcpy(*data, bytes.data(), bytes.size());
    *size = static_cast<unsigned int>(bytes.size());
    *free_it = true;
    return 0;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool quitting_ = false;
  std::map<std::string, Answer> answers_;
};

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep)) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

int RunSeed(const std::string& addresses, const std::string& hub, const std::string& user) {
  hubclient::SetSeederListenHost("127.0.0.1");
  if (addresses != "-") {
    const std::vector<std::string> list = Split(addresses, ',');
    hubclient::SetLocalHostResolver([list](hubclient::LocalHostAddresses& out, std::string&) {
      out.hostName = "p2p-test-host";
      out.addresses = list;
      return true;
    });
  }
  std::string token;
  if (!hub.empty()) {
    bool started =
        hubclient::StartHubClient(hub, boost::shared_ptr<hubclient::ConnectionEventHandler>());
    Report("hub " +
           (started ? std::to_string(hubclient::Login(user, "pw", token)) : "start-failed"));
  }
  auto host = boost::make_shared<Host>();
  const bool started = hubclient::StartP2PShare(host);
  Report(std::string("started ") + (started ? "1 " : "0 ") + hubclient::GetMySeederAddress());

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, a, b, c;
    in >> command >> a >> b >> c;
    if (command == "block") {
      Answer answer;
      answer.kind = Answer::kBlock;
      answer.size = std::strtoul(b.c_str(), nullptr, 10);
      answer.free_it = c == "free";
      host->Set(a, answer);
    } else if (command == "refuse") {
      Answer answer;
      answer.code = std::atoi(b.c_str());
      host->Set(a, answer);
    } else if (command == "empty") {
      Answer answer;
      answer.kind = Answer::kEmpty;
      host->Set(a, answer);
    } else if (command == "slow") {
      Answer answer;
      answer.kind = Answer::kSlow;
      answer.wait_ms = std::atoi(b.c_str());
      host->Set(a, answer);
    } else if (command == "notice") {
      p2pblock::P2PBlockList notice;
      notice.ParsePartialFromString(p2ptest::FromHex(b));
      Report("sent " + std::to_string(hubclient::DispatchMapMessage(a, notice)));
      continue;
    } else if (command == "download") {
      hubclient::p2p_seeder seeder;
      seeder.seederAddress = a;
      seeder.blockUrl = b;
      boost::scoped_array<char> data;
      unsigned int size = 0;
      const int code = hubclient::DownloadP2PBlock({seeder}, data, size);
      Report("downloaded " + std::to_string(code) + " " + std::to_string(size));
      continue;
    } else {
      Report("unknown " + command);
      continue;
    }
    Report("set " + a);
  }
  host->Quit();
  hubclient::EndP2PShare();
  if (!hub.empty()) {
    hubclient::Logout(token);
    hubclient::EndHubClient();
  }
  return 0;
}

// A peer that answers what no seeder of the library would.
class FaultySeeder : public p2pblock::P2PBlockShareService {
 public:
  void DownloadBlock(google::protobuf::RpcController*, const p2pblock::DownloadBlockReq* request,
                     p2pblock::DownloadBlockRsp* response,
                     google::protobuf::Closure* done) override {
    const std::string& url = request->blockurl();
    const size_t colon = url.find(':');
    if (url != "noresult" && colon != std::string::npos) {
      response->set_result(0);
      response->set_blocksize(std::atoi(url.substr(0, colon).c_str()));
      response->set_blockbytes(url.substr(colon + 1));
    } else if (url != "noresult") {
      response->set_result(98);
    }
    done->Run();
  }
};

int RunFaulty() {
  pbrpc::RpcServer server;
  server.RegisterService(new FaultySeeder, true);
  if (!server.Start("127.0.0.1:0")) {
    Report("faulty start-failed");
    return 1;
  }
  Report("faulty 127.0.0.1:" + std::to_string(server.ListenPort()));
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || ::chdir(argv[2]) != 0) {
    std::fprintf(stderr, "usage: hubclient_p2p_host seed|faulty <dir> ...\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "seed" && (argc == 4 || argc == 6)) {
    return RunSeed(argv[3], argc == 6 ? argv[4] : "", argc == 6 ? argv[5] : "");
  }
  if (mode == "faulty" && argc == 3) return RunFaulty();
  std::fprintf(stderr, "usage: hubclient_p2p_host seed|faulty <dir> ...\n");
  return 2;
}
