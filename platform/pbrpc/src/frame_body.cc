#include "frame_body.h"

#include <algorithm>

#include "compress.h"
#include "gather.h"
#include "pbrpc/common.h"
#include "wire.h"

namespace pbrpc {
namespace internal {

namespace {
// Bodies smaller than this are sent raw even when compression is asked.
constexpr size_t kMinCompressSize = 256;
}  // namespace

namespace {
bool Compresses(int compress_type, size_t size) {
  return IsKnownCompressType(compress_type) && size >= kMinCompressSize;
}
constexpr size_t kOwnBytes = 64 * 1024;  // the small fields of a gathered message
}  // namespace

size_t BuildBytes(size_t size, int compress_type) {
  if (Compresses(compress_type, size)) return size + CompressedBound(compress_type, size);
  if (size >= kInPlaceSize) return kOwnBytes;
  return size;
}

size_t MostBuiltBytes(size_t size) {
  auto built = [](size_t n) { return n + BuildBytes(n, CompressTypeNone); };
  // Each side of kInPlaceSize grows with the size.
  return std::max(built(size), built(std::min(size, kInPlaceSize - 1)));
}

void BuildBody(const google::protobuf::Message& m, size_t size, int compress_type, BufferPool& pool,
               FrameBody* body) {
  const bool compress = Compresses(compress_type, size);
  // A large message not to be compressed is gathered: its large fields are
  // sent from where the message keeps them.
  if (!compress && size >= kInPlaceSize) {
    body->own = pool.Acquire(kOwnBytes);
    body->gathered = SerializeGathered(m, size, &body->own, &body->pieces);
    if (body->gathered) {
      body->gathered_size = size;
      return;
    }
    body->pieces.clear();
    pool.Recycle(std::move(body->own));
  }
  body->copy = pool.Acquire(size);
  m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(body->copy.data()));
  if (!compress) return;
  Buffer packed = pool.Acquire(CompressedBound(compress_type, size));
  if (Compress(compress_type, body->copy.data(), size, &packed)) {
    pool.Recycle(std::move(body->copy));
    body->copy = std::move(packed);
    body->compress = static_cast<uint8_t>(compress_type);
  } else {
    pool.Recycle(std::move(packed));
  }
}

bool ParseBody(const char* body, size_t n, uint8_t compress, size_t max_raw, BufferPool* pool,
               google::protobuf::Message* m, std::string* text) {
  if (compress == CompressTypeNone) {
    if (m->ParsePartialFromArray(body, static_cast<int>(n))) return true;
    *text = "pbrpc: cannot parse the message as " + m->GetTypeName();
    return false;
  }
  // A compressed body starts with its raw length (compress.h).
  const size_t expected = n >= 4 ? std::min<size_t>(GetU32(body), max_raw) : 0;
  Buffer raw = pool ? pool->Acquire(expected) : Buffer();
  bool ok = IsKnownCompressType(compress) && Decompress(compress, body, n, max_raw, &raw);
  if (!ok) {
    *text = "pbrpc: cannot decompress the message";
  } else if (!m->ParsePartialFromArray(raw.data(), static_cast<int>(raw.size()))) {
    *text = "pbrpc: cannot parse the message as " + m->GetTypeName();
    ok = false;
  }
  if (pool) pool->Recycle(std::move(raw));
  return ok;
}

}  // namespace internal
}  // namespace pbrpc
