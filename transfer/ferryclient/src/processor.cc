// Pools, runners, progress and the end of a task.
#include "processor.h"

#include <boost/bind/bind.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <exception>
#include <limits>

#include "ferryclient/internal/final_call.h"
#include "ferryclient/internal/upload_tree.h"
#include "filetransfer_service.pb.h"
#include "pbrpc/rpc_channel.h"
#include "pbrpc/rpc_controller.h"
#include "pbrpc/thread_group.h"
#include "transfer_log.h"

namespace fs = boost::filesystem;

namespace ferryclient {

using detail::LogDebug;
using detail::LogError;

namespace {

// Calls in flight when the engine stops get this long to end on their own
// before they are cancelled.
constexpr int kStopGraceMs = 500;
constexpr int kStopCancelEveryMs = 20;
// A completion notice gets this long of its own before a stop cancels it, so
// that a prompt server still learns how a task that ended during the stop
// ended; the notices of one stop all end within kStopNoticeBudgetMs after
// the grace, however many tasks end during it.
constexpr int kNoticeWaitMs = 1000;
constexpr int kStopNoticeBudgetMs = 2000;

const char* PoolName(int pool) {
  static const char* const names[] = {"ferry-callback",  "ferry-upload",  "ferry-download",
                                      "ferry-smallfile", "ferry-dirfile", "ferry-ahead"};
  return names[pool];
}

// Set while the callback thread runs a task's final call.
thread_local bool t_in_final_call = false;

// Runs one progress call on the callback thread; a throwing host callback
// must not end the thread.
void InvokeProgress(const TransferProgressCallback& progress, const std::string& taskId, int result,
                    int percent, uint64_t done, uint64_t total, bool final) {
  t_in_final_call = final;
  try {
    progress(taskId, result, percent, done, total);
  } catch (const std::exception& e) {
    LogError(std::string("progress callback threw: ") + e.what());
  } catch (...) {
    LogError("progress callback threw");
  }
  t_in_final_call = false;
}

}  // namespace

bool InFinalProgressCall() { return t_in_final_call; }

TransferProcessor::TransferProcessor(int uploadThreads, int downloadThreads, int callbackThreads)
    : upload_threads_(uploadThreads),
      download_threads_(downloadThreads),
      callback_threads_(callbackThreads) {}

TransferProcessor::~TransferProcessor() { Stop(); }

bool TransferProcessor::Start() {
  std::lock_guard<std::mutex> lock(pools_mu_);
  running_.store(true);
  // The ahead pool has a thread for every job that the loops can have
  // waiting at once.
  const int sizes[kPoolCount] = {callback_threads_,
                                 upload_threads_,
                                 download_threads_,
                                 1,
                                 1,
                                 download_threads_ * kMaxChunksAhead + upload_threads_};
  for (int p = 0; p < kPoolCount; ++p) {
    pools_[p] = boost::make_shared<pbrpc::ThreadGroup>(sizes[p], PoolName(p));
  }
  return true;
}

void TransferProcessor::Stop() {
  {
    std::lock_guard<std::mutex> lock(pools_mu_);
    if (!running_.exchange(false)) return;
  }
  // Loops end at their next chunk or file; calls still in flight after the
  // grace are cancelled, again and again until the worker pools are gone, so
  // that a silent server cannot hold the stop. Completion notices are cut off
  // only after their own wait.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread canceller([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (cv.wait_for(lock, std::chrono::milliseconds(kStopGraceMs), [&] { return done; })) return;
    const auto notices_end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopNoticeBudgetMs);
    while (!done) {
      lock.unlock();
      CancelCallsForStop(std::chrono::steady_clock::now() >= notices_end);
      lock.lock();
      cv.wait_for(lock, std::chrono::milliseconds(kStopCancelEveryMs), [&] { return done; });
    }
  });
  Release(kSmallFilePool);
  Release(kDirectoryFilePool);
  Release(kDownloadPool);
  Release(kUploadPool);
  Release(kAheadPool);
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  canceller.join();
  // Last, so that tasks that ended during the stop still deliver their final call.
  Release(kCallbackPool);
}

