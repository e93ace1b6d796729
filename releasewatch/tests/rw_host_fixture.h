// A test host in a folder tree of its own, below a process that holds a
// SessionBlock written by the sign-on manager, with stand-in servers.
//
// The tree: <root>/Apps/KelmoraNet/bin/rw_test_host (the host program; with
// hostInProductFolder_ <root>/Apps/KelmoraNet/rw_test_host, as the desktop;
// another folder than "bin" with hostSubFolder_, as a store app),
// <root>/Apps/KelmoraNet (the product folder, the host's current folder),
// <root>/Apps (where the flag and notes files go), <root>/records (what the
// recording updater writes).
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "UserManageService.pb.h"
#include "releasewatch/command_line.h"
#include "rw_test_support.h"
#include "standin/fixture.h"
#include "standin/process.h"
#include "testsupport/child_process.h"

namespace rwtest {

constexpr auto kSearchMember = standin::Method(&authserver::UserService::searchUserNo);

class HostFixture : public ::testing::Test {
 private:
  // First, so that it goes last: whatever the host started (an updater, its
  // package, a dialog that waits for the user) ends with the test, also
  // when the test fails before it ends them itself.
  testsupport::DescendantGuard descendants_;

 protected:
  // The stand-in services; the account service answers the holder's member
  // look-up.
  virtual std::vector<std::string> Services() const { return {"account"}; }
  // Further command-line arguments of the stand-in ("--set", "key=value").
  virtual std::vector<std::string> StandinArguments() const { return {}; }

  void SetUp() override {
    standin_.reset(new standin::StandinProcess(Services(), StandinArguments()));
    ASSERT_TRUE(standin_->Start()) << standin::StandinProcess::ExecutablePath();
    authserver::searchUserNoRsp member;
    member.set_result(0);
    member.mutable_user()->set_uid("uid-7");
    member.mutable_user()->set_name("Member Seven");
    ASSERT_GE(standin_->control().Respond(kSearchMember, member), 0);
  }

  void TearDown() override { standin_.reset(); }

  TempTree& tree() { return *tree_; }
  // Starts again from an empty tree (for the rows of a table).
  void freshTree() { tree_.reset(new TempTree); }

  std::string productDir() const { return tree_->root() + "/Apps/KelmoraNet"; }
  std::string appsDir() const { return tree_->root() + "/Apps"; }
  std::string hostDir() const {
    return hostInProductFolder_ ? productDir() : productDir() + "/" + hostSubFolder_;
  }
  std::string hostPath() const { return hostDir() + "/rw_test_host"; }

  // Copies the host program into the tree; with a version, its stamp is
  // rewritten to it.
  void installHost(const std::string& version = std::string()) {
    tree_->copy(KELMORA_TEST_HOST, hostPath().substr(tree_->root().size() + 1));
    if (version.empty()) return;
    const std::string stamp = tree_->path("stamp-" + version);
    writeFile(stamp, stampOf(version));
    ASSERT_TRUE(
        runProgram({KELMORA_OBJCOPY, "--update-section", ".kmversion=" + stamp, hostPath()}));
  }

  // Copies the recording updater to <root>/relative.
  std::string installUpdater(const std::string& relative = std::string("Apps/KelmoraNet/") +
                                                           release_watch::kUpdaterFileName) {
    return tree_->copy(KELMORA_RECORDING_UPDATER, relative);
  }

  struct Block {
    std::string update;  // update-server address; the stand-in's when empty
    std::string token = "tok-5f3a9c77e1d04b2a";
    int autoUpdate = 1;
    bool twoLevels = false;  // the host runs below a process below the holder
  };

  // Starts the host below a holder of block (no holder when block is null)
  // in the product folder.
  std::unique_ptr<HostProcess> startHost(const Block* block, std::vector<std::string> hostArgs = {},
                                         std::vector<std::string> env = {},
                                         std::string cwd = std::string()) {
    testsupport::ChildOptions o;
    if (block) {
      o.argv = {KELMORA_BLOCK_HOLDER,
                "--account",
                standin_->address(),
                "--update",
                block->update.empty() ? standin_->address() : block->update,
                "--user",
                "member7",
                "--token",
                block->token,
                "--switch",
                std::to_string(block->autoUpdate),
                "--"};
      if (block->twoLevels) o.argv.insert(o.argv.end(), {KELMORA_BLOCK_HOLDER, "--"});
    }
    o.argv.push_back(hostPath());
    o.argv.insert(o.argv.end(), hostArgs.begin(), hostArgs.end());
    env.push_back("KELMORA_UPDATER_RECORDS=" + tree_->folder("records"));
    o.environment = testsupport::EnvironmentWith(env);
    o.workingDir = cwd.empty() ? productDir() : cwd;
    auto host = std::make_unique<HostProcess>();
    EXPECT_TRUE(host->Start(o)) << host->error();
    EXPECT_TRUE(host->WaitFor("@ ready ")) << host->Output();
    return host;
  }

  bool hostInProductFolder_ = false;
  std::string hostSubFolder_ = "bin";
  std::unique_ptr<TempTree> tree_{new TempTree};
  std::unique_ptr<standin::StandinProcess> standin_;
};

}  // namespace rwtest
