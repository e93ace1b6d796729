// Worker threads that run posted jobs: the engine of ThreadGroup, and the
// callback and service threads of clients and servers.
#pragma once

#include <boost/function.hpp>
#include <memory>
#include <string>

namespace pbrpc {
namespace internal {

struct WorkerPoolState;

// The jobs of one source (a connection's calls), which the pool takes in
// turn with the jobs of the other sources: a source with many jobs queued
// holds up another's by at most one job each turn. Guarded by the pool's
// lock; opaque to everyone else.
struct WorkerLane;

class WorkerPool {
 public:
  WorkerPool(int threads, const std::string& name);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (job dropped) once stopping. Jobs posted without a lane share
  // one lane of their own.
  bool Post(const boost::function<void()>& job);
  bool Post(const boost::function<void()>& job, const std::shared_ptr<WorkerLane>& lane);
  // A lane for the jobs of one source.
  std::shared_ptr<WorkerLane> NewLane();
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
