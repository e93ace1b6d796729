// The frames waiting to be written to a connection's socket, and who writes
// them: a calling thread writes directly while nothing else is being written
// (a small frame at once, a large request from its own memory, in place);
// otherwise frames queue and the connection's I/O thread writes them as the
// socket takes them. Everything here is guarded by the queue's one mutex,
// which is held alone (no other lock is taken under it).
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "buffer.h"
#include "pbrpc/clock.h"

namespace pbrpc {
namespace internal {

struct PendingCall;

// The most pieces one frame is written in: its head and the pieces of a
// gathered body (GatherStream::kMaxPieces in gather.h).
constexpr int kMaxFrameIov = 1 + 64;

// Bytes of a memory budget that a frame holds until it is written or
// dropped. A move leaves none behind, as it leaves no body: they go back
// once, by whoever holds the frame last.
struct Charge {
  size_t bytes = 0;
  Charge() = default;
  Charge(Charge&& o) noexcept : bytes(std::exchange(o.bytes, 0)) {}
  // Only onto a frame that holds none.
  Charge& operator=(Charge&& o) noexcept {
    assert(bytes == 0);
    bytes = std::exchange(o.bytes, 0);
    return *this;
  }
};

struct OutFrame {
  std::string head;  // header and meta
  Buffer body;
  // Or, for a large answer, its body in pieces of the memory that keep
  // holds (its message and the buffer of its small fields) until the frame
  // is written or dropped: no copy is made of them. held: what keep holds.
  std::vector<iovec> pieces;
  size_t pieces_bytes = 0;
  std::shared_ptr<void> keep;
  size_t held = 0;
  size_t written = 0;
  std::shared_ptr<PendingCall> call;  // requests only: marked sent once written
  bool answer = false;                // an answer to a call of the peer
  Charge charge;                      // answers of a server with a budget
  size_t body_size() const { return pieces.empty() ? body.size() : pieces_bytes; }
  size_t size() const { return head.size() + body_size(); }
  // The memory the frame holds: the frame itself, its head, and its body
  // (or what keep holds: a kept answer's message and buffer).
  size_t memory() const {
    return sizeof(OutFrame) + head.capacity() +
           (keep ? std::max(held, pieces_bytes) : body.capacity());
  }
  // Points iov at up to max pieces of the bytes not yet written; returns
  // how many, adding their bytes to *bytes.
  int Unwritten(struct iovec* iov, int max, size_t* bytes);
};

class SendQueue {
 public:
  enum SendResult {
    kWritten,      // the whole frame went to the socket
    kQueued,       // queued behind frames that the writer is writing
    kStartWriter,  // queued, and the caller must start the I/O thread's writer
    kClosed,       // not sent: the queue is shut
    kFull,         // not sent: max_pending bytes already wait
    kWriteFailed,  // not sent: the socket failed (error holds errno)
  };

  // Frames queue until the socket is connected: Open hands it over. True
  // when frames wait, and the caller must start the writer.
  bool Open(int fd);

  // Writes or queues *f. Unless queued, *f keeps its contents (the caller
  // marks a written request sent and recycles the body).
  SendResult Send(OutFrame* f, size_t max_pending, int* error);

  // A calling thread writes a frame from its own memory. Begin gives the
  // socket when nothing else is being written (frames of other threads then
  // queue behind it) and false otherwise. End takes what was left unsent
  // (null: nothing, or the write failed or was abandoned) and says whether
  // the caller must wake the writer for the frames queued meanwhile.
  bool BeginInPlace(int* fd);
  bool EndInPlace(OutFrame* rest, bool failed);

  // The writer, on the I/O thread. Gather points iov at up to max pieces of
  // the queued frames (they stay put until Consume removes them); it returns
  // the count, 0 when the queue is empty (the writer then stops) or -1 when
  // the queue is shut, with the socket and the byte count.
  int Gather(struct iovec* iov, int max, int* fd, size_t* bytes);
  // n bytes went out: frames written whole move to finished.
  void Consume(size_t n, std::vector<OutFrame>* finished);

  // Bytes wait to be written: queued, or being written in place.
  bool HasPending();
  // While bytes wait to be written: true, with the time at which the frame
  // now being written began to be (it reached the head of the queue, or a
  // caller began to write it in place).
  bool HeadSince(Clock::TimePoint* since);
  // Answers queued and not yet written whole. Any thread, without the
  // lock; read with sequential consistency, for the handshake that stops
  // and resumes a connection's reading (Connection::waiting_calls_).
  size_t AnswersQueued() const { return answers_.load(); }

  // Closing, on the I/O thread: waits for an in-place writer to stop (it
  // sees the connection closing within a few ms), runs close_socket, and
  // returns the frames that were never written.
  std::deque<OutFrame> Shut(const std::function<void()>& close_socket);

 private:
  std::mutex mu_;
  std::condition_variable in_place_cv_;
  std::deque<OutFrame> queue_;
  size_t queued_bytes_ = 0;
  std::atomic<size_t> answers_{0};  // frames of queue_ that are answers (changed under mu_)
  Clock::TimePoint head_since_;     // when the frame at the head began to be written
  int fd_ = -1;
  bool open_ = false;
  bool shut_ = false;
  bool writing_ = false;   // a writer (the I/O thread or an in-place caller) is at work
  bool in_place_ = false;  // the writer is a caller writing outside the lock
};

}  // namespace internal
}  // namespace pbrpc
