// The release watcher's calls to its two services: the version service of
// the update server over a hub channel, and the updater's local
// download-rate service. The updater and the tests use them too.
//
// Threads: every function runs on the calling thread and blocks it for the
// call (up to 60 s for the version service, 6 s for the rate service).
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

#include "releasewatch/releasewatch.h"
#include "releasewatch_export.h"

namespace pbrpc {
class RpcChannel;
}

namespace release_watch {

// Time-outs of the two calls, in milliseconds.
constexpr int kVersionCallTimeoutMs = 60000;
constexpr int kRateCallTimeoutMs = 6000;

// The library's copy of a published version; texts in UTF-8 as the service
// sends them.
struct VersionRecord {
  std::string versionName;  // the package's local file name, without ".exe"
  std::string versionNo;    // the published version, dotted
  std::string updateDate;
  std::string minVersion;      // older hosts are updated without a question
  std::string logVersion;      // release notes
  std::string versionPath;     // the package's path on the file service
  std::int32_t fileExist = 0;  // 1: the package exists on the file service
};

// A hub channel to the server at address, logged in with token, from the
// hub client (started in its channel-only form when no client runs; the
// caller ends it with hubclient::EndHubClient4Dll). Empty, with the reason
// logged, when it cannot be had; empty without a log when server or token
// is empty. The channel is shared with the hub client's channel table.
RELEASEWATCH_EXPORT boost::shared_ptr<pbrpc::RpcChannel> getNewChannel_(const std::string& server,
                                                                        const std::string& token);

// Logs the text of a NewChannel error code (1 to 4); nothing for others.
RELEASEWATCH_EXPORT void logChannelError(int err);

// Asks the version service at server for the latest version of appId and
// fills out from its answer. True when the answer succeeded (result 0);
// failures are logged. Whatever the outcome, the channel is released and a
// channel-only hub client ended again. One lookup runs at a time in the
// process: a second caller waits for the first.
RELEASEWATCH_EXPORT bool getNewVersion(const std::string& appId, const std::string& server,
                                       const std::string& token, VersionRecord& out);

// Asks the rate service at address ("127.0.0.1:<port>") for the state of the
// download of info.appId with a client and channel of its own, and copies
// state, persent and unzip_state of the answer into info. A failed call, or
// an answer for another app (another program's updater on the port), sets
// state to 1 (logged) and leaves the other two as they were.
RELEASEWATCH_EXPORT void queryRateInfo(RateInfo& info, const std::string& address);

}  // namespace release_watch
