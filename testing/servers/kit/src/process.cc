#include "standin/process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kit_errors.h"
#include "testsupport/child_process.h"
#include "testsupport/wait.h"

namespace standin {

static_assert(StandinProcess::kStopGraceMs == testsupport::kEventWaitMs,
              "a stand-in's end after SIGTERM is waited for as any event");

namespace {

// Why a stand-in that was sent SIGTERM did not end cleanly; empty when it
// did (its own exit with code 0, or the SIGTERM itself before it took the
// signal over).
std::string EndFault(const dvcommon::ExitStatus& status) {
  if (status.exited) {
    if (status.code == 0) return std::string();
    std::string fault = "ended with exit code " + std::to_string(status.code);
    if (status.code == 66) fault += " (ThreadSanitizer's code for a report)";
    if (status.code == 23) fault += " (LeakSanitizer's code for a leak)";
    return fault;
  }
  if (status.signal == SIGTERM) return std::string();
  if (status.signal == SIGKILL)
    return "did not end within " + std::to_string(StandinProcess::kStopGraceMs) +
           " ms of SIGTERM and was killed";
  return "was ended by signal " + std::to_string(status.signal) + " (" +
         ::strsignal(status.signal) + ")";
}

}  // namespace

StandinProcess::StandinProcess(std::vector<std::string> services,
                               std::vector<std::string> extra_args, std::string host)
    : services_(std::move(services)),
      extra_args_(std::move(extra_args)),
      host_(std::move(host)),
      child_(new testsupport::ChildProcess) {}

StandinProcess::~StandinProcess() { Stop(); }

std::string StandinProcess::ExecutablePath() { return testsupport::BinPath("kelmora-standin"); }

bool StandinProcess::running() const { return child_->running(); }

pid_t StandinProcess::pid() const { return child_->pid(); }

bool StandinProcess::Start(int port) {
  if (running()) return true;
  testsupport::ChildOptions options;
  options.argv = {ExecutablePath(), "--host", host_, "--port", std::to_string(port)};
  if (!services_.empty()) {
    std::string list;
    for (const auto& s : services_) list += (list.empty() ? "" : ",") + s;
    options.argv.push_back("--services");
    options.argv.push_back(list);
  }
  options.argv.insert(options.argv.end(), extra_args_.begin(), extra_args_.end());
  // It ends with this process, also when this one ends without stopping it
  // (a sanitizer's abort, a crash), and does not keep its port taken.
  options.argv.push_back("--end-with-parent");
  options.argv.push_back(std::to_string(::getpid()));
  if (!child_->Start(options)) return false;
  // The stand-in prints "PORT <n>" once it listens.
  const std::optional<std::string> got =
      child_->ReadTagged(testsupport::Stream::kStdout, "PORT ", testsupport::kEventWaitMs);
  const int listening = got ? std::atoi(got->c_str()) : 0;
  if (listening <= 0) {
    // Start's false is what the caller learns here; how it ended is its
    // standard error's story.
    child_->End(kStopGraceMs);
    return false;
  }
  port_ = listening;
  control_.reset(new ControlClient(address()));
  return true;
}

void StandinProcess::Stop() {
  control_.reset();
  if (!child_->running()) return;
  const std::string fault = EndFault(child_->End(kStopGraceMs));
  if (!fault.empty()) {
    std::string services;
    for (const auto& s : services_) services += (services.empty() ? "" : ", ") + s;
    ReportKitError("the stand-in at " + address() + " (" +
                   (services.empty() ? "every service" : services) + ") " + fault +
                   " when it was stopped; its standard error above says why");
  }
}

bool StandinProcess::Restart(int down_ms) {
  int port = port_;
  Stop();
  if (down_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(down_ms));
  // The port may be held briefly by the kernel; try again until it is free.
  return testsupport::WaitFor([&] { return Start(port); }, testsupport::kEventWaitMs, 100);
}

ControlClient& StandinProcess::control() { return *control_; }

}  // namespace standin
