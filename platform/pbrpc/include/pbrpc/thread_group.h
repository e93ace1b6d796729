// A pool of worker threads that run posted jobs.
#pragma once

#include <boost/function.hpp>
#include <memory>
#include <string>

#include "pbrpc_export.h"

namespace pbrpc {

namespace internal {
struct ThreadGroupState;
}

class PBRPC_EXPORT ThreadGroup {
 public:
  // threads is at least 1. name (at most 15 characters) names the threads.
  explicit ThreadGroup(int threads, const std::string& name = "pbrpc-group");
  // Runs the jobs already posted, then joins the threads. Called from one of
  // the group's own threads, it returns at once and the threads end after
  // the jobs already posted.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Queues job; it runs later on one of the group's threads, never on the
  // caller's. A group of one thread runs its jobs one at a time, in the order
  // posted. Returns false (and drops job) once the group is shutting down.
  bool post(const boost::function<void()>& job);

  int size() const;
  // Jobs posted and not yet started.
  size_t pending() const;

 private:
  std::shared_ptr<internal::ThreadGroupState> state_;
};

}  // namespace pbrpc
