#include "standin/process.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "testsupport/child_process.h"

namespace standin {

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
  if (!child_->Start(options)) return false;
  // The stand-in prints "PORT <n>" once it listens.
  const std::optional<std::string> got = child_->ReadTagged(testsupport::Stream::kStdout, "PORT ", 10000);
  const int listening = got ? std::atoi(got->c_str()) : 0;
  if (listening <= 0) {
    Stop();
    return false;
  }
  port_ = listening;
  control_.reset(new ControlClient(address()));
  return true;
}

void StandinProcess::Stop() {
  control_.reset();
  child_->End();
}

bool StandinProcess::Restart(int down_ms) {
  int port = port_;
  Stop();
  if (down_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(down_ms));
  // The port may be held briefly by the kernel; try again for a short while.
  for (int i = 0; i < 50; ++i) {
    if (Start(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

ControlClient& StandinProcess::control() { return *control_; }

}  // namespace standin
