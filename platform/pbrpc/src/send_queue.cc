/*
 * Implements a connection's outgoing frames: Send writes a frame straight from the calling thread
 * when the socket is open and idle, and otherwise queues it, possibly telling the caller to start
 * the I/O thread's writer. writing_ marks that some writer owns the socket, and in_place_ marks
 * that this writer is a caller working outside the lock; Shut waits on in_place_cv_ until that
 * caller ends. The writer loops Gather then Consume, and Gather releasing writing_ on an empty
 * queue is what lets the next Send write directly again. queued_bytes_ and answers_ count what is
 * still unwritten.
 */
#include "send_queue.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace pbrpc {
namespace internal {

// Frames queued before the socket existed stay queued; if there are any, writing_ is claimed here,
// so Send keeps queuing until the writer the caller starts has drained them.
bool SendQueue::Open(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  fd_ = fd;
  open_ = true;
  if (queue_.empty()) return false;
  writing_ = true;
  return true;
}

// Walks the head, then the body pieces or the single body buffer, skipping bytes already written:
// with written 10, a 6-byte head and a 20-byte body, the head is skipped and the one entry starts
// 4 bytes into the body, 16 long.
int OutFrame::Unwritten(struct iovec* iov, int max, size_t* bytes) {
  int cnt = 0;
  size_t skip = written;
  auto add = [&](char* base, size_t len) {
    if (skip >= len) {
      skip -= len;
      return;
    }
    // Pieces beyond max are left out of this call; they stay unwritten for the next one.
    if (cnt >= max) return;
    iov[cnt].iov_base = base + skip;
    iov[cnt++].iov_len = len - skip;
    *bytes += len - skip;
    skip = 0;
  };
  add(&head[0], head.size());
  if (pieces.empty()) {
    if (!body.empty()) add(body.data(), body.size());
  } else {
    for (const iovec& p : pieces) add(static_cast<char*>(p.iov_base), p.iov_len);
  }
  return cnt;
}

SendQueue::SendResult SendQueue::Send(OutFrame* frame, size_t max_pending, int* error) {
  OutFrame& f = *frame;
  const size_t total = f.size();
  std::lock_guard<std::mutex> lock(mu_);
  if (shut_) return kClosed;
  // A direct write happens only when no writer owns the socket and nothing is queued, so frames
  // keep their order.
  if (open_ && !writing_ && queue_.empty()) {
    // Write from the calling thread: no hand-off to the I/O thread.
    struct iovec iov[kMaxFrameIov];
    size_t bytes = 0;
    const int cnt = f.Unwritten(iov, kMaxFrameIov, &bytes);
    struct msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = cnt;
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(total)) return kWritten;
    // EAGAIN means the socket buffer is full, and is handled like a partial write of 0 bytes.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = errno;
      return kWriteFailed;
    }
    // The remainder is queued with its written offset, outside the max_pending check, and writing_
    // is claimed for the writer the caller must start.
    if (n > 0) f.written = static_cast<size_t>(n);
    queued_bytes_ += total - f.written;
    answers_ += f.answer;
    head_since_ = GetClock().Now();
    queue_.push_back(std::move(f));
    writing_ = true;
    return kStartWriter;
  }
  // With a writer busy: 900 bytes queued plus a 200-byte frame against max_pending 1000 gives
  // kFull.
  if (queued_bytes_ + total > max_pending) return kFull;
  queued_bytes_ += total;
  answers_ += f.answer;
  // Only a frame that becomes the head restarts the head clock; during an in-place write, the
  // in-place start time stands.
  if (queue_.empty() && !in_place_) head_since_ = GetClock().Now();
  queue_.push_back(std::move(f));
  return kQueued;
}

bool SendQueue::BeginInPlace(int* fd) {
  std::lock_guard<std::mutex> lock(mu_);
  // On success the caller owns the socket until EndInPlace, and every Send meanwhile queues behind
  // it.
  if (!open_ || shut_ || writing_ || !queue_.empty()) return false;
  writing_ = true;
  in_place_ = true;
  head_since_ = GetClock().Now();
  *fd = fd_;
  return true;
}

// Always clears in_place_ and wakes Shut; once the queue is shut, nothing else changes and false
// is returned.
bool SendQueue::EndInPlace(OutFrame* rest, bool failed) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    in_place_ = false;
    if (!shut_) {
      if (rest) {
        // The rest of the frame written in place heads the queue, since it
        // began to be written.
        queued_bytes_ += rest->size();
        answers_ += rest->answer;
        queue_.push_front(std::move(*rest));
        wake = true;
      } else if (!failed && !queue_.empty()) {
        head_since_ = GetClock().Now();
        wake = true;
      } else {
        // The write failed, or nothing waits: writing_ is released for the next direct Send.
        writing_ = false;
      }
    }
  }
  in_place_cv_.notify_all();
  return wake;
}

int SendQueue::Gather(struct iovec* iov, int max, int* fd, size_t* bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (shut_) return -1;
  // An empty queue releases writing_ and returns 0, so the writer stops.
  if (queue_.empty()) {
    writing_ = false;
    return 0;
  }
  int cnt = 0;
  *bytes = 0;
  for (auto& f : queue_) {
    if (cnt >= max) break;
    cnt += f.Unwritten(iov + cnt, max - cnt, bytes);
  }
  // Frames at the front are only removed by Consume, on the writer's
  // thread, and other threads only append: the pointers stay valid.
  *fd = fd_;
  return cnt;
}

// With n 30 and frames of 20 and 25 unwritten bytes, the first moves to finished and the second's
// written grows by 10.
void SendQueue::Consume(size_t n, std::vector<OutFrame>* finished) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t left = n;
  while (left > 0 && !queue_.empty()) {
    OutFrame& f = queue_.front();
    size_t remaining = f.size() - f.written;
    if (left >= remaining) {
      left -= remaining;
      queued_bytes_ -= remaining;
      answers_ -= f.answer;
      finished->push_back(std::move(f));
      queue_.pop_front();
      if (!queue_.empty()) head_since_ = GetClock().Now();
    } else {
      f.written += left;
      queued_bytes_ -= left;
      left = 0;
    }
  }
}

bool SendQueue::HasPending() {
  std::lock_guard<std::mutex> lock(mu_);
  return !queue_.empty() || in_place_;
}

bool SendQueue::HeadSince(Clock::TimePoint* since) {
  std::lock_guard<std::mutex> lock(mu_);
  if (queue_.empty() && !in_place_) return false;
  *since = head_since_;
  return true;
}

std::deque<OutFrame> SendQueue::Shut(const std::function<void()>& close_socket) {
  std::deque<OutFrame> dropped;
  std::unique_lock<std::mutex> lock(mu_);
  // The socket is never closed while an in-place caller may still be writing to it.
  in_place_cv_.wait(lock, [this] { return !in_place_; });
  shut_ = true;
  open_ = false;
  dropped.swap(queue_);
  queued_bytes_ = 0;
  answers_ = 0;
  writing_ = false;
  // close_socket runs with mu_ held, before fd_ is cleared; the dropped frames are returned
  // unwritten.
  close_socket();
  fd_ = -1;
  return dropped;
}

}  // namespace internal
}  // namespace pbrpc
