// Frames out of a connection's byte stream: the read buffer, the frames in
// it, and the hand-off of large frames. Only the connection's I/O thread
// uses a reader, so it has no lock (the connection checks the thread in
// debug builds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "buffer.h"
#include "memory_budget.h"
#include "wire.h"

namespace pbrpc {
namespace internal {

// The bytes of a large frame, handed off with the read buffer that holds
// them so that the I/O thread reads on while another thread parses.
struct LargeFrame {
  Buffer buffer;
  const char* body = nullptr;  // inside buffer
  size_t body_len = 0;
  uint8_t compress = 0;
};

class FrameReader {
 public:
  struct Frame {
    FrameHeader header;
    const char* meta = nullptr;  // header.meta_len bytes
    const char* body = nullptr;  // header.body_len bytes
    // Set when the frame's bytes moved out with their buffer (meta and body
    // point into it); otherwise they point into the reader and stay valid
    // until the next call of Next or Compact.
    std::unique_ptr<LargeFrame> large;
    // Bytes of the budget that a request frame holds (0 without a budget,
    // and for other frames); the caller gives them back: parse_cost of them
    // (the frame's own bytes, and what a compressed body inflates to) once
    // the request is parsed, the rest (the parsed message) when the request
    // is done with.
    size_t cost = 0;
    size_t parse_cost = 0;
  };
  enum Status {
    kFrame,      // a whole frame
    kNeedMore,   // the rest of the frame is still to come
    kHeld,       // a whole request that the budget has no room for yet
    kGarbled,    // bytes that are not a frame header
    kOversized,  // a frame over the size limit; oversized_bytes() tells its size
  };

  // answers: what the connection holds of the budget in answers to its
  // peer, which decides whether its reads may pass alone when the budget is
  // full (MemoryBudget).
  FrameReader(size_t max_frame, const HeldAnswers& answers)
      : answers_(answers), max_frame_(max_frame) {}

  // Where the next bytes from the socket go: at least 4 KiB of room.
  char* Space(size_t* n);
  void Filled(size_t n) { filled_ += n; }

  // The next frame in the buffer. Frames that are large, or that inflate
  // to a large body, take the buffer with them (a fresh one from pool holds
  // what follows), so that they are parsed off the I/O thread; not without
  // a pool. With a budget, a request is returned only once its cost could
  // be taken; otherwise kHeld, and the frame stays for a later call.
  Status Next(BufferPool* pool, MemoryBudget* budget, Frame* frame);
  // After kNeedMore: moves the partial frame to the front of the buffer and
  // makes room for all of it, in a recycled buffer when it must grow. With
  // a budget the room is taken from it first (and kept for the frame); false
  // when the budget has none yet (nothing grew).
  bool Compact(BufferPool* pool, MemoryBudget* budget);

  // What the reader waits for after kHeld or a Compact without room: the
  // bytes it needs of the budget, whether they are for a whole request, and
  // the answers that may keep it from passing alone (null for a request
  // whose frame holds bytes of the budget already).
  size_t held_need() const { return held_need_; }
  bool held_for_request() const { return held_for_request_; }
  const HeldAnswers* held_answers() const { return held_answers_; }

  // Bytes of a frame not yet complete are in the buffer.
  bool HasPartialFrame() const { return filled_ > pos_; }
  // Gives back what the reader took of the budget (the connection closes).
  void ReleaseBudget(MemoryBudget* budget);

  uint64_t oversized_bytes() const { return oversized_; }
  // The size of the frame under way, once its header came.
  size_t partial_frame_bytes() const { return need_; }

 private:
  Buffer buf_;
  size_t filled_ = 0;       // bytes read into buf_
  size_t pos_ = 0;          // start of the first frame not yet returned
  size_t need_ = 0;         // size of the partial frame at pos_, once its header came
  size_t reserved_ = 0;     // budget taken for the partial frame at pos_
  size_t growth_cost_ = 0;  // what growing the buffer for it takes of the budget
  size_t held_need_ = 0;
  bool held_for_request_ = false;
  const HeldAnswers* held_answers_ = nullptr;
  uint64_t oversized_ = 0;
  const HeldAnswers& answers_;
  size_t max_frame_;
};

}  // namespace internal
}  // namespace pbrpc
