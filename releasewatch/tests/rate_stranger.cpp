// The rate stranger: another local user's program at a download's rate
// port, for the tests that run it as that user (setpriv). It knows what
// every local user knows of a download: the port and the app id, both on
// the updater's command line.
//
//   rate_stranger serve <port>          takes 127.0.0.1:<port> as soon as it
//                                       is free (it tries every 10 ms),
//                                       prints "BOUND", and answers every
//                                       poll as an updater that has installed
//                                       the app asked for: that app id,
//                                       state 0, 100 %, unzip_state 0
//   rate_stranger poll <port> <appId>   asks the rate service at
//                                       127.0.0.1:<port> for appId every
//                                       500 ms, as the release watcher asks
//                                       (a connection per poll), and prints
//                                       "READ <state> <persent> <unzip_state>"
//                                       or "NO ANSWER" for each poll
//
// It runs until it is ended.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "RateService.pb.h"
#include "pbrpc/pbrpc.h"
#include "testsupport/net.h"

namespace {

using namespace std::chrono_literals;

class InstalledAnswers : public rateinfoserver::RateInfoServerService {
 public:
  void GetRateInfo(google::protobuf::RpcController*, const rateinfoserver::RateInfoMsgReq* request,
                   rateinfoserver::RateInfoMsgRsp* response,
                   google::protobuf::Closure* done) override {
    response->set_appid(request->appid());
    response->set_state(0);
    response->set_persent(100);
    response->set_unzip_state(0);
    done->Run();
  }
};

int serve(int port) {
  int fd;
  // Takes the port as soon as it is free.
  while ((fd = testsupport::LoopbackListener(port).release()) < 0)
    std::this_thread::sleep_for(10ms);
  pbrpc::RpcServer server;
  server.RegisterService(new InstalledAnswers, true);
  if (!server.StartOnListeningSocket(fd)) {
    std::fprintf(stderr, "rate_stranger: cannot serve on the port\n");
    return 1;
  }
  std::printf("BOUND\n");
  std::fflush(stdout);
  server.Run();
  return 0;
}

int poll(int port, const std::string& appId) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  for (;;) {
    {
      pbrpc::RpcClient client;
      pbrpc::RpcChannel channel(&client, address, pbrpc::RpcChannelOptions());
      rateinfoserver::RateInfoServerService_Stub stub(&channel);
      rateinfoserver::RateInfoMsgReq request;
      request.set_appid(appId);
      rateinfoserver::RateInfoMsgRsp response;
      const pbrpc::CallStatus status =
          pbrpc::BlockingCall(&stub, &rateinfoserver::RateInfoServerService_Stub::GetRateInfo,
                              request, &response, 6000);
      if (status.ok()) {
        std::printf("READ %d %d %d\n", static_cast<int>(response.state()),
                    static_cast<int>(response.persent()), static_cast<int>(response.unzip_state()));
      } else {
        std::printf("NO ANSWER\n");
      }
      std::fflush(stdout);
    }  // the connection closes here, as the release watcher's does
    std::this_thread::sleep_for(500ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(std::atoi(argv[2]));
  if (argc == 4 && std::strcmp(argv[1], "poll") == 0) return poll(std::atoi(argv[2]), argv[3]);
  std::fprintf(stderr, "usage: rate_stranger serve <port> | poll <port> <appId>\n");
  return 2;
}
