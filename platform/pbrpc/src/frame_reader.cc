#include "frame_reader.h"

#include <algorithm>
#include <cstring>

#include "frame_body.h"

namespace pbrpc {
namespace internal {

namespace {

// The connection's own read buffer: frames that fit in it take nothing of
// the budget while they arrive.
constexpr size_t kReadChunk = 64 * 1024;
// Frames at least this large are parsed off the I/O thread: by the caller
// that waits for them, a callback thread or a worker. The I/O thread hands
// the read buffer over with the frame and goes on reading into another.
constexpr size_t kHandOffSize = 256 * 1024;

}  // namespace

char* FrameReader::Space(size_t* n) {
  if (buf_.capacity() == 0) buf_.Reserve(kReadChunk, 0);
  // A buffer grown for a frame is read up to that frame's end, within the
  // room taken for it: what follows goes to the next buffer.
  const size_t end = large_buffer_ ? std::min(readable_, pos_ + need_) : buf_.capacity();
  *n = end - filled_;
  return buf_.data() + filled_;
}

FrameReader::Status FrameReader::Next(BufferPool* pool, MemoryBudget* budget,
                                      Dispatcher* dispatcher, Frame* frame) {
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
    whole_ = total + (h.kind == kFrameRequest ? 2 * size_t(h.body_len) : 0);
    return kNeedMore;
  }
  const char* meta = p + kHeaderSize;
  const char* body = meta + h.meta_len;
  // A compressed body starts with its raw length (compress.h); a bogus one
  // fails later, when the body is parsed.
  const size_t inflated = h.compress != 0 && h.body_len >= 4 ? GetU32(body) : 0;
  const bool hand_off =
      (total >= kHandOffSize || inflated >= kHandOffSize) && h.kind != kFrameCancel && pool;
  // What the buffer holds of the budget goes with a frame that takes it.
  const size_t moving = hand_off ? charged_ : 0;
  size_t cost = 0;
  size_t after_parse = 0;
  size_t message = 0;
  size_t response = 0;  // a request for no method is answered with an error
  if (budget && h.kind == kFrameRequest) {
    // While it is parsed the call holds its frame, a compressed body's
    // inflated bytes and the message; while its method runs, the message
    // and the response the method builds, as large as the method's estimate
    // says until it is done; once it is done, the response and the buffers
    // that serialise and compress the answer.
    const size_t raw = h.compress != 0 ? std::min<size_t>(inflated, max_frame_) : h.body_len;
    const size_t inflate = h.compress != 0 ? raw : 0;
    RequestMeta m;
    MethodEntry* entry = nullptr;
    if (ParseRequestMeta(meta, h.meta_len, &m) && dispatcher &&
        dispatcher->Find(m.service, m.method, &entry) == Dispatcher::kFound) {
      response = std::min(entry->ResponseEstimate(raw), max_frame_);
    }
    const size_t done = response + BuildBytes(response, m.response_compress);
    after_parse = std::max(raw + response, done);
    message = after_parse - done;  // what goes back once the method is done with it
    cost = std::max(inflate + moving + raw, after_parse) - moving;
    if (!budget->Take(cost, share_, MemoryBudget::kCall, Alone(), cost)) {
      held_need_ = cost;
      held_whole_ = cost;
      held_alone_ = Alone();
      return kHeld;
    }
  }
  frame->header = h;
  frame->meta = meta;
  frame->body = body;
  frame->cost = cost;
  frame->after_parse = after_parse;
  frame->message = message;
  frame->response = response;
  frame->large.reset();
  if (hand_off) {
    // The bytes stay where they are and leave with the buffer; what follows
    // the frame (in the connection's own buffer only: a grown one is read up
    // to its frame's end) moves to a fresh buffer, which reading goes on
    // into.
    const size_t tail = filled_ - (pos_ + total);
    Buffer next;
    next.Reserve(std::max(tail, kReadChunk), 0);
    if (tail) std::memcpy(next.data(), p + total, tail);
    frame->large.reset(new LargeFrame);
    frame->large->buffer = std::move(buf_);
    frame->large->body = frame->body;
    frame->large->body_len = h.body_len;
    frame->large->compress = h.compress;
    if (budget && charged_) {
      frame->large->hold.budget = budget;
      frame->large->hold.share = share_;
      frame->large->hold.bytes = charged_;
    }
    charged_ = 0;
    readable_ = 0;
    large_buffer_ = false;
    buf_ = std::move(next);
    filled_ = tail;
    pos_ = 0;
    return kFrame;
  }
  pos_ += total;
  return kFrame;
}

bool FrameReader::Prepare(BufferPool* pool, MemoryBudget* budget) {
  if (pos_ > 0) {
    if (filled_ > pos_) std::memmove(buf_.data(), buf_.data() + pos_, filled_ - pos_);
    filled_ -= pos_;
    pos_ = 0;
  }
  if (filled_ == 0) {
    DropLargeBuffer(pool, budget);
    return true;
  }
  // A header still to come, or a frame that fits the buffer it is in.
  if (need_ == 0 || (!large_buffer_ && need_ <= buf_.capacity())) return true;
  if (!large_buffer_) return Grow(pool, budget);
  if (!budget || filled_ < readable_ || readable_ >= need_) return true;
  // The room taken so far is filled: the next step.
  const size_t step = std::min(need_, readable_ + budget->read_step()) - readable_;
  if (!TakeForReading(budget, step)) return false;
  readable_ += step;
  return true;
}

bool FrameReader::TakeForReading(MemoryBudget* budget, size_t n) {
  const size_t whole = whole_ > charged_ ? whole_ - charged_ : n;
  if (!budget->Take(n, share_, MemoryBudget::kReading, Alone(), whole)) {
    held_need_ = n;
    held_whole_ = whole;
    held_alone_ = Alone();
    return false;
  }
  charged_ += n;
  return true;
}

bool FrameReader::Grow(BufferPool* pool, MemoryBudget* budget) {
  // A buffer the pool kept, of about the frame's size: its pages are in
  // memory, so all of it counts at once.
  Buffer bigger = pool ? pool->AcquireFitting(need_) : Buffer();
  size_t readable = bigger.capacity();
  if (budget && bigger.capacity() > 0 && !TakeForReading(budget, bigger.capacity())) {
    pool->Recycle(std::move(bigger));
    bigger = Buffer();
  }
  if (bigger.capacity() == 0) {
    // A fresh one from the system, whose pages come as bytes are written:
    // room for the bytes held and one read step.
    const size_t charge = std::min(need_, filled_ + (budget ? budget->read_step() : 0));
    if (budget && !TakeForReading(budget, charge)) return false;
    try {
      bigger.Reserve(need_, 0);
    } catch (...) {
      if (budget) {
        budget->Give(charge, share_, MemoryBudget::kReading);
        charged_ = 0;
      }
      throw;
    }
    readable = budget ? charge : bigger.capacity();
  }
  std::memcpy(bigger.data(), buf_.data(), filled_);
  if (pool) pool->Recycle(std::move(buf_));
  buf_ = std::move(bigger);
  readable_ = readable;
  large_buffer_ = true;
  return true;
}

void FrameReader::DropLargeBuffer(BufferPool* pool, MemoryBudget* budget) {
  if (!large_buffer_) return;
  if (pool) {
    pool->Recycle(std::move(buf_));
  } else {
    buf_.Release();
  }
  if (budget) budget->Give(charged_, share_, MemoryBudget::kReading);
  charged_ = 0;
  readable_ = 0;
  large_buffer_ = false;
}

void FrameReader::ReleaseBudget(MemoryBudget* budget) {
  if (budget) budget->Give(charged_, share_, MemoryBudget::kReading);
  charged_ = 0;
}

}  // namespace internal
}  // namespace pbrpc
