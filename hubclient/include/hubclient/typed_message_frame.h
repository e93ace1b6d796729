// TypedMessageFrame: the byte layout in which any protobuf message travels
// as opaque bytes through the hub server (and inside other messages):
//
//   offset 0      4 bytes  L = frame length - 4        (unsigned, big-endian)
//   offset 4      4 bytes  N = length of the type name (unsigned, big-endian)
//   offset 8      N bytes  the message's full type name, no terminator
//   offset 8 + N  L-N-4    the serialised message
//
// A frame is valid when it is longer than 8 bytes, its length equals L + 4
// and the name fits in it (N <= L - 4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hubclient_export.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace hubclient {

constexpr std::size_t kTypedMessageFrameHeaderSize = 8;

// The frame of msg: its full type name (GetTypeName()) and its bytes
// (serialised as they are; missing required fields are the receiver's to
// judge). Never fails.
HUBCLIENT_EXPORT std::string MakeTypedMessageFrame(const google::protobuf::Message& msg);

// What SplitTypedMessageFrame found.
enum class FrameCheck {
  kOk = 0,
  kTooShort,        // 8 bytes or fewer
  kLengthMismatch,  // the length is not L + 4
  kNameOverrun,     // N > L - 4: the name does not fit in the frame
};

// The parts of a valid frame; both views point into the frame's bytes.
struct TypedMessageFrameParts {
  std::string_view type_name;
  std::string_view body;
};

// Checks a frame's lengths and, when they hold, points parts at the type name
// and the body. Reads no byte outside frame.
HUBCLIENT_EXPORT FrameCheck SplitTypedMessageFrame(std::string_view frame,
                                                   TypedMessageFrameParts* parts);

}  // namespace hubclient
