// hubclient_test_peer: a second hub client process for the tests. It reports
// on standard error, in lines that start with "@@ ", and reads commands from
// standard input; the library's own console log goes to standard output.
//
//   hubclient_test_peer logopts <dir>
//       logs one debug and one info line in <dir>, then reports
//       "@@ debug=<0|1> max=<backups>".
//   hubclient_test_peer roll <dir> <kib>
//       writes <kib> one-KiB lines at info into <dir>'s hubclient.log, then
//       reports "@@ inherited log handles=<n>": the descriptors of the log
//       that a program started now would inherit.
//   hubclient_test_peer peer <dir> <hub address> <user>
//       starts the client, logs <user> in and reports "@@ ready <result>".
//       Each relayed Greeting is reported as "@@ got <text> <thread name>";
//       one whose text starts with "ping:" is answered to its sender with
//       "pong:" and the rest. Commands: "send <user> <text>",
//       "dispatch <block> <text>". End of input logs out and stops.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "hubclient/hubclient.h"
#include "relay_test.pb.h"
#include "testsupport/descriptors.h"

namespace {

std::mutex g_report_mu;
std::string g_user;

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

void OnGreeting(google::protobuf::Message* msg) {
  auto* greeting = static_cast<hubtest::Greeting*>(msg);
  Report("got " + greeting->text() + " " + ThreadName());
  if (greeting->text().rfind("ping:", 0) == 0) {
    hubtest::Greeting reply;
    reply.set_text("pong:" + greeting->text().substr(5));
    reply.set_from(g_user);
    hubclient::SendUserMessage(greeting->from(), reply);
  }
}

const hubclient::DispatcherRegHelper g_greeting(hubtest::Greeting::descriptor(), &OnGreeting);

int Usage() {
  std::fprintf(stderr, "usage: hubclient_test_peer logopts|roll|peer <dir> ...\n");
  return 2;
}

int RunPeer(const std::string& hub, const std::string& user) {
  g_user = user;
  if (!hubclient::StartHubClient(hub, boost::shared_ptr<hubclient::ConnectionEventHandler>())) {
    Report("ready start-failed");
    return 1;
  }
  std::string token;
  int result = hubclient::Login(user, "secret", token);
  Report("ready " + std::to_string(result));
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, target, text;
    in >> command >> target;
    std::getline(in >> std::ws, text);
    hubtest::Greeting greeting;
    greeting.set_text(text);
    greeting.set_from(user);
    if (command == "send") {
      Report("sent " + std::to_string(hubclient::SendUserMessage(target, greeting)));
    } else if (command == "dispatch") {
      Report("sent " + std::to_string(hubclient::DispatchMapMessage(target, greeting)));
    }
  }
  hubclient::Logout(token);
  hubclient::EndHubClient();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  if (::chdir(argv[2]) != 0) {
    std::perror("chdir");
    return 2;
  }
  if (mode == "logopts") {
    hubclient::Logger& logger = hubclient::Logger::Instance(true);
    logger.debug("test peer debug line");
    logger.info("test peer info line");
    bool is_debug = false;
    int max_index = 0;
    logger.getLogOptions(is_debug, max_index);
    Report(std::string("debug=") + (is_debug ? "1" : "0") + " max=" + std::to_string(max_index));
    return 0;
  }
  if (mode == "roll" && argc == 4) {
    hubclient::Logger& logger = hubclient::Logger::Instance(true);
    const std::string line(1000, 'x');
    for (long i = 0, n = std::atol(argv[3]); i < n; ++i) logger.info(line);
    // The handles to the log (reopened at each roll-over) that a program
    // started now would inherit.
    int inherited = 0;
    for (const testsupport::Descriptor& d : testsupport::InheritableDescriptors())
      inherited += d.target.find("/hubclient.log") != std::string::npos;
    Report("inherited log handles=" + std::to_string(inherited));
    return 0;
  }
  if (mode == "peer" && argc == 5) return RunPeer(argv[3], argv[4]);
  return Usage();
}
