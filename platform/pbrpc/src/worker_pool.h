// Worker threads that run posted jobs: the engine of ThreadGroup, and the
// callback and service threads of clients and servers.
#pragma once

#include <boost/function.hpp>
#include <memory>
#include <string>

namespace pbrpc {
namespace internal {

struct WorkerPoolState;

class WorkerPool {
 public:
  WorkerPool(int threads, const std::string& name);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (job dropped) once stopping.
  bool Post(const boost::function<void()>& job);
  // Refuses new jobs, runs the ones queued, joins the threads. From one of
  // the pool's own threads it does not wait: the threads end after the queue.
  void Stop();
  int size() const;
  size_t pending() const;

 private:
  std::shared_ptr<WorkerPoolState> state_;
};

}  // namespace internal
}  // namespace pbrpc
