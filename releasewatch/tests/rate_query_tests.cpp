// The rate query as the poller makes it, against the stand-in rate service:
// a client and a channel of its own per query.
#include <dirent.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pbrpc/pbrpc.h"
#include "releasewatch/service_calls.h"
#include "standin/fixture.h"

namespace {

size_t entries(const char* folder) {
  size_t n = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

class RateQueries : public standin::StandinFixture {
 protected:
  std::vector<std::string> Services() const override { return {"rate"}; }
};

TEST_F(RateQueries, AThousandQueriesLeaveTheThreadAndDescriptorCountsWhereTheyWere) {
  release_watch::RateInfo info;
  std::memset(&info, 0, sizeof(info));
  std::strcpy(info.appId, "rq-app");
  release_watch::queryRateInfo(info, standin().address());  // first use sets up what lives for good
  const size_t threads = entries("/proc/self/task"), descriptors = entries("/proc/self/fd");
  for (int i = 0; i < 1000; ++i) {
    info.state = 7;
    release_watch::queryRateInfo(info, standin().address());
    ASSERT_EQ(info.state, 0) << "query " << i;
    ASSERT_EQ(info.unzip_state, -1);  // all 32 bits on the wire
  }
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_EQ(entries("/proc/self/fd"), descriptors);
  EXPECT_EQ(standin().control().Calls("rateinfoserver.RateInfoServerService.GetRateInfo").size(),
            1001u);
}

TEST(RateServer, StartOnATextThatIsNoAddressFails) {
  pbrpc::RpcServer server;
  EXPECT_FALSE(server.Start("null"));
}

}  // namespace