bool TransferProcessor::Post(Pool pool, const boost::function<void()>& job) {
  std::lock_guard<std::mutex> lock(pools_mu_);
  return pools_[pool] && pools_[pool]->post(job);
}

void TransferProcessor::Release(Pool pool) {
  boost::shared_ptr<pbrpc::ThreadGroup> group;
  {
    std::lock_guard<std::mutex> lock(pools_mu_);
    group.swap(pools_[pool]);
  }
  // Runs the jobs still queued (they find running cleared) and joins.
  group.reset();
}

bool TransferProcessor::PostUpload(const boost::shared_ptr<TransferSession>& session) {
  session->set_state(kSessionQueued);
  return Post(kUploadPool, boost::bind(&TransferProcessor::RunUpload, shared_from_this(), session));
}

bool TransferProcessor::PostDownload(const boost::shared_ptr<TransferSession>& session) {
  session->set_state(kSessionQueued);
  return Post(kDownloadPool,
              boost::bind(&TransferProcessor::RunDownload, shared_from_this(), session));
}

// ---- calls in flight ----

void AheadJob::Start(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = false;
  }
  active_ = true;
  auto run = [this, job] {
    job();
    // Signalled under the lock: once Wait sees done, nothing here touches
    // this object again.
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  };
  if (!processor_->Post(TransferProcessor::kAheadPool, run)) run();
}

void AheadJob::Wait() {
  if (!active_) return;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return done_; });
  active_ = false;
}

void TransferProcessor::RegisterCall(pbrpc::RpcController* cntl, const TransferSession* session,
                                     CallKind kind) {
  std::lock_guard<std::mutex> lock(calls_mu_);
  calls_[cntl] = CallInFlight{session, kind, std::chrono::steady_clock::now()};
}

void TransferProcessor::UnregisterCall(pbrpc::RpcController* cntl) {
  std::lock_guard<std::mutex> lock(calls_mu_);
  calls_.erase(cntl);
}

void TransferProcessor::CancelCalls(const TransferSession* session) {
  std::lock_guard<std::mutex> lock(calls_mu_);
  for (auto& kv : calls_) {
    if (kv.second.session == session) kv.first->StartCancel();
  }
}

void TransferProcessor::CancelCallsForStop(bool notices_too) {
  const auto waited_enough =
      std::chrono::steady_clock::now() - std::chrono::milliseconds(kNoticeWaitMs);
  std::lock_guard<std::mutex> lock(calls_mu_);
  for (auto& kv : calls_) {
    if (kv.second.kind == kChunkCall || notices_too || kv.second.since <= waited_enough)
      kv.first->StartCancel();
  }
}

// ---- progress ----

void TransferProcessor::PostProgress(const TransferSession& session, uint64_t done, uint64_t total,
                                     bool filtered) {
  if (session.progress().empty()) return;
  uint64_t percent = 1;
  if (total != 0) {
    percent = done * 100 / total;
    if (filtered && (percent < 1 || percent > 100)) return;
  } else {
    total = std::numeric_limits<uint64_t>::max();
  }
  Post(kCallbackPool, boost::bind(&InvokeProgress, session.progress(), session.task_id(), 0,
                                  static_cast<int>(percent), done, total, false));
}

void TransferProcessor::PostFinal(const TransferSession& session, int result, uint64_t done,
                                  uint64_t total) {
  uint64_t percent = 100;
  if (total != 0) {
    percent = done * 100 / total;
  } else {
    total = done;
  }
  int shown = percent > static_cast<uint64_t>(std::numeric_limits<int>::max())
                  ? std::numeric_limits<int>::max()
                  : static_cast<int>(percent);
  Post(kCallbackPool, boost::bind(&InvokeProgress, session.progress(), session.task_id(), result,
                                  shown, done, total, true));
}

