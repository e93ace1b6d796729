/*
 * Runs one thread per single-threaded io_context and hands the contexts to connections round
 * robin. Each context holds a work guard, so its run() does not return while it has nothing to do.
 * Stop drops the guards so each run() returns once its work is done, waits up to three seconds,
 * stops any context still running, and then joins the threads.
 */
#include "io_pool.h"

#include <pthread.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include "log.h"

namespace pbrpc {
namespace internal {

IoPool::IoPool(int threads, const std::string& name) {
  // A count below one still gets one context, so Next never takes a modulus by zero.
  if (threads < 1) threads = 1;
  // Linux allows thread names of at most 16 bytes with the terminator, hence 15.
  std::string thread_name = name.substr(0, 15);
  for (int i = 0; i < threads; ++i) {
    auto ctx = std::make_shared<boost::asio::io_context>(1);
    // Makes the context's reactor now (its descriptors included): made on
    // first use instead, it could fail later, at a descriptor limit.
    boost::asio::steady_timer reactor_now(*ctx);
    contexts_.push_back(ctx);
    guards_.emplace_back(new Guard(ctx->get_executor()));
  }
  // Set before any thread starts, so a thread that finishes at once cannot decrement it before it
  // holds the full count.
  running_ = threads;
  for (int i = 0; i < threads; ++i) {
    auto ctx = contexts_[i];
    threads_.emplace_back([this, ctx, thread_name] {
      pthread_setname_np(pthread_self(), thread_name.c_str());
      // A throwing handler leaves run(); the loop logs it and runs the context again, so the
      // thread ends only when run() returns normally.
      for (;;) {
        try {
          ctx->run();
          break;
        } catch (const std::exception& e) {
          Log(LOG_ERROR, std::string("pbrpc: an I/O handler threw: ") + e.what());
        }
      }
      running_.fetch_sub(1);
    });
    ids_.push_back(threads_.back().get_id());
  }
}

IoPool::~IoPool() { Stop(); }

std::shared_ptr<boost::asio::io_context> IoPool::Next() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

bool IoPool::OnPoolThread() const {
  auto self = std::this_thread::get_id();
  for (auto id : ids_) {
    if (id == self) return true;
  }
  return false;
}

void IoPool::Stop() {
  if (stopped_) return;
  stopped_ = true;
  guards_.clear();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (running_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (running_.load() > 0) {
    for (auto& ctx : contexts_) ctx->stop();
  }
  for (auto& t : threads_) {
    // A thread cannot join itself, so when Stop runs on a pool thread that thread is detached
    // instead.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

}  // namespace internal
}  // namespace pbrpc
