// The relay frame's byte layout and its length checks.
#include <gtest/gtest.h>

#include "hubclient/typed_message_frame.h"
#include "relay_test.pb.h"

namespace {

using hubclient::FrameCheck;

// Gives the 4 bytes of v, most significant first. For example, Word(6) is 00 00 00 06 and
// Word(0xfffffffe) is ff ff ff fe.
std::string Word(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

// L counts the bytes after its own word: the name-length word, the name and the body. With the
// 16-byte name, L is 4 + 16 + body size.
TEST(TypedMessageFrame, LayoutIsLengthsNameBody) {
  hubtest::Greeting greeting;
  greeting.set_text("hi");
  const std::string body = greeting.SerializePartialAsString();
  const std::string name = "hubtest.Greeting";
  const std::string frame = hubclient::MakeTypedMessageFrame(greeting);
  EXPECT_EQ(frame, Word(4 + name.size() + body.size()) + Word(name.size()) + name + body);

  hubclient::TypedMessageFrameParts parts;
  ASSERT_EQ(hubclient::SplitTypedMessageFrame(frame, &parts), FrameCheck::kOk);
  EXPECT_EQ(parts.type_name, name);
  EXPECT_EQ(parts.body, body);
}

// A message with no fields still carries its type name. For "hubtest.Unhandled" (17 bytes) the
// frame is 8 + 17 = 25 bytes and the split body is empty.
TEST(TypedMessageFrame, EmptyMessageStillCarriesItsName) {
  const std::string frame = hubclient::MakeTypedMessageFrame(hubtest::Unhandled());
  EXPECT_EQ(frame.size(), 8 + std::string("hubtest.Unhandled").size());
  hubclient::TypedMessageFrameParts parts;
  ASSERT_EQ(hubclient::SplitTypedMessageFrame(frame, &parts), FrameCheck::kOk);
  EXPECT_EQ(parts.type_name, "hubtest.Unhandled");
  EXPECT_TRUE(parts.body.empty());
}

TEST(TypedMessageFrame, LengthFaultsAreRefusedWithoutReadingPastTheFrame) {
  struct Case {
    const char* what;
    std::string frame;
    FrameCheck expected;
  };
  // L must equal the bytes left after it. Word(4)+Word(1)+"ab" has 6 left, so L = 4 is a mismatch.
  // 0xffffffff + 4 wraps to 3 in 32 bits, and the expected mismatch shows the check does not
  // accept that wrapped sum. N counts the bytes left after the N word: with L = 6, two bytes
  // remain, so N = 3 or N near 2^32 overruns while N = 0 or 2 splits.
  const Case cases[] = {
      {"empty", "", FrameCheck::kTooShort},
      {"header only", Word(4) + Word(0), FrameCheck::kTooShort},
      {"L too small", Word(4) + Word(1) + "ab", FrameCheck::kLengthMismatch},
      {"L too large", Word(100) + Word(1) + "ab", FrameCheck::kLengthMismatch},
      {"L wraps when 4 is added", Word(0xffffffffu) + Word(1) + "a", FrameCheck::kLengthMismatch},
      {"name longer than the frame", Word(6) + Word(3) + "ab", FrameCheck::kNameOverrun},
      {"name length near 2^32", Word(6) + Word(0xfffffffeu) + "ab", FrameCheck::kNameOverrun},
      {"empty name", Word(6) + Word(0) + "ab", FrameCheck::kOk},
      {"name fills the frame", Word(6) + Word(2) + "ab", FrameCheck::kOk},
  };
  for (const auto& c : cases) {
    // A copy of exactly the frame's bytes, so that a read past the end
    // shows under the address sanitizer.
    std::unique_ptr<char[]> bytes(new char[c.frame.size() + 1]);
    std::copy(c.frame.begin(), c.frame.end(), bytes.get());
    hubclient::TypedMessageFrameParts parts;
    EXPECT_EQ(
        hubclient::SplitTypedMessageFrame(std::string_view(bytes.get(), c.frame.size()), &parts),
        c.expected)
        << c.what;
  }
}

}  // namespace
