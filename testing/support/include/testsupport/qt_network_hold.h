// What a test needs of kelmora-qt-network-hold (src/qt_network_hold.cpp), a
// library that a test preloads (LD_PRELOAD) into a Qt program of the build
// to hold Qt's network thread at the program's end past Qt's own wait of
// 5 s, so that a program that does not wait for that thread itself
// (dvcommon/QtNetworkThread.h) crashes at its end for certain. The library
// appends its lines to the file that the environment variable
// kRecordVariable names (to standard error without it). Header only. The
// sanitizer builds build neither the library nor the tests that preload it
// (AddressSanitizer refuses a program into which a library is preloaded
// before its own runtime).
#pragma once

#include <string>

namespace testsupport::qtnetworkhold {

// The environment variable that names the file of the library's lines.
inline constexpr char kRecordVariable[] = "KELMORA_QT_NETWORK_HOLD_RECORD";

// Qt's own wait for the thread at a program's end: its post routine for the
// network object waits 5 s at most.
inline constexpr int kQtsOwnWaitMs = 5 * 1000;

// How long the library holds the thread: past Qt's wait of 5 s, well within
// the bounds of the programs' own waits (60 s, testsupport::kEventWait).
inline constexpr int kHoldMs = 8 * 1000;
// A hold within Qt's wait would end before Qt gives up on the thread, and a
// program that does not wait would then end well too.
static_assert(kHoldMs >= kQtsOwnWaitMs + 3 * 1000,
              "the hold ends well past Qt's own wait, also on a loaded machine");

// Its lines, one each at most, in this order:
// the thread delivers the delete that Qt's end asks for, and is held;
inline constexpr char kHeld[] = "held";
// the hold took its time, and the thread goes on to the delete: kWentOn, the
// length of the hold in milliseconds as the library measured it on the
// monotonic clock, and kWentOnUnit ("went on after 8001 ms");
inline constexpr char kWentOn[] = "went on after ";
inline constexpr char kWentOnUnit[] = " ms";
// the program tore itself down under the thread still held, and the library
// let it go on there (it crashes the program when it gets to the delete).
inline constexpr char kLetGo[] = "let go at the teardown";

// The length of the hold that the library's lines `text` give when they are
// those of a hold that took its time (kHeld, then the kWentOn line, and no
// other); -1 otherwise. A test holds it against kHoldMs.
inline long long MeasuredHoldMs(const std::string& text) {
  const std::string head = std::string(kHeld) + "\n" + kWentOn;
  const std::string tail = std::string(kWentOnUnit) + "\n";
  if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
    return -1;
  const std::string digits = text.substr(head.size(), text.size() - head.size() - tail.size());
  if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(digits);
}

}  // namespace testsupport::qtnetworkhold
