// The one facade of a process, created by the first of many racing callers.
// This binary must not create the facade anywhere else before this test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "datamgr/DvDataMgr.h"

namespace {

TEST(Singleton, FirstCallsRacingFromSixteenThreadsAllGetTheSameObject) {
  ASSERT_EQ(CDvDataMgr::m_Instance.load(), nullptr) << "the facade exists already";
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<CDvDataMgr*> got(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      got[i] = (i % 2) ? CDvDataMgr::GetSinglePton() : &CDvDataMgr::GetSingleTon();
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (auto* p : got) EXPECT_EQ(p, got[0]);
  EXPECT_EQ(CDvDataMgr::GetSinglePton(), got[0]);
  EXPECT_EQ(got[0]->companyID(), 0xFFFFFFFFu);
}

}  // namespace
