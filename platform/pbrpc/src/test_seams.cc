/*
 * Keeps one pause per seam point in atomic slots, zero at first: Hold stores a pause from a test,
 * and any thread calling Pass sleeps that long.
 */
#include "test_seams.h"

#ifdef PBRPC_TEST_SEAMS

#include <atomic>
#include <thread>

namespace pbrpc {
namespace internal {
namespace seams {

namespace {
std::atomic<long long> g_pause_us[kPoints];
}  // namespace

void Pass(Point point) {
  const long long us = g_pause_us[point].load();
  // A pause of zero or less means no sleep.
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

void Hold(Point point, std::chrono::microseconds pause) { g_pause_us[point] = pause.count(); }

}  // namespace seams
}  // namespace internal
}  // namespace pbrpc

#endif
