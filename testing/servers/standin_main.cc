// kelmora-standin: the stand-in servers of the platform in one process.
//
//   kelmora-standin [--host 127.0.0.1] [--port 0] [--listen-fd N]
//                   [--services a,b,...] [--set key=value]...
//                   [--end-with-parent PID] [--list]
//
// Hosts the chosen services (all when --services is absent) and the control
// service on one port, prints "PORT <n>" on standard output once it listens,
// and serves until it receives SIGTERM or SIGINT. Each --set stores a setting
// that the services read when they are added (StandinHost::Setting). With
// --listen-fd it serves on descriptor N, a TCP socket that listens already
// (one it inherited), instead of listening on --host and --port.
//
// With --end-with-parent it also ends, as on SIGTERM, when process PID, the
// one that started it, ends however it ends (a sanitizer's abort, SIGKILL),
// so that it does not hold its port for ever; it exits at once when PID is
// no longer its parent when it starts. The kit's StandinProcess passes it;
// the demo's stand-ins, which outlive the script that starts them, do not.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "standin/host.h"

namespace {

// The parent-death signal. The kernel sends it when the thread that started
// this process ends, which need not end the process: the stand-in then has
// another thread of the same process as its parent, and serves on.
constexpr int kParentEndedSignal = SIGUSR2;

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
  int listen_fd = -1;
  pid_t parent = 0;
  std::set<std::string> wanted;
  std::vector<std::pair<std::string, std::string>> settings;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = argv[++i];
    } else if (a == "--listen-fd" && i + 1 < argc) {
      listen_fd = std::atoi(argv[++i]);
    } else if (a == "--end-with-parent" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      parent = static_cast<pid_t>(std::atoi(argv[++i]));
    } else if (a == "--services" && i + 1 < argc) {
      wanted = SplitList(argv[++i]);
    } else if (a == "--set" && i + 1 < argc && std::strchr(argv[i + 1], '=')) {
      std::string kv = argv[++i];
      size_t eq = kv.find('=');
      settings.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else if (a == "--list") {
      for (const auto& kv : standin::ServiceRegistry()) std::cout << kv.first << "\n";
      return 0;
    } else {
      std::cerr << "usage: kelmora-standin [--host H] [--port P] [--listen-fd N] "
                   "[--services a,b] [--set key=value]... [--end-with-parent PID] [--list]\n";
      return 2;
    }
  }

  // Block the stop signals here; a waiting thread takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  if (parent > 0) sigaddset(&stop_signals, kParentEndedSignal);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Set before the parent is checked: a parent that ends after the check
  // sends the signal, one that ended before it has left this process to
  // another (init, a subreaper) already.
  if (parent > 0) {
    if (::prctl(PR_SET_PDEATHSIG, kParentEndedSignal) != 0) {
      std::cerr << "kelmora-standin: cannot end with its parent: " << std::strerror(errno) << "\n";
      return 1;
    }
    if (::getppid() != parent) {
      std::cerr << "kelmora-standin: process " << parent
                << ", which started it, has ended; not serving\n";
      return 1;
    }
  }

  standin::StandinHost server;
  // The address the process listens on, for services that listen on ports
  // of their own or call back into it (the general share reaches its
  // file-transfer service there).
  server.SetSetting("standin.host", host);
  for (const auto& kv : settings) server.SetSetting(kv.first, kv.second);
  for (const auto& name : wanted) {
    if (!standin::ServiceRegistry().count(name)) {
      std::cerr << "kelmora-standin: no service named " << name << "\n";
      return 2;
    }
  }
  for (const auto& kv : standin::ServiceRegistry()) {
    if (wanted.empty() || wanted.count(kv.first)) kv.second(server);
  }
  if (listen_fd >= 0 ? !server.server().StartOnListeningSocket(listen_fd)
                     : !server.Start(host + ":" + port)) {
    std::cerr << "kelmora-standin: cannot listen on "
              << (listen_fd >= 0 ? "descriptor " + std::to_string(listen_fd) : host + ":" + port)
              << "\n";
    return 1;
  }
  std::cerr << "kelmora-standin: serving";
  for (const auto& n : server.service_names()) std::cerr << " " << n;
  std::cerr << " on " << host << ":" << server.port() << "\n";
  std::printf("PORT %d\n", server.port());
  std::fflush(stdout);

  std::thread waiter([&] {
    for (;;) {
      int sig = 0;
      sigwait(&stop_signals, &sig);
      if (sig != kParentEndedSignal) break;
      // Each line in one write: the parent's lines may go to the same stream.
      if (::getppid() != parent) {
        std::cerr << "kelmora-standin: process " + std::to_string(parent) +
                         ", which started it, has ended\n";
        break;
      }
      // The signal stays set for the thread of the parent that is its
      // parent now.
      std::cerr << "kelmora-standin: the thread that started it has ended; process " +
                       std::to_string(parent) + " runs on\n";
    }
    server.Stop();
  });
  server.Run();
  waiter.join();
  return 0;
}
