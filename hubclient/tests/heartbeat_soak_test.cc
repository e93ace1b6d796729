// Heartbeats in real time at their shortest interval (10 s), against the
// hub stand-in: the one run that the system clock drives (the fake-time
// tests cover the rest).
#include <boost/make_shared.hpp>

#include "test_support.h"

namespace {

using namespace hubtest_support;

// A 10 s period, and whatever a loaded machine adds to it.
constexpr int kBeatWaitMs = testsupport::kEventWaitMs;

class HeartbeatSoak : public HubTest {};

TEST_F(HeartbeatSoak, BeatsEveryTenSecondsAndTellsTheHostOfEachChange) {
  auto handler = boost::make_shared<RecordingHandler>();
  ASSERT_NO_FATAL_FAILURE(StartAndLogInWithTenSecondBeats(handler));

  // Beat 1: both tries fail: disconnected. Beat 2: answered: connected.
  ASSERT_GT(control().Fail(kHeartBeat, "lost twice", {}, 2), 0);
  ASSERT_TRUE(handler->WaitForCount(1, kBeatWaitMs));
  EXPECT_EQ(handler->Events()[0], "disconnected " + hub());
  ASSERT_TRUE(handler->WaitForCount(2, kBeatWaitMs));
  EXPECT_EQ(handler->Events()[1], "connected " + hub());

  auto beats = control().Calls(kHeartBeat);
  ASSERT_EQ(beats.size(), 3u);
  // A period apart: neither half of one nor two, whatever a loaded machine
  // adds to either beat.
  const auto apart = beats[2].at_ms() - beats[0].at_ms();
  EXPECT_GT(apart, 5000);
  EXPECT_LT(apart, 15000);
  for (const auto& thread : handler->Threads()) EXPECT_EQ(thread, "pbrpc-timer");
}

}  // namespace
