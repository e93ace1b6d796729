// Frame bodies: a message serialised for the wire (copied, compressed, or
// gathered from the message's own memory) and a received body parsed back.
#pragma once

#include <google/protobuf/message.h>

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "buffer.h"

namespace pbrpc {
namespace internal {

// Requests and answers at least this large are sent from the message's own
// memory when the connection is free (no copy into a send buffer first).
constexpr size_t kInPlaceSize = 1024 * 1024;

struct FrameBody {
  // The serialised body, compressed when asked and worth it.
  Buffer copy;
  // Or, for a large message sent uncompressed, pieces of the message itself
  // (its large fields) and of own (its small fields).
  bool gathered = false;
  Buffer own;
  std::vector<iovec> pieces;
  size_t gathered_size = 0;
  uint8_t compress = 0;  // CompressType of the bytes on the wire

  size_t size() const { return gathered ? gathered_size : copy.size(); }
};

// The most bytes that BuildBody's buffers hold for a message of size bytes
// asked to be compressed with compress_type, beside the message itself:
// its copy (and the compressed copy), or when it is gathered, the buffer of
// its small fields.
size_t BuildBytes(size_t size, int compress_type);

// The most bytes that a message of at most size bytes and the buffers that
// build its body uncompressed hold together. Not simply size plus
// BuildBytes(size): a message of at least kInPlaceSize is gathered rather
// than copied, so one a little smaller than size may take more.
size_t MostBuiltBytes(size_t size);

// Serialises m (whose ByteSizeLong() is size) into body.
void BuildBody(const google::protobuf::Message& m, size_t size, int compress_type, BufferPool& pool,
               FrameBody* body);

// Parses a frame body (decompressing it first when needed) into m. False
// when the body cannot be read; text then says why.
bool ParseBody(const char* body, size_t n, uint8_t compress, size_t max_raw, BufferPool* pool,
               google::protobuf::Message* m, std::string* text);

}  // namespace internal
}  // namespace pbrpc
