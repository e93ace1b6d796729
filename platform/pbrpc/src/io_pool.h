// A set of single-threaded I/O contexts: each connection lives on one of
// them, so its reads and writes never need a strand.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pbrpc {
namespace internal {

class IoPool {
 public:
  IoPool(int threads, const std::string& name);
  ~IoPool();

  // The context for a new connection (round robin). Connections keep the
  // shared pointer, so a context outlives every socket on it.
  std::shared_ptr<boost::asio::io_context> Next();
  std::shared_ptr<boost::asio::io_context> At(size_t i) { return contexts_[i % contexts_.size()]; }

  // Lets the contexts run out of work (the caller closed every socket), then
  // joins the threads; after a grace period the contexts are stopped outright.
  void Stop();

  // True when the calling thread is one of this pool's.
  bool OnPoolThread() const;

 private:
  typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Guard;
  std::vector<std::shared_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::unique_ptr<Guard>> guards_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ids_;
  std::atomic<size_t> next_{0};
  std::atomic<int> running_{0};
  bool stopped_ = false;
};

}  // namespace internal
}  // namespace pbrpc
