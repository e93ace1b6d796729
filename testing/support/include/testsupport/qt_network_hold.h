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

namespace testsupport::qtnetworkhold {

// The environment variable that names the file of the library's lines.
inline constexpr char kRecordVariable[] = "KELMORA_QT_NETWORK_HOLD_RECORD";

// How long the library holds the thread: past Qt's wait of 5 s, well within
// the bounds of the programs' own waits (60 s, testsupport::kEventWait).
inline constexpr int kHoldMs = 8 * 1000;

// Its lines, one each at most, in this order:
// the thread delivers the delete that Qt's end asks for, and is held;
inline constexpr char kHeld[] = "held";
// the hold took its time, and the thread goes on to the delete;
inline constexpr char kWentOn[] = "went on after 8 s";
// the program tore itself down under the thread still held, and the library
// let it go on there (it crashes the program when it gets to the delete).
inline constexpr char kLetGo[] = "let go at the teardown";

}  // namespace testsupport::qtnetworkhold
