// standinctl: looks at and steers a running kelmora-standin from a shell.
//
//   standinctl <host:port> status
//   standinctl <host:port> calls [method]     (the calls received, oldest first)
//   standinctl <host:port> clear [method]     (forget the rules)
//   standinctl <host:port> fail <method> <text>
//   standinctl <host:port> delay <method> <ms>
//   standinctl <host:port> drop <method>
//   standinctl <host:port> drop-connections
//
// Methods are full names ("package.Service.Method", or "*" for every method).
// A rule that the stand-in refuses (a method it does not host, for instance)
// ends the command with status 1 and the stand-in's reason on standard error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "standin/control_client.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: standinctl <host:port> status|calls [m]|clear [m]|fail m text|delay m ms|"
                 "drop m|drop-connections\n");
    return 2;
  }
  bool failed = false;
  standin::SetControlErrorHandler([&failed](const std::string& message) {
    failed = true;
    std::fprintf(stderr, "standinctl: %s\n", message.c_str());
  });
  standin::ControlClient ctl(argv[1]);
  std::string cmd = argv[2];
  std::string arg = argc > 3 ? argv[3] : "";
  if (cmd == "status") {
    kelmora::standin::StatusRsp st;
    if (!ctl.Status(&st)) {
      std::fprintf(stderr, "standinctl: no answer from %s\n", argv[1]);
      return 1;
    }
    std::printf("pid %d, port %d, %d connection(s), services:", st.pid(), st.port(),
                st.connections());
    for (const auto& s : st.services()) std::printf(" %s", s.c_str());
    std::printf("\n");
    return 0;
  }
  if (cmd == "calls") {
    auto calls = ctl.Calls(arg);
    if (failed) return 1;
    for (const auto& c : calls) {
      std::printf("%8lld ms  %-50s from %s (%zu bytes)\n", static_cast<long long>(c.at_ms()),
                  c.method().c_str(), c.peer().c_str(), c.request().size());
    }
    return 0;
  }
  bool ok = false;
  if (cmd == "clear")
    ok = ctl.Clear(arg);
  else if (cmd == "fail" && argc > 4)
    ok = ctl.Fail(arg, argv[4]) > 0;
  else if (cmd == "delay" && argc > 4)
    ok = ctl.Delay(arg, std::atoi(argv[4])) > 0;
  else if (cmd == "drop" && argc > 3)
    ok = ctl.Drop(arg) > 0;
  else if (cmd == "drop-connections")
    ok = ctl.DropConnections();
  else {
    std::fprintf(stderr, "standinctl: unknown command %s\n", cmd.c_str());
    return 2;
  }
  return ok ? 0 : 1;
}
