// Frames out of a connection's byte stream: the read buffer, the frames in
// it, and the hand-off of large frames. Only the connection's I/O thread
// uses a reader, so it has no lock (the connection checks the thread in
// debug builds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "buffer.h"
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
  };
  enum Status {
    kFrame,      // a whole frame
    kNeedMore,   // the rest of the frame is still to come
    kGarbled,    // bytes that are not a frame header
    kOversized,  // a frame over the size limit; oversized_bytes() tells its size
  };

  explicit FrameReader(size_t max_frame) : max_frame_(max_frame) {}

  // Where the next bytes from the socket go: at least 4 KiB of room.
  char* Space(size_t* n);
  void Filled(size_t n) { filled_ += n; }

  // The next frame in the buffer. Frames of at least the hand-off size take
  // the buffer with them (a fresh one from pool holds what follows), unless
  // pool is null.
  Status Next(BufferPool* pool, Frame* frame);
  // After kNeedMore: moves the partial frame to the front of the buffer and
  // makes room for all of it, in a recycled buffer when it must grow.
  void Compact(BufferPool* pool);

  uint64_t oversized_bytes() const { return oversized_; }

 private:
  Buffer buf_;
  size_t filled_ = 0;  // bytes read into buf_
  size_t pos_ = 0;     // start of the first frame not yet returned
  size_t need_ = 0;    // size of the partial frame at pos_, once its header came
  uint64_t oversized_ = 0;
  size_t max_frame_;
};

}  // namespace internal
}  // namespace pbrpc
