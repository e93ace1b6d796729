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
#include "testsupport/wait.h"

namespace pbrpc {
namespace test {

using testsupport::MillisSince;
using testsupport::WaitFor;

// The request's flags choose what a call does: wait_cancel blocks until the call is canceled,
// sleep_ms delays it, close and fail end it early, and call_back calls the client's Ping before
// the echo. The counters are atomics, so a test can read them while the server runs calls.
class EchoServiceImpl : public EchoService {
 public:
  std::atomic<int> calls{0};
  std::atomic<int> cancel_notices{0};
  std::atomic<bool> saw_cancel{false};
  // What the caller set for the last call: its time-out and the compression
  // it asked for the answer.
  std::atomic<int64_t> last_timeout_ms{0};
  std::atomic<int> last_response_compress{-1};

  void Echo(google::protobuf::RpcController* controller, const EchoRequest* request,
            EchoResponse* response, google::protobuf::Closure* done) override {
    ++calls;
    auto* cntl = static_cast<RpcController*>(controller);
    last_timeout_ms = cntl->Timeout();
    last_response_compress = cntl->ResponseCompressType();
    if (request->wait_cancel()) {
      cntl->NotifyOnCancel(google::protobuf::NewCallback(this, &EchoServiceImpl::OnCancel));
      // saw_cancel is read from the controller after the wait, not assumed true.
      WaitFor([&] { return cntl->IsCanceled(); });
      saw_cancel = cntl->IsCanceled();
    }
    if (request->sleep_ms() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(request->sleep_ms()));
    }
    // close is checked before fail, so a request with both closes the connection without failing
    // the call; done still runs in both early exits.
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
    // A failed Ping, such as one past its 3000 ms time-out, shows up in callback_text instead of
    // failing the outer call.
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
    // quiet leaves out the echoed payload, but answer_bytes replaces the payload either way:
    // answer_bytes 4 answers "aaaa".
    if (!request->quiet()) response->set_payload(request->payload());
    if (request->answer_bytes() > 0) {
      response->set_payload(std::string(static_cast<size_t>(request->answer_bytes()), 'a'));
    }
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
    // The logger is global: a second LogCapture replaces this one's, and each line is stored as
    // its priority, a space and the text.
    SetLogger([this](int prio, const std::string& text) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::to_string(prio) + " " + text);
    });
  }
  // Ending any capture resets the logger to an empty LogFunction, not to the one in place before
  // it.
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
    // If an assertion here fails, SetUp returns at once and address_ stays empty.
    ASSERT_TRUE(server_->RegisterService(service_, true));
    ASSERT_TRUE(server_->Start("127.0.0.1:0"));
    // Port 0 lets the system pick a free port; ListenPort reads back the one it chose.
    address_ = "127.0.0.1:" + std::to_string(server_->ListenPort());
  }
  void TearDown() override { server_.reset(); }

  std::unique_ptr<RpcServer> server_;
  EchoServiceImpl* service_ = nullptr;
  std::string address_;
};

}  // namespace test
}  // namespace pbrpc
