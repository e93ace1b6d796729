// The transfer processor: the engine's five pools, the download and upload
// runners, progress and final calls, completion notices.
#pragma once

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "session.h"

namespace pbrpc {
class RpcController;
class ThreadGroup;
}  // namespace pbrpc

namespace filetransfer {
class DownloadChunkReq;
class DownloadChunkRsp;
class FileTransferService_Stub;
}  // namespace filetransfer

namespace ferryclient {

class UploadTree;

namespace detail {
class OutputFile;
struct TreeDownload;
}  // namespace detail

// Time-out of every transfer call, in ms.
constexpr int64_t kTransferCallTimeoutMs = 900000;
// Upload chunk size.
constexpr int64_t kUploadChunkSize = 10485760;
// A single-file download asks for up to this many chunks ahead.
constexpr int kMaxChunksAhead = 4;

// The chunk buffers of an upload task, kept from file to file.
struct UploadBuffers {
  std::string bytes[2];
};

class TransferProcessor : public boost::enable_shared_from_this<TransferProcessor> {
 public:
  typedef boost::function<void(const std::string& taskId)> FinishHook;
  typedef boost::shared_ptr<std::atomic<uint64_t>> ByteCounter;
  typedef boost::shared_ptr<filetransfer::FileTransferService_Stub> StubPtr;

  TransferProcessor(int uploadThreads, int downloadThreads, int callbackThreads);
  virtual ~TransferProcessor();

  // Creates the pools (callback, upload, download, small-file writer,
  // directory-file, call) and sets running. Returns true.
  bool Start();
  // Clears running, then releases the pools (small-file writer,
  // directory-file, download, upload, call, callback); calls still in flight
  // after a short grace are cancelled so that the stop cannot hang on a
  // silent server. Returns once the worker threads have ended (at once for
  // the pool of a calling thread).
  void Stop();
  bool running() const { return running_.load(); }

  void SetFinishHook(const FinishHook& hook) { finish_hook_ = hook; }

  // Mark the session queued and post its runner; false when stopped.
  bool PostUpload(const boost::shared_ptr<TransferSession>& session);
  bool PostDownload(const boost::shared_ptr<TransferSession>& session);

  // Cancels the calls in flight of a session (CancelTask).
  void CancelCalls(const TransferSession* session);

 private:
  enum Pool {
    kCallbackPool,
    kUploadPool,
    kDownloadPool,
    kSmallFilePool,
    kDirectoryFilePool,
    // Work done ahead for a loop that goes on meanwhile (AheadJob): the
    // chunks a download asks for ahead, the next upload chunk read.
    kAheadPool,
    kPoolCount
  };
  friend class CallScope;
  friend class AheadJob;
  class ChunkFetch;
  friend struct detail::TreeDownload;

  bool Post(Pool pool, const boost::function<void()>& job);
  void Release(Pool pool);

  // Runners (download and upload pools).
  void RunDownload(const boost::shared_ptr<TransferSession>& session);
  void RunUpload(const boost::shared_ptr<TransferSession>& session);

  // Download (download.cc).
  bool CallDownloadChunk(filetransfer::FileTransferService_Stub& stub,
                         const TransferSession& session, pbrpc::RpcController& cntl,
                         const filetransfer::DownloadChunkReq& req,
                         filetransfer::DownloadChunkRsp* rsp);
  int DownloadFile(const boost::shared_ptr<TransferSession>& session, const StubPtr& stub,
                   const filetransfer::DownloadChunkRsp& first, const ByteCounter& bytes,
                   uint64_t total);
  int DownloadTree(const boost::shared_ptr<TransferSession>& session, const StubPtr& stub,
                   const boost::shared_ptr<filetransfer::DownloadChunkRsp>& first,
                   const ByteCounter& bytes, uint64_t* total);
  int DownloadDirectory(const boost::shared_ptr<detail::TreeDownload>& tree,
                        const boost::shared_ptr<filetransfer::DownloadChunkRsp>& page);
  void WriteSmallFiles(const boost::shared_ptr<detail::TreeDownload>& tree,
                       const boost::shared_ptr<filetransfer::DownloadChunkRsp>& page,
                       uint64_t batchSize);
  // rel: the entry in the local code page, below the tree's folder.
  void DownloadTreeFile(const boost::shared_ptr<detail::TreeDownload>& tree, const StubPtr& stub,
                        const std::string& rel, const std::string& entry);

