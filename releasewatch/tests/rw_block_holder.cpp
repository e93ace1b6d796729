// rw_block_holder: the process above a test host, as the desktop stands above
// the programs it starts. With the block options it signs on through the
// sign-on manager, which writes the SessionBlock of this process (the update
// address and the switch on set-up, the user and the token once the member
// look-up on the account service succeeded); then it starts the program after
// "--" as its child, with its own standard input and output, waits for it and
// ends with its exit code. Without block options it only starts the program
// (so that a host can run two levels below the block).
//
//   rw_block_holder [--account <addr> --update <addr> --user <id>
//                    --token <token> --switch <n>] -- <program> [args...]
//
// Exit code 3: the sign-on did not write the block.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dvcommon/Spawn.h"
#include "membermgr/CMemberMgr.h"
#include "pbrpc/pbrpc.h"
#include "sessionblock/SessionBlock.h"
#include "signon/CSignonMgr.h"

int main(int argc, char** argv) {
  std::string account, update, user, token;
  int autoUpdate = 0;
  std::vector<std::string> child;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      child.assign(argv + i + 1, argv + argc);
      break;
    }
    if (i + 1 >= argc) break;
    const std::string value = argv[++i];
    if (arg == "--account")
      account = value;
    else if (arg == "--update")
      update = value;
    else if (arg == "--user")
      user = value;
    else if (arg == "--token")
      token = value;
    else if (arg == "--switch")
      autoUpdate = std::atoi(value.c_str());
  }
  if (child.empty()) {
    std::fprintf(stderr, "usage: rw_block_holder [block options] -- <program> [args...]\n");
    return 2;
  }

  std::unique_ptr<pbrpc::RpcClient> client;
  std::unique_ptr<pbrpc::RpcChannel> channel;
  if (!account.empty()) {
    client.reset(new pbrpc::RpcClient);
    channel.reset(new pbrpc::RpcChannel(client.get(), account));
    CMemberMgr::GetSinglePton()->initMemberMgr(channel.get());
    CSignonMgr* mgr = CSignonMgr::GetSinglePton();
    mgr->initSignonMgr(QString(), QString::fromUtf8(update.c_str()), autoUpdate, QString());
    mgr->userLogin(user, token);
    sessionblock::SessionData data;
    if (!sessionblock::readSessionBlock(::getpid(), &data) || data.token != token) {
      std::fprintf(stderr, "rw_block_holder: the sign-on wrote no block with the token\n");
      return 3;
    }
  }

  dvcommon::SpawnOptions options;
  options.argv = child;
  options.stdinFromDevNull = false;
  std::fflush(nullptr);
  int error = 0;
  const pid_t pid = dvcommon::spawnProcess(options, &error);
  if (pid < 0) {
    std::fprintf(stderr, "rw_block_holder: cannot start %s (errno %d)\n", child[0].c_str(), error);
    return 4;
  }
  const auto status = dvcommon::waitExit(pid, std::chrono::milliseconds(-1));
  CMemberMgr::GetSinglePton()->releaseMemberMgr();
  return status && status->exited ? status->code : 5;
}
