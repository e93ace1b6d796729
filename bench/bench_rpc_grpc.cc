// The gRPC side of the RPC echo benchmark: the same echo on the same
// messages, served by gRPC's synchronous or callback server API.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_rpc.h"
#include "grpc_echo.grpc.pb.h"

namespace kelmora {
namespace bench {

namespace {

// Destroying the last gRPC object of a process shuts the library down, which
// waits for an idle poller thread for up to 10 s. The benchmark processes end
// right after their work, so they keep the library up until they exit.
void HoldGrpcLibrary() {
  static bool held = [] {
    grpc_init();
    return true;
  }();
  (void)held;
}

// gRPC refuses messages over 4 MiB unless told otherwise.
constexpr int kMaxMessageBytes = 64 << 20;

class SyncEcho final : public GrpcEcho::Service {
  grpc::Status Echo(grpc::ServerContext*, const EchoRequest* request,
                    EchoResponse* response) override {
    response->set_payload(request->payload());
    return grpc::Status::OK;
  }
};

class CallbackEcho final : public GrpcEcho::CallbackService {
  grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext* context, const EchoRequest* request,
                                 EchoResponse* response) override {
    response->set_payload(request->payload());
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

class GrpcClient : public EchoClient {
 public:
  explicit GrpcClient(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)), stub_(GrpcEcho::NewStub(channel_)) {}

  bool Echo(const EchoRequest& request, EchoResponse* response, std::string* error) override {
    grpc::ClientContext context;
    grpc::Status status = stub_->Echo(&context, request, response);
    if (!status.ok()) {
      *error = "gRPC: " + status.error_message();
      return false;
    }
    return true;
  }

  void StartInflight(const EchoRequest& request, int slots, InflightRun* run) override {
    request_ = &request;
    run_ = run;
    slots_.clear();
    for (int i = 0; i < slots; ++i) slots_.emplace_back(new Slot);
    for (auto& s : slots_) Issue(s.get());
  }

  void EndInflight() override { slots_.clear(); }

 private:
  struct Slot {
    // A context serves one call. The one of the call that just ended is
    // released only when the slot's next call ends, never inside its own
    // completion handler.
    std::unique_ptr<grpc::ClientContext> contexts[2];
    int current = 0;
    EchoResponse response;
  };

  void Issue(Slot* s) {
    s->current ^= 1;
    s->contexts[s->current].reset(new grpc::ClientContext);
    stub_->async()->Echo(s->contexts[s->current].get(), request_, &s->response,
                         [this, s](grpc::Status status) { OnDone(s, status); });
  }

  // On one of gRPC's callback threads.
  void OnDone(Slot* s, const grpc::Status& status) {
    bool ok = status.ok() && s->response.payload().size() == request_->payload().size();
    std::string error;
    if (!ok) error = status.ok() ? "gRPC: wrong echo size" : "gRPC: " + status.error_message();
    if (run_->Finished(ok, error)) Issue(s);
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<GrpcEcho::Stub> stub_;
  const EchoRequest* request_ = nullptr;
  InflightRun* run_ = nullptr;
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace

std::unique_ptr<EchoClient> MakeGrpcClient(int port, std::string* error) {
  HoldGrpcLibrary();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  // A connection of its own, not one shared with another channel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::InsecureChannelCredentials(), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    *error = "gRPC: cannot connect to 127.0.0.1:" + std::to_string(port);
    return nullptr;
  }
  std::unique_ptr<EchoClient> client(new GrpcClient(channel));
  EchoRequest request;
  EchoResponse response;
  if (!client->Echo(request, &response, error)) return nullptr;
  return client;
}

int ServeGrpc(bool callback) {
  HoldGrpcLibrary();
  SyncEcho sync_service;
  CallbackEcho callback_service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  if (callback) {
    builder.RegisterService(&callback_service);
  } else {
    builder.RegisterService(&sync_service);
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "bench_rpc: gRPC server cannot listen\n");
    return 1;
  }
  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  WaitForStdinEof();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}

}  // namespace bench
}  // namespace kelmora
