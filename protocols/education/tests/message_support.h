// Helpers of the education protocol tests: messages by name through the
// generated pool, hex bytes, and messages written in text form.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace message_support {

// A new, empty generated message of full name `fullName` ("KmSchola.CommonRsp"),
// or null when the generated pool does not hold that type.
inline std::unique_ptr<google::protobuf::Message> newMessage(const std::string& fullName) {
  const auto* d =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
  if (!d) return nullptr;
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
  return std::unique_ptr<google::protobuf::Message>(prototype ? prototype->New() : nullptr);
}

// "08 01 1A 00": upper-case hex bytes separated by single spaces.
inline std::string hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
    out += buf;
  }
  return out;
}

// The bytes of a hex text as hex() writes it; whitespace is ignored.
inline std::string unhex(const std::string& text) {
  std::istringstream in(text);
  std::string out, byte;
  while (in >> byte) out += char(std::stoi(byte, nullptr, 16));
  return out;
}

// Fills `m` from protobuf text format, required fields missing or not.
// Fields named in the text are set, and so present, even when the value is
// the field's default.
inline bool fromText(const std::string& text, google::protobuf::Message* m) {
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  return parser.ParseFromString(text, m);
}

}  // namespace message_support
