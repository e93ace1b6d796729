#include "standin/http.h"

#include <memory>

#include "pbrpc/pbrpc.h"
#include "testsupport/wait.h"

namespace standin {

HttpPorts AskHttpPorts(const std::string& rpc_address) {
  pbrpc::RpcClientOptions options;
  options.io_threads = 1;
  options.callback_threads = 1;
  pbrpc::RpcClient client(options);
  HttpPorts ports;
  {
    pbrpc::RpcChannel channel(&client, rpc_address);
    kelmora::standin::HttpStandin_Stub stub(&channel);
    pbrpc::RpcController cntl;
    cntl.SetTimeout(testsupport::kEventWaitMs);
    kelmora::standin::HttpInfoReq req;
    kelmora::standin::HttpInfoRsp rsp;
    stub.Info(&cntl, &req, &rsp, nullptr);
    // On failure, ports is returned just as HttpPorts default-constructs it.
    if (!cntl.Failed()) {
      ports.port = rsp.port();
      ports.tls_port = rsp.tls_port();
    }
  }
  return ports;
}

kelmora::standin::HttpResponse HttpFile(const std::string& path) {
  kelmora::standin::HttpResponse rsp;
  rsp.set_file(path);
  return rsp;
}

kelmora::standin::HttpResponse HttpAnswer(int status, const std::string& body,
                                          const std::string& location) {
  kelmora::standin::HttpResponse rsp;
  rsp.set_status(status);
  rsp.set_body(body);
  // An empty location adds no header at all.
  if (!location.empty()) {
    auto* header = rsp.add_headers();
    header->set_name("Location");
    header->set_value(location);
  }
  return rsp;
}

}  // namespace standin
