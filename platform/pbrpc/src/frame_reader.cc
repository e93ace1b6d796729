#include "frame_reader.h"

#include <algorithm>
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

FrameReader::Status FrameReader::Next(BufferPool* pool, MemoryBudget* budget, Frame* frame) {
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
    // Growing the buffer for it takes its bytes from the budget, and for an
    // uncompressed request the message it becomes too (what it inflates
    // to is not known yet).
    growth_cost_ = static_cast<size_t>(payload) +
                   (h.kind == kFrameRequest && h.compress == 0 ? h.body_len : 0);
    return kNeedMore;
  }
  const char* meta = p + kHeaderSize;
  const char* body = meta + h.meta_len;
  // A compressed body starts with its raw length (compress.h); a bogus one
  // fails later, when the body is parsed.
  const size_t inflated = h.compress != 0 && h.body_len >= 4 ? GetU32(body) : 0;
  size_t cost = 0;
  size_t parse_cost = 0;
  if (budget) {
    if (h.kind == kFrameRequest) {
      // While it is parsed: the frame's bytes, and the inflated body of a
      // compressed one; until the request is done with: the message parsed
      // from it, about as large as the raw body.
      const size_t raw = h.compress != 0 ? std::min<size_t>(inflated, max_frame_) : h.body_len;
      parse_cost = static_cast<size_t>(payload) + (h.compress != 0 ? raw : 0);
      cost = parse_cost + raw;
      const size_t extra = cost > reserved_ ? cost - reserved_ : 0;
      // A frame that holds bytes of the budget already is taken whatever
      // answers the connection holds: waiting with those bytes while its
      // own answers, which may never go, keep the budget full would wait
      // for ever, and hold up every connection that waits to pass alone.
      const HeldAnswers* own = reserved_ > 0 ? nullptr : &answers_;
      if (!budget->TakeForRequest(extra, own)) {
        held_need_ = extra;
        held_for_request_ = true;
        held_answers_ = own;
        return kHeld;
      }
      if (reserved_ > cost) budget->Give(reserved_ - cost);
    } else {
      budget->Give(reserved_);
    }
  }
  reserved_ = 0;
  frame->header = h;
  frame->meta = meta;
  frame->body = body;
  frame->cost = cost;
  frame->parse_cost = parse_cost;
  frame->large.reset();
  if ((total >= kHandOffSize || inflated >= kHandOffSize) && h.kind != kFrameCancel && pool) {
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

bool FrameReader::Compact(BufferPool* pool, MemoryBudget* budget) {
  if (pos_ > 0) {
    if (filled_ > pos_) std::memmove(buf_.data(), buf_.data() + pos_, filled_ - pos_);
    filled_ -= pos_;
    pos_ = 0;
  }
  if (need_ > buf_.capacity()) {
    if (budget && reserved_ == 0) {
      if (!budget->TakeForRead(growth_cost_, &answers_)) {
        held_need_ = growth_cost_;
        held_for_request_ = false;
        held_answers_ = &answers_;
        return false;
      }
      reserved_ = growth_cost_;
    }
    // Grow into a recycled buffer: a fresh large one costs a page fault per page.
    Buffer bigger = pool ? pool->Acquire(need_) : Buffer();
    bigger.Reserve(need_, 0);
    if (filled_) std::memcpy(bigger.data(), buf_.data(), filled_);
    if (pool) pool->Recycle(std::move(buf_));
    buf_ = std::move(bigger);
  }
  return true;
}

void FrameReader::ReleaseBudget(MemoryBudget* budget) {
  if (budget) budget->Give(reserved_);
  reserved_ = 0;
}

}  // namespace internal
}  // namespace pbrpc
