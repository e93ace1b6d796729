// A GoogleTest fixture that starts a stand-in process before each test and
// ends it by its process id after it. Header only: include it in test code.
//
//   class HubTest : public standin::StandinFixture {
//    protected:
//     std::vector<std::string> Services() const override { return {"hub", "account"}; }
//   };
//   TEST_F(HubTest, ...) { ... standin().address() ... standin().control().Respond(...) ... }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "standin/process.h"

namespace standin {

class StandinFixture : public ::testing::Test {
 protected:
  // The services to host; all when empty.
  virtual std::vector<std::string> Services() const { return {}; }
  // Extra command-line arguments of the stand-in.
  virtual std::vector<std::string> Arguments() const { return {}; }

  void SetUp() override {
    process_.reset(new StandinProcess(Services(), Arguments()));
    ASSERT_TRUE(process_->Start()) << "cannot start " << StandinProcess::ExecutablePath();
  }
  void TearDown() override { process_.reset(); }

  StandinProcess& standin() { return *process_; }

 private:
  std::unique_ptr<StandinProcess> process_;
};

}  // namespace standin
