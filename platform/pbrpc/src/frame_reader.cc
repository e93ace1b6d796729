#include "frame_reader.h"

#include <algorithm>
#include <cstring>

#include "frame_body.h"

namespace pbrpc {
namespace internal {

namespace {

// The connection's own read buffer: frames that fit in it are read there,
// and take no room of the budget for their bytes.
constexpr size_t kReadChunk = 64 * 1024;
// Frames at least this large are parsed off the I/O thread: by the caller
// that waits for them, a callback thread or a worker. The I/O thread hands
// the read buffer over with the frame and goes on reading into another.
constexpr size_t kHandOffSize = 256 * 1024;

}  // namespace

char* FrameReader::Space(size_t* n) {
  if (buf_.capacity() == 0) buf_.Reserve(kReadChunk, 0);
  // A buffer grown for a frame is read up to that frame's end: what
  // follows goes to the next buffer.
  const size_t end = large_buffer_ ? pos_ + need_ : buf_.capacity();
  *n = end - filled_;
  return buf_.data() + filled_;
}

bool FrameReader::Judge(const FrameHeader& h, const char* p, MemoryBudget* budget,
                        Dispatcher* dispatcher) {
  NextFrame();
  judged_ = true;
  const char* meta = p + kHeaderSize;
  const char* body = meta + h.meta_len;
  if (h.kind == kFrameRequest) {
    if (!ParseRequestMeta(meta, h.meta_len, &request_)) return false;
    if (dispatcher) lookup_ = dispatcher->Find(request_.service, request_.method, &entry_);
  }
  if (!budget) return true;
  const size_t total = kHeaderSize + size_t(h.meta_len) + h.body_len;
  buffer_cost_ = total > kReadChunk ? total : 0;
  if (h.kind != kFrameRequest) {
    cost_ = buffer_cost_;  // an answer to this side's call, or a cancel
    return true;
  }
  // While it is parsed the call holds the frame, a compressed body's
  // inflated bytes and the message; while its method runs, the message and
  // the response the method builds, as large as the method's estimate says
  // until it is done; once it is done, the response and the buffers that
  // serialise and compress the answer. A compressed body starts with its
  // raw length (compress.h): one over the request limit cannot be read, and a
  // request for no method is answered with an error at once, so neither
  // takes room for a message.
  //
  // What is foreseen for the answer: at least an answer as large as the
  // request (raw), built uncompressed, which the request's room, given up
  // once the method is done with it, mostly pays for. The estimate alone
  // may be short, as another call of the method answered small; an answer
  // that then needed more would be refused whenever a frame waits (growth
  // never passes a waiting frame), although it is no larger than its
  // request. One asked compressed goes as it is where its room and the
  // budget have no room for compressing it (Connection::FinishServerCall).
  size_t raw = h.body_len;
  size_t inflate = 0;
  if (h.compress != 0) {
    const size_t announced = h.body_len >= 4 ? GetU32(body) : 0;
    raw = inflate = announced <= max_request_ ? announced : 0;
  }
  if (lookup_ == Dispatcher::kFound) {
    response_ = std::min(entry_->ResponseEstimate(raw), max_frame_);
  } else {
    raw = inflate = 0;
  }
  const size_t done = std::max(response_ + BuildBytes(response_, request_.response_compress),
                               MostBuiltBytes(std::min(raw, max_frame_)));
  const size_t in_method = std::max(raw + response_, done);
  message_ = in_method - done;  // what goes back once the method is done with it
  after_parse_ = in_method + kCallOverhead;
  cost_ = std::max(buffer_cost_ + inflate + raw, in_method) + kCallOverhead;
  return true;
}

void FrameReader::Granted() {
  admitted_ = true;
  charged_ += buffer_cost_;
  pending_call_ = cost_ - buffer_cost_;
}

void FrameReader::NextFrame() {
  judged_ = false;
  admitted_ = false;
  entry_ = nullptr;
  lookup_ = Dispatcher::kNoService;
  cost_ = buffer_cost_ = pending_call_ = after_parse_ = message_ = response_ = 0;
}

FrameReader::Status FrameReader::Next(BufferPool* pool, MemoryBudget* budget,
                                      Dispatcher* dispatcher, Frame* frame) {
  need_ = 0;
  const size_t have = filled_ - pos_;
  if (have < kHeaderSize) return kNeedMore;
  const char* p = buf_.data() + pos_;
  FrameHeader h;
  if (!DecodeHeader(p, &h)) return kGarbled;
  const uint64_t payload = uint64_t(h.meta_len) + h.body_len;
  const size_t limit = h.kind == kFrameRequest ? max_request_ : max_frame_;
  if (h.meta_len > kMaxMetaSize || payload > limit) {
    oversized_ = payload;
    oversized_limit_ = limit;
    return kOversized;
  }
  const size_t total = kHeaderSize + static_cast<size_t>(payload);
  if (!judged_) {
    const bool has_length = h.kind == kFrameRequest && h.compress != 0 && h.body_len >= 4;
    prefix_ = std::min(total, kHeaderSize + h.meta_len + (has_length ? 4 : 0));
    if (have < prefix_) {
      need_ = total;
      return kNeedMore;
    }
    if (!Judge(h, p, budget, dispatcher)) return kMalformed;
  }
  if (budget && !admitted_) {
    // A frame that fits the read buffer asks for its room once whole, a
    // larger one once its first bytes fill the buffer.
    if (have < std::min(total, kReadChunk)) {
      need_ = total;
      return kNeedMore;
    }
    if (!budget->Admit(cost_, share_, MemoryBudget::kReading)) return kHeld;
    Granted();
  }
  if (have < total) {
    need_ = total;
    return kNeedMore;
  }

  const char* meta = p + kHeaderSize;
  const char* body = meta + h.meta_len;
  // A compressed body starts with its raw length (compress.h); a bogus one
  // fails later, when the body is parsed.
  const size_t inflated = h.compress != 0 && h.body_len >= 4 ? GetU32(body) : 0;
  const bool hand_off =
      (total >= kHandOffSize || inflated >= kHandOffSize) && h.kind != kFrameCancel && pool;
  frame->header = h;
  frame->meta = meta;
  frame->body = body;
  frame->large.reset();
  frame->entry = nullptr;
  frame->lookup = Dispatcher::kNoService;
  frame->cost = frame->after_parse = frame->message = frame->response = 0;
  if (h.kind == kFrameRequest) {
    frame->request = std::move(request_);
    frame->entry = entry_;
    frame->lookup = lookup_;
  }
  if (budget && h.kind == kFrameRequest) {
    // The call takes its bytes, and those of a frame that stays in the
    // reader's buffer, which goes at the next Prepare: it holds the frame's
    // bytes while it is parsed.
    size_t call = pending_call_;
    pending_call_ = 0;
    if (!hand_off) {
      call += charged_;
      charged_ = 0;
    }
    budget->Move(call, share_, MemoryBudget::kReading, MemoryBudget::kCall);
    frame->cost = call;
    frame->after_parse = after_parse_;
    frame->message = message_;
    frame->response = response_;
  }
  NextFrame();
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
    large_buffer_ = false;
    buf_ = std::move(next);
    filled_ = tail;
    pos_ = 0;
    return kFrame;
  }
  pos_ += total;
  return kFrame;
}

void FrameReader::Prepare(BufferPool* pool, MemoryBudget* budget) {
  if (pos_ > 0) {
    if (filled_ > pos_) std::memmove(buf_.data(), buf_.data() + pos_, filled_ - pos_);
    filled_ -= pos_;
    pos_ = 0;
  }
  if (filled_ == 0) {
    DropLargeBuffer(pool, budget);
    return;
  }
  if (need_ == 0 || large_buffer_) return;  // a header still to come, or the buffer is grown
  if (!judged_) {
    // Room in the read buffer for the header and the meta, which tell what
    // the frame takes (a meta of up to 64 KiB may not fit the buffer as it is).
    if (prefix_ > buf_.capacity()) buf_.Reserve(prefix_, filled_);
    return;
  }
  if (budget) {
    // Not admitted yet: it reads on into the read buffer until that is full.
    if (!admitted_ || need_ <= kReadChunk) return;
  } else if (need_ <= buf_.capacity()) {
    return;
  }
  Grow(pool, budget);
}

void FrameReader::Grow(BufferPool* pool, MemoryBudget* budget) {
  Buffer bigger = pool ? pool->AcquireFitting(need_) : Buffer();
  if (bigger.capacity() > 0) {
    // A buffer the pool kept: its bytes left the pool's count, and what it
    // holds beyond the frame's size counts as the frame's too.
    if (budget && bigger.capacity() > buffer_cost_) {
      budget->TakeAnyway(bigger.capacity() - buffer_cost_, share_, MemoryBudget::kReading);
      charged_ += bigger.capacity() - buffer_cost_;
    }
  } else {
    bigger.Reserve(need_, 0);
  }
  std::memcpy(bigger.data(), buf_.data(), filled_);
  if (pool) pool->Recycle(std::move(buf_));
  buf_ = std::move(bigger);
  large_buffer_ = true;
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
  large_buffer_ = false;
}

void FrameReader::ReleaseBudget(MemoryBudget* budget) {
  if (budget) budget->Give(charged_ + pending_call_, share_, MemoryBudget::kReading);
  charged_ = 0;
  pending_call_ = 0;
}

}  // namespace internal
}  // namespace pbrpc