  // Upload (upload.cc). relativePath in the local code page, subFilePath
  // the same in UTF-8. tree: the walk the file comes from, whose folder the
  // opened file must lie in (UploadTree::Refused when not); null for a
  // single file.
  int UploadFile(filetransfer::FileTransferService_Stub& stub, const std::string& taskId,
                 const std::string& localFile, const std::string& relativePath,
                 const std::string& subFilePath, const UploadTree* tree, UploadBuffers* buffers);
  int UploadDirectory(filetransfer::FileTransferService_Stub& stub, const std::string& taskId,
                      const std::string& root);

  // Progress rule: posts (id, 0, percent, done, total) or, without a total,
  // (id, 0, 1, done, all bits); filtered posts only percents 1 to 100.
  void PostProgress(const TransferSession& session, uint64_t done, uint64_t total, bool filtered);
  void PostFinal(const TransferSession& session, int result, uint64_t done, uint64_t total);
  void NotifyComplete(filetransfer::FileTransferService_Stub& stub, const std::string& taskId,
                      int result);
  // Ends a task: result delivery and notice in the kind's order, state
  // finished, finish hook.
  void EndTask(const boost::shared_ptr<TransferSession>& session,
               filetransfer::FileTransferService_Stub& stub, int result, uint64_t done,
               uint64_t total);

  // Calls in flight, so that Stop and CancelTask can cancel them. A
  // completion notice is registered as such: a stop cancels it only once it
  // has had a short wait of its own.
  enum CallKind { kChunkCall, kNoticeCall };
  void RegisterCall(pbrpc::RpcController* cntl, const TransferSession* session,
                    CallKind kind = kChunkCall);
  void UnregisterCall(pbrpc::RpcController* cntl);
  // Cancels the chunk calls in flight, and the notices that have waited
  // long enough by now (all of them when notices_too).
  void CancelCallsForStop(bool notices_too);

  const int upload_threads_;
  const int download_threads_;
  const int callback_threads_;
  std::atomic<bool> running_{false};
  FinishHook finish_hook_;

  std::mutex pools_mu_;
  boost::shared_ptr<pbrpc::ThreadGroup> pools_[kPoolCount];

  struct CallInFlight {
    const TransferSession* session;  // null for a notice
    CallKind kind;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex calls_mu_;
  std::map<pbrpc::RpcController*, CallInFlight> calls_;
};

// Work done on the engine's ahead pool while the thread that started it goes
// on, then waited for: a chunk that a download asks for ahead (a blocking
// call) while it writes earlier ones, the next upload chunk read while the
// upload thread sends the current one. The engine's calls are all blocking,
// so none of them completes through the callback threads of the RPC client
// behind a channel: a host that lends its channel may keep those busy.
class AheadJob {
 public:
  explicit AheadJob(TransferProcessor* processor) : processor_(processor) {}
  // Waits for a job still running (cancel its call first to be quick).
  ~AheadJob() { Wait(); }
  AheadJob(const AheadJob&) = delete;
  AheadJob& operator=(const AheadJob&) = delete;

  // Runs job on a thread of the ahead pool; on this thread when the pool is
  // gone. What job uses must live until Wait.
  void Start(std::function<void()> job);
  // Returns once the job started last has ended.
  void Wait();
  bool active() const { return active_; }

 private:
  TransferProcessor* processor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = true;     // guarded by mu_
  bool active_ = false;  // the starting thread's own
};

// Registers a call for the time of its scope.
class CallScope {
 public:
  CallScope(TransferProcessor* processor, pbrpc::RpcController* cntl,
            const TransferSession* session,
            TransferProcessor::CallKind kind = TransferProcessor::kChunkCall)
      : processor_(processor), cntl_(cntl) {
    processor_->RegisterCall(cntl, session, kind);
  }
  ~CallScope() { processor_->UnregisterCall(cntl_); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  TransferProcessor* processor_;
  pbrpc::RpcController* cntl_;
};

}  // namespace ferryclient
