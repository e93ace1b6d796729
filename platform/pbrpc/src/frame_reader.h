// Frames out of a connection's byte stream: the read buffer, the frames in
// it, and the hand-off of large frames. Only the connection's I/O thread
// uses a reader, so it has no lock (the connection checks the thread in
// debug builds).
//
// With a memory budget (a server), room is taken as bytes arrive, not as a
// header announces them: a frame that fits the connection's own read
// buffer (kReadChunk) takes nothing while it arrives; a larger one reads
// into a buffer of its size, either one the pool kept (its whole size taken
// at once, as its pages are in memory) or a fresh one from the system,
// whose room is taken one read step ahead of the bytes that came. A request
// takes the room its call needs once it is whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "buffer.h"
#include "dispatcher.h"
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
  // What the buffer holds of the budget (nothing without one).
  BudgetHold hold;
};

class FrameReader {
 public:
  struct Frame {
    FrameHeader header;
    const char* meta = nullptr;  // header.meta_len bytes
    const char* body = nullptr;  // header.body_len bytes
    // Set when the frame's bytes moved out with their buffer (meta and body
    // point into it); otherwise they point into the reader and stay valid
    // until the next call of Next or Prepare.
    std::unique_ptr<LargeFrame> large;
    // A request with a budget: the bytes taken for its call (as kCall), and
    // what the call keeps of them, with what its large frame holds, once the
    // request is parsed: its message (as large as its raw body), its
    // response (as its method's estimate says) and the buffers of its
    // answer. The rest (the frame's buffer and a compressed body's inflated
    // bytes) goes back after the parse; message, of after_parse, once the
    // method is done with the request.
    size_t cost = 0;
    size_t after_parse = 0;
    size_t message = 0;
    size_t response = 0;  // the estimate of its response taken in after_parse
  };
  enum Status {
    kFrame,      // a whole frame
    kNeedMore,   // the rest of the frame is still to come: Prepare, then read
    kHeld,       // a whole request that the budget has no room for yet
    kGarbled,    // bytes that are not a frame header
    kOversized,  // a frame over the size limit; oversized_bytes() tells its size
  };

  // share: what the connection holds of the budget (used only with one).
  FrameReader(size_t max_frame, BudgetShare* share) : share_(share), max_frame_(max_frame) {}

  // Where the next bytes from the socket go, after Prepare (or at the
  // start): at least one byte of room.
  char* Space(size_t* n);
  void Filled(size_t n) { filled_ += n; }

  // The next frame in the buffer. Frames that are large, or that inflate
  // to a large body, take the buffer with them (a fresh one holds what
  // follows), so that they are parsed off the I/O thread; not without a
  // pool. With a budget, a request is returned only once its cost could be
  // taken (its method's response estimated through dispatcher); otherwise
  // kHeld, and the frame stays for a later call.
  Status Next(BufferPool* pool, MemoryBudget* budget, Dispatcher* dispatcher, Frame* frame);
  // After kNeedMore: moves the partial frame to the front of the buffer,
  // gives a large buffer back once no frame is under way, grows the buffer
  // for a large frame and takes room for the next read step. False when
  // the budget has no room yet (what it waits for: held_need() and the
  // rest below); nothing changed then.
  bool Prepare(BufferPool* pool, MemoryBudget* budget);

  // What the reader waits for after kHeld or a Prepare without room: the
  // bytes it needs of the budget, what the frame and its call take in all
  // from there, and whether its connection holds nothing but what the frame
  // under way took (MemoryBudget::Take).
  size_t held_need() const { return held_need_; }
  size_t held_whole() const { return held_whole_; }
  bool held_alone() const { return held_alone_; }

  // Bytes of a frame not yet complete are in the buffer.
  bool HasPartialFrame() const { return filled_ > pos_; }
  // Gives back what the reader took of the budget (the connection closes).
  void ReleaseBudget(MemoryBudget* budget);

  uint64_t oversized_bytes() const { return oversized_; }
  // The size of the frame under way, once its header came.
  size_t partial_frame_bytes() const { return need_; }

 private:
  // The connection holds nothing of the budget but what the reader holds.
  bool Alone() const { return share_->held() == charged_; }
  // Takes n bytes of the budget for the frame under way (kReading), or
  // notes what reading waits for.
  bool TakeForReading(MemoryBudget* budget, size_t n);
  // Grows the buffer for the large frame under way; false without room.
  bool Grow(BufferPool* pool, MemoryBudget* budget);
  // Frees a buffer grown for a frame once no frame is under way.
  void DropLargeBuffer(BufferPool* pool, MemoryBudget* budget);

  Buffer buf_;
  size_t filled_ = 0;  // bytes read into buf_
  size_t pos_ = 0;     // start of the first frame not yet returned
  size_t need_ = 0;    // size of the partial frame at pos_, once its header came
  // What the partial frame and its call take of the budget in all: its
  // bytes, and for a request about twice its body (its message and its
  // response).
  size_t whole_ = 0;
  // buf_ was grown for the frame at pos_: reads stop at that frame's end.
  bool large_buffer_ = false;
  size_t charged_ = 0;   // budget held for buf_ (kReading)
  size_t readable_ = 0;  // large buffer: the bytes that charged_ lets reading fill
  size_t held_need_ = 0;
  size_t held_whole_ = 0;
  bool held_alone_ = false;
  uint64_t oversized_ = 0;
  BudgetShare* share_;
  size_t max_frame_;
};

}  // namespace internal
}  // namespace pbrpc
