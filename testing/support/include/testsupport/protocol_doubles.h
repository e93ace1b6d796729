// Test doubles shared by the protocol tests: a controller that records what
// a service tells it, a closure that counts its runs and a channel that
// records the calls a stub makes.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <string>
#include <vector>

namespace testsupport {

class TestController : public google::protobuf::RpcController {
 public:
  void Reset() override {
    failed_ = false;
    text_.clear();
    setFailedCalls = 0;
  }
  bool Failed() const override { return failed_; }
  std::string ErrorText() const override { return text_; }
  void StartCancel() override {}
  void SetFailed(const std::string& reason) override {
    failed_ = true;
    text_ = reason;
    ++setFailedCalls;
  }
  bool IsCanceled() const override { return false; }
  void NotifyOnCancel(google::protobuf::Closure*) override {}

  int setFailedCalls = 0;

 private:
  bool failed_ = false;
  std::string text_;
};

class CountingClosure : public google::protobuf::Closure {
 public:
  void Run() override { ++runs; }
  int runs = 0;
};

// Records every call; runs done at once when run_done is set. Sets
// *destroyed when deleted, so a test can see who owns it.
class RecordingChannel : public google::protobuf::RpcChannel {
 public:
  struct Call {
    const google::protobuf::MethodDescriptor* method;
    google::protobuf::RpcController* controller;
    const google::protobuf::Message* request;
    google::protobuf::Message* response;
    google::protobuf::Closure* done;
  };

  explicit RecordingChannel(bool* destroyed = nullptr, bool run_done = false)
      : destroyed_(destroyed), run_done_(run_done) {}
  ~RecordingChannel() override {
    if (destroyed_) *destroyed_ = true;
  }
  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override {
    calls.push_back({method, controller, request, response, done});
    if (run_done_ && done) done->Run();
  }

  std::vector<Call> calls;

 private:
  bool* destroyed_;
  bool run_done_;
};

}  // namespace testsupport
