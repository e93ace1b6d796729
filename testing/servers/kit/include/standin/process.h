// Starts the stand-in executable as a real process for a test, and ends it
// by its process id.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "standin/control_client.h"
#include "standinkit_export.h"

namespace testsupport {
class ChildProcess;
}

namespace standin {

class STANDINKIT_EXPORT StandinProcess {
 public:
  // services: the names to host ("hub", "account", ...); empty hosts all.
  // host: the loopback address to listen on (any 127.0.0.N), so that a test
  // can run a stand-in on a fixed port beside other tests.
  explicit StandinProcess(std::vector<std::string> services = {},
                          std::vector<std::string> extra_args = {}, std::string host = "127.0.0.1");
  ~StandinProcess();  // Stop()

  // Spawns the stand-in on its host at port (0: a free port chosen by the
  // stand-in) and waits until it listens. False when it did not start. The
  // stand-in ends by itself when this process ends without stopping it
  // (kelmora-standin --end-with-parent), from whichever thread it started.
  bool Start(int port = 0);
  // SIGTERM, then SIGKILL after a grace period; reaps the process. A
  // stand-in that does not end cleanly on the SIGTERM (an exit code other
  // than 0, as a sanitizer's report at its exit gives, a signal of its own
  // such as an abort, or the SIGKILL after the grace) is reported to the
  // error handler (SetControlErrorHandler), which fails the test that
  // started it: what its standard error said goes with the test's output.
  void Stop();
  // Ends the process as Stop does and starts a new one on the same port
  // after down_ms: every connection drops and all state and rules are lost.
  bool Restart(int down_ms = 0);

  bool running() const;
  pid_t pid() const;
  int port() const { return port_; }
  const std::string& host() const { return host_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  ControlClient& control();

  // Path of the stand-in executable: $KELMORA_BIN_DIR/kelmora-standin, else
  // beside the running program.
  static std::string ExecutablePath();

  // How long Stop waits after SIGTERM before SIGKILL: the bound of every
  // wait of a test for an event (testsupport::kEventWaitMs), which a
  // stand-in that ends as asked never reaches, also under a sanitizer on a
  // loaded machine.
  static constexpr int kStopGraceMs = 120 * 1000;

 private:
  std::vector<std::string> services_;
  std::vector<std::string> extra_args_;
  std::string host_;
  std::unique_ptr<testsupport::ChildProcess> child_;
  int port_ = 0;
  std::unique_ptr<ControlClient> control_;
};

}  // namespace standin
