// A program that downloads one task of the transfer engine, for the tests of
// a download killed in the middle of a file: it starts the engine, downloads
// the task into the local path and writes "@ result <n>" with the task's
// result when it ends (a test that kills it never reads that line).
//
// Usage: ferryclient_download_host <server address> <task id> <local path>
#include <boost/make_shared.hpp>
#include <cstdio>

#include "ferryclient/ferryclient.h"
#include "pbrpc/pbrpc.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <server address> <task id> <local path>\n", argv[0]);
    return 2;
  }
  if (!ferryclient::StartFerryClient(nullptr, 1, 1, TransferLogCallback())) return 1;
  int result;
  {
    pbrpc::RpcClient client;
    const auto channel = boost::make_shared<pbrpc::RpcChannel>(&client, argv[1]);
    std::printf("@ started\n");
    std::fflush(stdout);
    result = ferryclient::Download(channel, argv[2], argv[3], false, TransferProgressCallback());
    ferryclient::EndFerryClient();
  }
  std::printf("@ result %d\n", result);
  return 0;
}
