#include "frame_reader.h"

#include <cstring>

namespace pbrpc {
namespace internal {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Frames at least this large are parsed off the I/O thread: by the caller
// that waits for them, a callback thread or a worker. The I/O thread hands
// the read buffer over with the frame and goes on reading into another.
constexpr size_t kHandOffSize = 256 * 1024;

}  // namespace

char* FrameReader::Space(size_t* n) {
  if (buf_.capacity() - filled_ < 4096) buf_.Reserve(filled_ + kReadChunk, filled_);
  *n = buf_.capacity() - filled_;
  return buf_.data() + filled_;
}

FrameReader::Status FrameReader::Next(BufferPool* pool, Frame* frame) {
  need_ = 0;
  if (filled_ - pos_ < kHeaderSize) return kNeedMore;
  const char* p = buf_.data() + pos_;
  FrameHeader h;
  if (!DecodeHeader(p, &h)) return kGarbled;
  const uint64_t payload = uint64_t(h.meta_len) + h.body_len;
  if (h.meta_len > kMaxMetaSize || payload > max_frame_) {
    oversized_ = payload;
    return kOversized;
  }
  const size_t total = kHeaderSize + static_cast<size_t>(payload);
  if (filled_ - pos_ < total) {
    need_ = total;
    return kNeedMore;
  }
  frame->header = h;
  frame->meta = p + kHeaderSize;
  frame->body = frame->meta + h.meta_len;
  frame->large.reset();
  if (total >= kHandOffSize && h.kind != kFrameCancel && pool) {
    // The bytes stay where they are and leave with the buffer; what follows
    // the frame moves to a fresh buffer, which reading goes on into.
    const size_t tail = filled_ - (pos_ + total);
    Buffer next = pool->Acquire(tail > kReadChunk ? tail : kReadChunk);
    if (tail) std::memcpy(next.data(), p + total, tail);
    frame->large.reset(new LargeFrame);
    frame->large->buffer = std::move(buf_);
    frame->large->body = frame->body;
    frame->large->body_len = h.body_len;
    frame->large->compress = h.compress;
    buf_ = std::move(next);
    filled_ = tail;
    pos_ = 0;
    return kFrame;
  }
  pos_ += total;
  return kFrame;
}

void FrameReader::Compact(BufferPool* pool) {
  if (pos_ > 0) {
    if (filled_ > pos_) std::memmove(buf_.data(), buf_.data() + pos_, filled_ - pos_);
    filled_ -= pos_;
    pos_ = 0;
  }
  if (need_ > buf_.capacity()) {
    // Grow into a recycled buffer: a fresh large one costs a page fault per page.
    Buffer bigger = pool ? pool->Acquire(need_) : Buffer();
    bigger.Reserve(need_, 0);
    if (filled_) std::memcpy(bigger.data(), buf_.data(), filled_);
    if (pool) pool->Recycle(std::move(buf_));
    buf_ = std::move(bigger);
  }
}

}  // namespace internal
}  // namespace pbrpc
