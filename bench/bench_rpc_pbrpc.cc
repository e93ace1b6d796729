// The pbrpc side of the RPC echo benchmark.
#include <google/protobuf/stubs/callback.h>

#include <cstdio>
#include <vector>

#include "bench_rpc.h"
#include "pbrpc/pbrpc.h"

namespace kelmora {
namespace bench {

namespace {

// Applies to every pbrpc call, blocking or in flight, so a stuck call fails instead of hanging the
// run.
constexpr int64_t kCallTimeoutMs = 60000;

class PbEchoImpl : public PbEcho {
 public:
  // Answers at once by copying the payload and running done on the serving thread.
  void Echo(google::protobuf::RpcController*, const EchoRequest* request, EchoResponse* response,
            google::protobuf::Closure* done) override {
    response->set_payload(request->payload());
    done->Run();
  }
};

class PbrpcClient : public EchoClient {
 public:
  // channel_ takes &client_, so client_ must stay declared before channel_ to be built first and
  // destroyed last.
  explicit PbrpcClient(int port)
      : channel_(&client_, "127.0.0.1:" + std::to_string(port)), stub_(&channel_) {}

  bool Echo(const EchoRequest& request, EchoResponse* response, std::string* error) override {
    pbrpc::RpcController cntl;
    cntl.SetTimeout(kCallTimeoutMs);
    // No done closure is passed; the outcome is read from cntl right after the call returns.
    stub_.Echo(&cntl, &request, response, nullptr);
    if (cntl.Failed()) {
      *error = "pbrpc: " + cntl.ErrorText();
      return false;
    }
    return true;
  }

  void StartInflight(const EchoRequest& request, int slots, InflightRun* run) override {
    request_ = &request;
    run_ = run;
    slots_.clear();
    for (int i = 0; i < slots; ++i) slots_.emplace_back(new Slot);
    for (auto& s : slots_) {
      // A permanent callback, unlike a one-shot closure, is not deleted after it runs, so each
      // slot reuses one for all its calls; the slot owns it.
      s->done.reset(google::protobuf::NewPermanentCallback(this, &PbrpcClient::OnDone, s.get()));
    }
    for (auto& s : slots_) Issue(s.get());
  }

  void EndInflight() override { slots_.clear(); }

 private:
  struct Slot {
    pbrpc::RpcController cntl;
    EchoResponse response;
    std::unique_ptr<google::protobuf::Closure> done;
  };

  void Issue(Slot* s) {
    // Reset clears the previous call's state, so the timeout must be set again after it.
    s->cntl.Reset();
    s->cntl.SetTimeout(kCallTimeoutMs);
    stub_.Echo(&s->cntl, request_, &s->response, s->done.get());
  }

  // On one of the client's callback threads.
  void OnDone(Slot* s) {
    bool ok = !s->cntl.Failed() && s->response.payload().size() == request_->payload().size();
    std::string error;
    if (!ok) error = s->cntl.Failed() ? "pbrpc: " + s->cntl.ErrorText() : "pbrpc: wrong echo size";
    // Issuing from inside OnDone reuses the slot's controller, response and closure for the next
    // call.
    if (run_->Finished(ok, error)) Issue(s);
  }

  pbrpc::RpcClient client_;
  pbrpc::RpcChannel channel_;
  PbEcho_Stub stub_;
  const EchoRequest* request_ = nullptr;
  InflightRun* run_ = nullptr;
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace

std::unique_ptr<EchoClient> MakePbrpcClient(int port, std::string* error) {
  std::unique_ptr<EchoClient> client(new PbrpcClient(port));
  // Opens the connection before anything is timed.
  EchoRequest request;
  EchoResponse response;
  // An empty echo, so a failed connection shows up here and not in the timed parts.
  if (!client->Echo(request, &response, error)) return nullptr;
  return client;
}

int ServePbrpc() {
  pbrpc::RpcServer server;
  server.RegisterService(new PbEchoImpl, true);
  if (!server.Start("127.0.0.1:0")) {
    std::fprintf(stderr, "bench_rpc: pbrpc server cannot listen\n");
    return 1;
  }
  // Driver's client reads this "PORT " line to learn where to connect.
  std::printf("PORT %d\n", server.ListenPort());
  std::fflush(stdout);
  WaitForStdinEof();
  server.Stop();
  return 0;
}

}  // namespace bench
}  // namespace kelmora
