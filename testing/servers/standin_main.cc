// kelmora-standin: the stand-in servers of the platform in one process.
//
//   kelmora-standin [--host 127.0.0.1] [--port 0] [--services a,b,...] [--list]
//
// Hosts the chosen services (all when --services is absent) and the control
// service on one port, prints "PORT <n>" on standard output once it listens,
// and serves until it receives SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "standin/host.h"

namespace {

std::set<std::string> SplitList(const std::string& text) {
  std::set<std::string> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) out.insert(item);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string port = "0";
  std::set<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = argv[++i];
    } else if (a == "--services" && i + 1 < argc) {
      wanted = SplitList(argv[++i]);
    } else if (a == "--list") {
      for (const auto& kv : standin::ServiceRegistry()) std::cout << kv.first << "\n";
      return 0;
    } else {
      std::cerr << "usage: kelmora-standin [--host H] [--port P] [--services a,b] [--list]\n";
      return 2;
    }
  }

  // Block the stop signals here; a waiting thread takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  standin::StandinHost server;
  for (const auto& name : wanted) {
    if (!standin::ServiceRegistry().count(name)) {
      std::cerr << "kelmora-standin: no service named " << name << "\n";
      return 2;
    }
  }
  for (const auto& kv : standin::ServiceRegistry()) {
    if (wanted.empty() || wanted.count(kv.first)) kv.second(server);
  }
  if (!server.Start(host + ":" + port)) {
    std::cerr << "kelmora-standin: cannot listen on " << host << ":" << port << "\n";
    return 1;
  }
  std::cerr << "kelmora-standin: serving";
  for (const auto& n : server.service_names()) std::cerr << " " << n;
  std::cerr << " on " << host << ":" << server.port() << "\n";
  std::printf("PORT %d\n", server.port());
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.Stop();
  });
  server.Run();
  waiter.join();
  return 0;
}
