// Frames out of a connection's byte stream: the read buffer, the frames in
// it, and the hand-off of large frames. Only the connection's I/O thread
// uses a reader, so it has no lock (the connection checks the thread in
// debug builds).
//
// With a memory budget (a server), a frame is admitted whole or its body is
// not read (memory_budget.h). Its header and meta (and a compressed body's
// raw length) come into the connection's own read buffer (kReadChunk), and
// tell what the frame and its call take at most: its bytes when it is
// larger than the read buffer, and for a request its call's bytes (a
// compressed body's inflated bytes, its message, the response its method
// builds and the buffers of its answer, and a call's fixed cost). That room
// is asked for once the frame is whole, or, for a frame larger than the read
// buffer, once its first bytes have filled it (a peer that announces a large
// frame and sends nothing holds no room); until it is taken, nothing more of
// the connection is read. Once admitted, a large frame reads on into a
// buffer of its size (one the pool kept, or a fresh one).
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

// A call's fixed cost in a server's budget: the call and its controller,
// its message objects beyond their bytes, and an error answer. An answer
// of an error always fits in it.
constexpr size_t kCallOverhead = 2048;
// Of that, what a request's message may hold once parsed beyond its bytes
// on the wire before it counts as grown.
constexpr size_t kMessageSlack = 1024;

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
    // A request: its meta, and the method it calls (null when the service
    // or the method is unknown: lookup says which).
    RequestMeta request;
    MethodEntry* entry = nullptr;
    Dispatcher::LookupResult lookup = Dispatcher::kNoService;
    // A request with a budget: the bytes taken for its call (as kCall; the
    // frame's buffer is held apart, by the reader or by large), and what the
    // call keeps of them, with what its large frame holds, once the request
    // is parsed: its message (as large as its raw body), its response (as
    // its method's estimate says), the buffers of its answer (at least for
    // one as large as its raw body) and a call's fixed cost. The rest (a
    // compressed body's inflated bytes, and the frame's buffer) goes back
    // after the parse; message, of after_parse, once the method is done
    // with the request.
    size_t cost = 0;
    size_t after_parse = 0;
    size_t message = 0;
    size_t response = 0;  // the estimate of its response taken in after_parse
  };
  enum Status {
    kFrame,      // a whole frame
    kNeedMore,   // the rest of the frame is still to come: Prepare, then read
    kHeld,       // the budget has no room for the frame yet: held_need() bytes
    kGarbled,    // bytes that are not a frame header
    kMalformed,  // a request whose meta cannot be read
    kOversized,  // a frame over the size limit; oversized_bytes() tells its size
  };

  // max_request: the largest request frame accepted, max_frame: any other
  // frame's; share: what the connection holds of the budget (used only with
  // one).
  FrameReader(size_t max_frame, size_t max_request, BudgetShare* share)
      : share_(share), max_frame_(max_frame), max_request_(max_request) {}

  // Where the next bytes from the socket go, after Prepare (or at the
  // start): at least one byte of room.
  char* Space(size_t* n);
  void Filled(size_t n) { filled_ += n; }

  // The next frame in the buffer. Frames that are large, or that inflate
  // to a large body, take the buffer with them (a fresh one holds what
  // follows), so that they are parsed off the I/O thread; not without a
  // pool. With a budget, a frame goes on only once its room is taken
  // (Admit); otherwise kHeld, and it stays for a later call, after the
  // connection waited for that room (MemoryBudget::WaitToAdmit) and was
  // granted it (Granted).
  Status Next(BufferPool* pool, MemoryBudget* budget, Dispatcher* dispatcher, Frame* frame);
  // The budget took held_need() bytes for the frame under way (after kHeld,
  // or by Next's own Admit): the reader holds them.
  void Granted();
  // After kNeedMore: moves the partial frame to the front of the buffer,
  // gives a large buffer back once no frame is under way, and makes room
  // for the frame under way: its header and meta in the read buffer, or,
  // once it is admitted, all of it in a buffer of its size (which may throw
  // std::bad_alloc).
  void Prepare(BufferPool* pool, MemoryBudget* budget);

  // The bytes the frame under way waits for after kHeld.
  size_t held_need() const { return cost_; }

  // Bytes of a frame not yet complete are in the buffer.
  bool HasPartialFrame() const { return filled_ > pos_; }
  // Gives back what the reader took of the budget (the connection closes).
  void ReleaseBudget(MemoryBudget* budget);

  uint64_t oversized_bytes() const { return oversized_; }
  size_t oversized_limit() const { return oversized_limit_; }
  // The size of the frame under way, once its header came.
  size_t partial_frame_bytes() const { return need_; }

 private:
  // Reads the frame's header and meta (whole in the buffer at pos_) and
  // works out what it takes of the budget. False when a request's meta
  // cannot be read.
  bool Judge(const FrameHeader& h, const char* p, MemoryBudget* budget, Dispatcher* dispatcher);
  // Grows the buffer for the admitted large frame under way.
  void Grow(BufferPool* pool, MemoryBudget* budget);
  // Frees a buffer grown for a frame once no frame is under way.
  void DropLargeBuffer(BufferPool* pool, MemoryBudget* budget);
  // Forgets what was judged of the frame under way: the next one begins.
  void NextFrame();

  Buffer buf_;
  size_t filled_ = 0;  // bytes read into buf_
  size_t pos_ = 0;     // start of the first frame not yet returned
  size_t need_ = 0;    // size of the partial frame at pos_, once its header came
  size_t prefix_ = 0;  // its header and meta (and a compressed body's length)
  // buf_ was grown for the frame at pos_: reads stop at that frame's end.
  bool large_buffer_ = false;
  size_t charged_ = 0;  // budget held for buf_ (kReading)

  // The frame at pos_ once its header and meta came.
  bool judged_ = false;
  bool admitted_ = false;
  RequestMeta request_;
  MethodEntry* entry_ = nullptr;
  Dispatcher::LookupResult lookup_ = Dispatcher::kNoService;
  size_t cost_ = 0;          // all it takes of the budget
  size_t buffer_cost_ = 0;   // of that, its buffer's (a frame larger than kReadChunk)
  size_t pending_call_ = 0;  // taken for its call (kReading), not yet handed out
  size_t after_parse_ = 0;
  size_t message_ = 0;
  size_t response_ = 0;

  uint64_t oversized_ = 0;
  size_t oversized_limit_ = 0;
  BudgetShare* share_;
  size_t max_frame_;
  size_t max_request_;
};

}  // namespace internal
}  // namespace pbrpc
