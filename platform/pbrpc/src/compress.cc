/*
 * Compresses and decompresses message bodies with LZ4 or zlib into a reusable Buffer. Compress
 * writes the raw length into the first 4 bytes and the codec output after it, and gives up when
 * the result is not smaller than the input. Decompress reads that length back to size its output
 * and accepts only output of exactly that length. Inputs near INT_MAX are refused because LZ4
 * takes int lengths.
 */
#include "compress.h"

#include <lz4.h>
#include <zlib.h>

#include <climits>

#include "pbrpc/common.h"
#include "wire.h"

namespace pbrpc {
namespace internal {

bool IsKnownCompressType(int type) { return type == CompressTypeLZ4 || type == CompressTypeZlib; }

size_t CompressedBound(int type, size_t n) {
  // The codec's own bound takes an int, so huge sizes get a generous formula instead; Compress
  // refuses those sizes anyway.
  if (n > static_cast<size_t>(INT_MAX) - 1024) return 4 + n + n / 8 + 1024;
  if (type == CompressTypeLZ4)
    return 4 + static_cast<size_t>(LZ4_compressBound(static_cast<int>(n)));
  return 4 + compressBound(static_cast<uLong>(n));
}

bool Compress(int type, const char* in, size_t n, Buffer* out) {
  if (n > static_cast<size_t>(INT_MAX) - 1024) return false;
  if (type == CompressTypeLZ4) {
    int bound = LZ4_compressBound(static_cast<int>(n));
    out->Resize(4 + static_cast<size_t>(bound));
    int written = LZ4_compress_default(in, out->data() + 4, static_cast<int>(n), bound);
    // The header counts against the saving: 100 input bytes compressed to 96 make 100 with the
    // header, which is not smaller, so the body goes raw.
    if (written <= 0 || static_cast<size_t>(written) + 4 >= n) return false;
    PutU32(out->data(), static_cast<uint32_t>(n));
    out->Resize(4 + static_cast<size_t>(written), 4 + static_cast<size_t>(written));
    return true;
  }
  if (type == CompressTypeZlib) {
    uLongf bound = compressBound(static_cast<uLong>(n));
    out->Resize(4 + bound);
    // compress2 reads written as the room available and sets it to the bytes actually produced.
    uLongf written = bound;
    if (compress2(reinterpret_cast<Bytef*>(out->data() + 4), &written,
                  reinterpret_cast<const Bytef*>(in), static_cast<uLong>(n),
                  Z_BEST_SPEED) != Z_OK) {
      return false;
    }
    if (written + 4 >= n) return false;
    PutU32(out->data(), static_cast<uint32_t>(n));
    out->Resize(4 + written, 4 + written);
    return true;
  }
  return false;
}

bool Decompress(int type, const char* in, size_t n, size_t max_raw, Buffer* out) {
  if (n < 4) return false;
  size_t raw = GetU32(in);
  // The length in the header is checked before anything is allocated, so a corrupt header cannot
  // ask for more than max_raw.
  if (raw > max_raw || raw > static_cast<size_t>(INT_MAX)) return false;
  out->Resize(raw);
  if (type == CompressTypeLZ4) {
    if (n - 4 > static_cast<size_t>(INT_MAX)) return false;
    int got =
        LZ4_decompress_safe(in + 4, out->data(), static_cast<int>(n - 4), static_cast<int>(raw));
    // Output shorter than the declared length counts as corrupt.
    return got >= 0 && static_cast<size_t>(got) == raw;
  }
  if (type == CompressTypeZlib) {
    uLongf got = raw;
    int rc = uncompress(reinterpret_cast<Bytef*>(out->data()), &got,
                        reinterpret_cast<const Bytef*>(in + 4), static_cast<uLong>(n - 4));
    return rc == Z_OK && got == raw;
  }
  return false;
}

}  // namespace internal
}  // namespace pbrpc
