/*
 * Packs one protobuf message as a big-endian 32-bit length L (covering the name-size field, name
 * and body), a big-endian 32-bit name size, the full type name and the serialized body. The split
 * checks both lengths against the frame's size.
 */
#include "hubclient/typed_message_frame.h"

#include <google/protobuf/message.h>

namespace hubclient {

namespace {

// Most significant byte first: 0x0000010C becomes bytes 00 00 01 0C.
void PutBigEndian32(uint32_t v, char* out) {
  out[0] = static_cast<char>((v >> 24) & 0xff);
  out[1] = static_cast<char>((v >> 16) & 0xff);
  out[2] = static_cast<char>((v >> 8) & 0xff);
  out[3] = static_cast<char>(v & 0xff);
}

uint32_t GetBigEndian32(const char* in) {
  const auto* b = reinterpret_cast<const unsigned char*>(in);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace

std::string MakeTypedMessageFrame(const google::protobuf::Message& msg) {
  const std::string name = msg.GetTypeName();
  std::string body;
  msg.SerializePartialToString(&body);
  std::string frame(kTypedMessageFrameHeaderSize, '\0');
  // For name "a.B" and a 5-byte body, L = 4 + 3 + 5 = 12.
  PutBigEndian32(static_cast<uint32_t>(4 + name.size() + body.size()), &frame[0]);
  PutBigEndian32(static_cast<uint32_t>(name.size()), &frame[4]);
  frame.reserve(kTypedMessageFrameHeaderSize + name.size() + body.size());
  frame += name;
  frame += body;
  return frame;
}

FrameCheck SplitTypedMessageFrame(std::string_view frame, TypedMessageFrameParts* parts) {
  // A frame no longer than the header fails, even one with an empty name and body.
  if (frame.size() <= kTypedMessageFrameHeaderSize) return FrameCheck::kTooShort;
  // 64-bit sums: L near 2^32 must not wrap around.
  const uint64_t rest = GetBigEndian32(frame.data());
  if (static_cast<uint64_t>(frame.size()) != rest + 4) return FrameCheck::kLengthMismatch;
  const uint64_t name_size = GetBigEndian32(frame.data() + 4);
  if (name_size > rest - 4) return FrameCheck::kNameOverrun;
  if (parts) {
    // Both parts are views into frame, valid only while its storage lives.
    parts->type_name = frame.substr(kTypedMessageFrameHeaderSize, name_size);
    parts->body = frame.substr(kTypedMessageFrameHeaderSize + name_size);
  }
  return FrameCheck::kOk;
}

}  // namespace hubclient
