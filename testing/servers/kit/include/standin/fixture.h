// A GoogleTest fixture that starts a stand-in process before each test and
// ends it by its process id after it. Header only: include it in test code.
//
//   constexpr auto kLogin = standin::Method(&hubserver::HubServerService::Login);
//   class HubTest : public standin::StandinFixture {
//    protected:
//     std::vector<std::string> Services() const override { return {"hub", "account"}; }
//   };
//   TEST_F(HubTest, ...) {
//     ... standin().address() ... standin().control().Respond(kLogin, login_rsp) ...
//   }
//
// Name methods through standin::Method (standin/method.h): a renamed method
// then fails to compile, and answers of the wrong type too.
//
// A test program that includes this header fails the running test with the
// stand-in's message whenever a control client's request is refused (a rule
// for a method that no hosted service has, a match on a field the request
// lacks, an answer of another type than the method's) or left unanswered,
// whichever client made it: rules that could never fire do not pass silently.
// So does a stand-in that does not end cleanly when it is stopped (a
// sanitizer's report, a crash; standin/process.h). Every GoogleTest program
// declared with STANDIN (kelmora_add_test) links this in
// (kit/src/test_failures.cc), whether or not its tests include it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "standin/process.h"

namespace standin {

namespace detail {
inline const bool kControlErrorsFailTests = [] {
  SetControlErrorHandler([](const std::string& message) { ADD_FAILURE() << message; });
  return true;
}();
}  // namespace detail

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