void TransferProcessor::NotifyComplete(filetransfer::FileTransferService_Stub& stub,
                                       const std::string& taskId, int result) {
  filetransfer::NotifyCompleteReq req;
  filetransfer::NotifyCompleteRsp rsp;
  req.set_id(taskId);
  req.set_transferresult(result);
  pbrpc::RpcController cntl;
  {
    CallScope scope(this, &cntl, nullptr, kNoticeCall);
    cntl.SetTimeout(kTransferCallTimeoutMs);
    stub.NotifyComplete(&cntl, &req, &rsp, nullptr);
  }
  if (cntl.Failed()) {
    LogError("NotifyComplete RPC Failed : " + cntl.ErrorText());
  } else {
    LogDebug("NotifyComplete result = " + std::to_string(rsp.result()));
  }
}

void TransferProcessor::EndTask(const boost::shared_ptr<TransferSession>& session,
                                filetransfer::FileTransferService_Stub& stub, int result,
                                uint64_t done, uint64_t total) {
  auto deliver = [&] {
    if (session->synchronous()) {
      session->DeliverResult(result);
    } else {
      PostFinal(*session, result, done, total);
    }
  };
  // A download releases its caller before the notice, an upload after it.
  if (session->kind() == kDownloadSession) {
    deliver();
    NotifyComplete(stub, session->task_id(), result);
  } else {
    NotifyComplete(stub, session->task_id(), result);
    deliver();
  }
  session->set_state(kSessionFinished);
  if (finish_hook_) finish_hook_(session->task_id());
}

// ---- runners ----

void TransferProcessor::RunDownload(const boost::shared_ptr<TransferSession>& session) {
  ByteCounter bytes = boost::make_shared<std::atomic<uint64_t>>(0);
  StubPtr stub =
      boost::make_shared<filetransfer::FileTransferService_Stub>(session->channel().get());
  uint64_t total = 0;
  int result = 0;
  if (session->cancelled()) {
    result = FTP_ERROR_USER_CANCELLED;
  } else if (!running()) {
    LogError("Transfer aborted");
    result = FTP_ERROR_RPC_FAILED;
  } else {
    filetransfer::DownloadChunkReq req;
    req.set_id(session->task_id());
    req.set_chunkseq(0);
    auto first = boost::make_shared<filetransfer::DownloadChunkRsp>();
    pbrpc::RpcController cntl;
    if (!CallDownloadChunk(*stub, *session, cntl, req, first.get())) {
      if (session->cancelled()) {
        LogError("FTP_ERROR_USER_CANCELLED");
        result = FTP_ERROR_USER_CANCELLED;
      } else {
        LogError("DownloadChunk RPC Failed");
        result = FTP_ERROR_RPC_FAILED;
      }
    } else if (first->result() != 0) {
      LogError("DownloadChunk Failed, result = " + std::to_string(first->result()));
      result = first->result();
    } else if (first->has_filesize()) {
      LogDebug("Download FileKind = FILE");
      total = static_cast<uint64_t>(first->filesize());
      result = DownloadFile(session, stub, *first, bytes, total);
    } else {
      LogDebug("Download FileKind = DIRECTORY");
      if (first->has_totalsize()) total = static_cast<uint64_t>(first->totalsize());
      result = DownloadTree(session, stub, first, bytes, &total);
    }
  }
  EndTask(session, *stub, result, bytes->load(), total);
}

void TransferProcessor::RunUpload(const boost::shared_ptr<TransferSession>& session) {
  filetransfer::FileTransferService_Stub stub(session->channel().get());
  const std::string& path = session->local_path();
  int result = FTP_ERROR_LOCAL_PATH_NOT_FILE_OR_DIRECTORY;
  boost::system::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (!ec && st.type() == fs::regular_file) {
    // The file goes by its name, which must reach the server as it is.
    const std::string name = fs::path(path).filename().string();
    std::string utf8_name;
    if (UploadTree::ToUtf8Whole(name, &utf8_name)) {
      UploadBuffers buffers;
      result = UploadFile(stub, session->task_id(), path, name, utf8_name, nullptr, &buffers);
    } else {
      LogError("Exception : the name of '" + path +
               "' does not convert whole from the local code page to UTF-8");
      result = FTP_ERROR_SYSTEM_EXCEPTION;
    }
  } else if (!ec && st.type() == fs::directory_file) {
    result = UploadDirectory(stub, session->task_id(), path);
  }
  // Uploads report no bytes.
  EndTask(session, stub, result, 0, 0);
}

}  // namespace ferryclient
