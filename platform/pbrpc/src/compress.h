// Body compression: a compressed body is the 4-byte big-endian length of the
// raw body followed by the codec's output.
#pragma once

#include <cstddef>

#include "buffer.h"

namespace pbrpc {
namespace internal {

// True for the compression types the library knows (other than none).
bool IsKnownCompressType(int type);

// The most bytes that Compress writes for n bytes with type (a known type).
size_t CompressedBound(int type, size_t n);

// Compresses in[0..n) with type into out. False when the codec fails or the
// result is not smaller than the input (the caller then sends it raw).
bool Compress(int type, const char* in, size_t n, Buffer* out);

// Decompresses into out. False when the data is corrupt or its raw length
// exceeds max_raw.
bool Decompress(int type, const char* in, size_t n, size_t max_raw, Buffer* out);

}  // namespace internal
}  // namespace pbrpc
