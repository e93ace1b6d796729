// Transfer sessions (one per task) and the registry that holds them by id.
#pragma once

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "ferryclient/transfer_types.h"

namespace pbrpc {
class RpcChannel;
}

namespace ferryclient {

class TransferProcessor;

// An auto-reset event: Wait returns once a Notify came (before or after it)
// and clears the event again.
class WaitEvent {
 public:
  void Wait();
  void Notify();

 private:
  boost::mutex mu_;
  boost::condition_variable cv_;
  bool signalled_ = false;
};

enum SessionKind { kDownloadSession = 0, kUploadSession = 1 };
enum SessionState { kSessionCreated = 0, kSessionQueued = 1, kSessionFinished = 2 };

// One task. Everything but state, cancelled and result is fixed before the
// session is registered and only read afterwards.
class TransferSession {
 public:
  TransferSession(const std::string& taskId, const std::string& localPath, int kind,
                  TransferProgressCallback progress, bool skipOnExist,
                  const boost::shared_ptr<pbrpc::RpcChannel>& channel);
  virtual ~TransferSession();

  const std::string& task_id() const { return task_id_; }
  const std::string& local_path() const { return local_path_; }
  int kind() const { return kind_; }
  const TransferProgressCallback& progress() const { return progress_; }
  bool synchronous() const { return synchronous_; }
  bool skip_on_exist() const { return skip_on_exist_; }
  const boost::shared_ptr<pbrpc::RpcChannel>& channel() const { return channel_; }
  // Set once by the registry before the session is registered.
  void set_channel(const boost::shared_ptr<pbrpc::RpcChannel>& channel) { channel_ = channel; }

  int state() const { return state_.load(); }
  void set_state(int state);
  bool cancelled() const { return cancelled_.load(); }
  void Cancel() { cancelled_.store(true); }

  // Synchronous caller: the runner stores the result and notifies; the
  // caller waits and reads it.
  void DeliverResult(int result);
  int WaitResult();

  // Waits until the session is finished or timeout_ms passed; true when
  // finished.
  bool WaitFinished(int timeout_ms);

 private:
  const std::string task_id_;
  const std::string local_path_;
  const int kind_;
  const TransferProgressCallback progress_;
  const bool synchronous_;
  const bool skip_on_exist_;
  boost::shared_ptr<pbrpc::RpcChannel> channel_;
  boost::shared_ptr<WaitEvent> wait_event_;
  int result_ = 0;

  std::atomic<int> state_{kSessionCreated};
  std::atomic<bool> cancelled_{false};
  std::mutex state_mu_;
  std::condition_variable state_cv_;
};

// The registry of a started engine: sessions by task id and the processor
// that runs them.
class TransferSessionManager : public boost::enable_shared_from_this<TransferSessionManager> {
 public:
  TransferSessionManager(pbrpc::RpcChannel* defaultChannel, int uploadThreads, int downloadThreads);
  virtual ~TransferSessionManager();

  // Registers the session and hands it to the processor. 0 queued;
  // FTP_ERROR_NO_CHANNEL no channel at all; FTP_ERROR_TASK_ALREADY_REGISTERED
  // the task id is registered; FTP_ERROR_RPC_FAILED the processor is stopped.
  int AddSession(const boost::shared_ptr<TransferSession>& session);
  void RemoveSession(const std::string& taskId);
  boost::shared_ptr<TransferSession> GetSession(const std::string& taskId);

  bool Start();
  void Stop();

  TransferProcessor& processor() { return *processor_; }

 private:
  std::map<std::string, boost::shared_ptr<TransferSession>> sessions_;
  boost::shared_mutex lock_;
  boost::shared_ptr<TransferProcessor> processor_;
  pbrpc::RpcChannel* default_channel_;
};

}  // namespace ferryclient
