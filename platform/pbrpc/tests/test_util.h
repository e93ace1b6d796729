// Shared pieces of the pbrpc tests: an echo service and a server fixture.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echo_test.pb.h"
#include "pbrpc/pbrpc.h"

namespace pbrpc {
namespace test {

inline int64_t MillisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
      .count();
}

// Waits up to timeout_ms for pred to hold.
template <typename Pred>
bool WaitFor(Pred pred, int timeout_ms = 5000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class EchoServiceImpl : public EchoService {
 public:
  std::atomic<int> calls{0};
  std::atomic<int> cancel_notices{0};
  std::atomic<bool> saw_cancel{false};

  void Echo(google::protobuf::RpcController* controller, const EchoRequest* request,
            EchoResponse* response, google::protobuf::Closure* done) override {
    ++calls;
    auto* cntl = static_cast<RpcController*>(controller);
    if (request->wait_cancel()) {
      cntl->NotifyOnCancel(google::protobuf::NewCallback(this, &EchoServiceImpl::OnCancel));
      WaitFor([&] { return cntl->IsCanceled(); }, 5000);
      saw_cancel = cntl->IsCanceled();
    }
    if (request->sleep_ms() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(request->sleep_ms()));
    }
    if (request->close()) {
      cntl->CloseConnection();
      done->Run();
      return;
    }
    if (request->fail()) {
      cntl->SetFailed("asked to fail: " + request->text());
      done->Run();
      return;
    }
    if (request->call_back()) {
      auto peer = cntl->PeerChannel();
      ClientSideService_Stub stub(peer.get());
      RpcController c;
      c.SetTimeout(3000);
      EchoRequest req;
      req.set_text("from server: " + request->text());
      EchoResponse resp;
      stub.Ping(&c, &req, &resp, nullptr);
      response->set_callback_text(c.Failed() ? "failed: " + c.ErrorText() : resp.text());
    }
    response->set_text(request->text());
    if (!request->quiet()) response->set_payload(request->payload());
    response->set_peer(cntl->RemoteAddress());
    done->Run();
  }

  void Partial(google::protobuf::RpcController*, const Required* request, Required* response,
               google::protobuf::Closure* done) override {
    // Echoes whatever arrived, set or not.
    response->CopyFrom(*request);
    done->Run();
  }

 private:
  void OnCancel() { ++cancel_notices; }
};

class ClientSideImpl : public ClientSideService {
 public:
  std::atomic<int> pings{0};
  void Ping(google::protobuf::RpcController*, const EchoRequest* request, EchoResponse* response,
            google::protobuf::Closure* done) override {
    ++pings;
    response->set_text("client got: " + request->text());
    done->Run();
  }
};

// Records the library's log lines.
class LogCapture {
 public:
  LogCapture() {
    SetLogger([this](int prio, const std::string& text) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::to_string(prio) + " " + text);
    });
  }
  ~LogCapture() { SetLogger(LogFunction()); }
  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A server with the echo service on 127.0.0.1 and a free port.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    RpcServerOptions options;
    server_.reset(new RpcServer(options));
    service_ = new EchoServiceImpl;
    ASSERT_TRUE(server_->RegisterService(service_, true));
    ASSERT_TRUE(server_->Start("127.0.0.1:0"));
    address_ = "127.0.0.1:" + std::to_string(server_->ListenPort());
  }
  void TearDown() override { server_.reset(); }

  std::unique_ptr<RpcServer> server_;
  EchoServiceImpl* service_ = nullptr;
  std::string address_;
};

}  // namespace test
}  // namespace pbrpc
