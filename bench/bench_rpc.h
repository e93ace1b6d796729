// Pieces of the RPC echo benchmark shared by its driver and its two RPC
// stacks: the client interface each stack implements, the keeper of calls
// in flight, and the server entry points run in a child process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "echo_bench.pb.h"

namespace kelmora {
namespace bench {

// Keeps a number of asynchronous calls in flight and counts those that end.
// A stack's completion handler calls Finished() and starts the next call of
// that slot when it returns true. Thread-safe.
class InflightRun {
 public:
  explicit InflightRun(int slots) : active_(slots) {}

  // Records one ended call; false once the run is stopping (the slot then
  // retires instead of calling again).
  bool Finished(bool ok, const std::string& error) {
    if (ok) {
      completed_.fetch_add(1, std::memory_order_relaxed);
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      if (error_.empty()) error_ = error;
      failed_ = true;
    }
    if (!stopping_.load(std::memory_order_acquire) && !failed_.load()) return true;
    Retire();
    return false;
  }
  // A slot that could not start a call retires at once.
  void Retire() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--active_ == 0) cv_.notify_all();
  }
  int64_t completed() const { return completed_.load(std::memory_order_relaxed); }
  void Stop() { stopping_.store(true, std::memory_order_release); }
  // Waits until every slot retired; false after timeout_ms.
  bool WaitAllRetired(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return active_ == 0; });
  }
  bool failed() const { return failed_.load(); }
  std::string error() {
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
  }

 private:
  std::atomic<int64_t> completed_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int active_;
  std::string error_;
};

// One connection to an echo server of one stack.
class EchoClient {
 public:
  virtual ~EchoClient() = default;
  // One blocking echo. False with *error set when the call failed.
  virtual bool Echo(const EchoRequest& request, EchoResponse* response, std::string* error) = 0;
  // Starts `slots` asynchronous echoes of request, each slot calling again
  // as soon as its previous call ended, until run->Stop(). Completion
  // handlers run on the stack's own threads.
  virtual void StartInflight(const EchoRequest& request, int slots, InflightRun* run) = 0;
  // Releases what StartInflight allocated; only after every slot retired.
  virtual void EndInflight() = 0;
};

// Connects to 127.0.0.1:port. Null with *error set on failure.
std::unique_ptr<EchoClient> MakePbrpcClient(int port, std::string* error);
// Serves the echo on 127.0.0.1 at a free port, prints "PORT <n>" on stdout
// and serves until standard input closes. Returns the exit status.
int ServePbrpc();

#if KELMORA_BENCH_GRPC
std::unique_ptr<EchoClient> MakeGrpcClient(int port, std::string* error);
// callback false: the synchronous server API; true: the callback API.
int ServeGrpc(bool callback);
#endif

// Blocks until standard input reaches its end (the driver closed it).
void WaitForStdinEof();

}  // namespace bench
}  // namespace kelmora
