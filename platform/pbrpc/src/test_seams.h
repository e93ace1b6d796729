// Points at which a test build of the library (PBRPC_TEST_SEAMS, never the
// library that programs link) holds the thread that passes them for a set
// while, so that a test can force a moment that is otherwise too brief to
// meet: a call that ends just as a connection's reading stops, say. Outside
// that build PBRPC_SEAM is nothing.
#pragma once

#ifdef PBRPC_TEST_SEAMS

#include <chrono>

namespace pbrpc {
namespace internal {
namespace seams {

enum Point {
  // The I/O thread has stopped a connection's reading for its calls in
  // flight, and has not yet looked at their count again.
  kReadingStoppedForCalls,
  kPoints,
};

// Holds the calling thread for what Hold set for point (nothing at first).
void Pass(Point point);
// Each thread that passes point from now on waits pause there.
void Hold(Point point, std::chrono::microseconds pause);

}  // namespace seams
}  // namespace internal
}  // namespace pbrpc

#define PBRPC_SEAM(point) ::pbrpc::internal::seams::Pass(::pbrpc::internal::seams::point)

#else

#define PBRPC_SEAM(point) static_cast<void>(0)

#endif
