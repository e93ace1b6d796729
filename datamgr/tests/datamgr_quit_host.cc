// A host program of the data manager, for the tests of its end: it starts
// the hub client, initialises the one data manager on the catalogue
// stand-in and then reads commands from its standard input:
//
//   download <local folder> <kind> <id>   queues the download of a catalogue
//                                         item; answers "@ queued <n> <1|0>"
//                                         (request n, queued or not)
//   quit                                  answers "@ quitting" and returns
//                                         from main: the data manager goes
//                                         with the process, as when a host
//                                         quits
//
// It writes "@ threads <n>" (the ideal thread count, the size of the data
// manager's pool), "@ init <result>" and, for every progress call of request
// n, "@ progress <n> <result> <percent>" (from any thread).
//
// Usage: datamgr_quit_host <hub address> <catalogue address> <token>
#include <QPair>
#include <QString>
#include <QThread>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "datamgr/DvDataMgr.h"
#include "hubclient/hubclient.h"
#include "pbrpc/pbrpc.h"

namespace {

std::mutex g_out;
// The host's channels, as a host keeps them: they outlive the data manager,
// which goes only when the process ends (after main's objects).
pbrpc::RpcClient* g_client = nullptr;
pbrpc::RpcChannel* g_channel = nullptr;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <hub address> <catalogue address> <token>\n", argv[0]);
    return 2;
  }
  say("@ threads " + std::to_string(QThread::idealThreadCount()));
  if (!hubclient::StartHubClient(argv[1], nullptr)) {
    say("@ hub failed");
    return 1;
  }
  g_client = new pbrpc::RpcClient;
  g_channel = new pbrpc::RpcChannel(g_client, argv[2]);
  CDvDataMgr* dataMgr = CDvDataMgr::GetSinglePton();
  say("@ init " + std::to_string(dataMgr->initDataMgr(g_channel, g_channel, argv[3], "surveyor",
                                                      "KM001", 10000)));

  int requests = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "download") {
      std::string dir;
      int kind = -1;
      unsigned int id = 0;
      words >> dir >> kind >> id;
      const int n = ++requests;
      const bool queued =
          dataMgr->download(QString::fromStdString(dir), qMakePair(kind, id), true,
                            [n](const char*, int, int result, int percent) {
                              say("@ progress " + std::to_string(n) + " " + std::to_string(result) +
                                  " " + std::to_string(percent));
                            });
      say("@ queued " + std::to_string(n) + " " + (queued ? "1" : "0"));
    } else if (command == "quit") {
      say("@ quitting");
      return 0;
    }
  }
  return 0;
}
