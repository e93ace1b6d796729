// Serialising a large message without copying its large fields: the small
// fields go into one buffer, the large string and bytes fields stay where the
// message keeps them and are only pointed at. The frame then goes to the
// socket as a list of pieces (one gathered write), which saves copying a
// 10 MiB chunk before sending it.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>

#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "buffer.h"

namespace pbrpc {
namespace internal {

class GatherStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  // Strings at least about this long are pointed at instead of copied: the
  // serialiser copies a string that fits in the block it is writing, so the
  // block size sets the threshold.
  static constexpr int kBlock = 16 * 1024;
  // More pieces than this and the message is not worth gathering.
  static constexpr size_t kMaxPieces = 64;

  explicit GatherStream(Buffer* own) : own_(own) {}

  bool Next(void** data, int* size) override {
    size_t room = own_->size() - used_;
    if (room == 0) return false;  // the small fields do not fit: give up
    size_t n = std::min<size_t>(room, kBlock);
    char* p = own_->data() + used_;
    if (!pieces_.empty() && owned_.back() &&
        static_cast<char*>(pieces_.back().iov_base) + pieces_.back().iov_len == p) {
      pieces_.back().iov_len += n;
    } else {
      if (pieces_.size() >= kMaxPieces) return false;
      pieces_.push_back(iovec{p, n});
      owned_.push_back(true);
    }
    used_ += n;
    bytes_ += static_cast<int64_t>(n);
    *data = p;
    *size = static_cast<int>(n);
    return true;
  }

  void BackUp(int count) override {
    // Only ever the tail of the last block handed out.
    pieces_.back().iov_len -= static_cast<size_t>(count);
    used_ -= static_cast<size_t>(count);
    bytes_ -= count;
    if (pieces_.back().iov_len == 0) {
      pieces_.pop_back();
      owned_.pop_back();
    }
  }

  int64_t ByteCount() const override { return bytes_; }

  bool AllowsAliasing() const override { return true; }

  bool WriteAliasedRaw(const void* data, int size) override {
    if (size <= 0) return true;
    if (pieces_.size() >= kMaxPieces) return false;
    pieces_.push_back(iovec{const_cast<void*>(data), static_cast<size_t>(size)});
    owned_.push_back(false);
    bytes_ += size;
    return true;
  }

  const std::vector<iovec>& pieces() const { return pieces_; }

  // Bytes pointed at rather than copied.
  size_t aliased_bytes() const {
    size_t n = 0;
    for (size_t i = 0; i < pieces_.size(); ++i)
      if (!owned_[i]) n += pieces_[i].iov_len;
    return n;
  }

 private:
  Buffer* own_;
  size_t used_ = 0;
  int64_t bytes_ = 0;
  std::vector<iovec> pieces_;
  std::vector<bool> owned_;
};

// Serialises m (whose sizes are cached, size bytes in all) into pieces over
// own. False when it does not pay off or does not fit; own and pieces are
// then to be dropped and the message serialised the usual way.
inline bool SerializeGathered(const google::protobuf::Message& m, size_t size, Buffer* own,
                              std::vector<iovec>* pieces) {
  GatherStream stream(own);
  {
    google::protobuf::io::CodedOutputStream out(&stream);
    out.EnableAliasing(true);
    m.SerializeWithCachedSizes(&out);
    if (out.HadError()) return false;
  }
  if (static_cast<size_t>(stream.ByteCount()) != size) return false;
  // Worth it only when most of the message stays in place.
  if (stream.aliased_bytes() < size / 2) return false;
  *pieces = stream.pieces();
  return true;
}

// Copies pieces, in order, into one buffer of their total size.
inline void FlattenPieces(const std::vector<iovec>& pieces, char* out) {
  for (const auto& p : pieces) {
    std::memcpy(out, p.iov_base, p.iov_len);
    out += p.iov_len;
  }
}

}  // namespace internal
}  // namespace pbrpc
