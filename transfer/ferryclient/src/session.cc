/*
 * Keeps one transfer task per TransferSession and registers sessions by task id in
 * TransferSessionManager, which hands each to its processor by kind. A session without a progress
 * callback is synchronous: it gets an auto-reset WaitEvent, so the caller blocks in WaitResult
 * until the runner calls DeliverResult. Start must run on a manager owned by a boost::shared_ptr,
 * because the processor's finish hook reaches the registry through a weak pointer made from
 * shared_from_this.
 */
#include "session.h"

#include <chrono>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "pbrpc/rpc_channel.h"
#include "processor.h"

namespace ferryclient {

void WaitEvent::Wait() {
  boost::unique_lock<boost::mutex> lock(mu_);
  while (!signalled_) cv_.wait(lock);
  // The event resets here, so the next Wait blocks until another Notify.
  signalled_ = false;
}

void WaitEvent::Notify() {
  boost::lock_guard<boost::mutex> lock(mu_);
  signalled_ = true;
  cv_.notify_all();
}

TransferSession::TransferSession(const std::string& taskId, const std::string& localPath, int kind,
                                 TransferProgressCallback progress, bool skipOnExist,
                                 const boost::shared_ptr<pbrpc::RpcChannel>& channel)
    : task_id_(taskId),
      local_path_(localPath),
      kind_(kind),
      progress_(std::move(progress)),
      synchronous_(progress_.empty()),
      skip_on_exist_(skipOnExist),
      channel_(channel) {
  // Only synchronous sessions get an event, so DeliverResult and WaitResult are for them alone.
  if (synchronous_) wait_event_ = boost::make_shared<WaitEvent>();
}

TransferSession::~TransferSession() = default;

void TransferSession::set_state(int state) {
  // The state is stored under state_mu_ even though it is atomic, so a WaitFinished between its
  // predicate check and its wait cannot miss this notify.
  std::lock_guard<std::mutex> lock(state_mu_);
  state_.store(state);
  state_cv_.notify_all();
}

void TransferSession::DeliverResult(int result) {
  result_ = result;  // read by the waiting caller after the event
  // The event's mutex orders the write of result_ before the waiter reads it.
  wait_event_->Notify();
}

int TransferSession::WaitResult() {
  wait_event_->Wait();
  return result_;
}

bool TransferSession::WaitFinished(int timeout_ms) {
  std::unique_lock<std::mutex> lock(state_mu_);
  // Returns false on timeout while unfinished; a timeout of 0 only checks the state.
  return state_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [this] { return state_.load() == kSessionFinished; });
}

// ---------------------------------------------------------------------------

TransferSessionManager::TransferSessionManager(pbrpc::RpcChannel* defaultChannel, int uploadThreads,
                                               int downloadThreads)
    : processor_(boost::make_shared<TransferProcessor>(uploadThreads, downloadThreads, 1)),
      default_channel_(defaultChannel) {}

TransferSessionManager::~TransferSessionManager() { processor_->Stop(); }

namespace {
// This deleter does nothing, so dropping the last shared_ptr never deletes the lent channel.
void KeepLentChannel(pbrpc::RpcChannel*) {}
}  // namespace

int TransferSessionManager::AddSession(const boost::shared_ptr<TransferSession>& session) {
  if (!session->channel()) {
    if (!default_channel_) return FTP_ERROR_NO_CHANNEL;
    // The host lends the default channel; the session shares it without owning it.
    session->set_channel(boost::shared_ptr<pbrpc::RpcChannel>(default_channel_, &KeepLentChannel));
  }
  {
    boost::unique_lock<boost::shared_mutex> lock(lock_);
    // On a duplicate id the registered session stays, and this one is never posted.
    if (!sessions_.emplace(session->task_id(), session).second)
      return FTP_ERROR_TASK_ALREADY_REGISTERED;
  }
  bool posted = session->kind() == kUploadSession ? processor_->PostUpload(session)
                                                  : processor_->PostDownload(session);
  if (!posted) {
    // Registration is undone so the task id can be used again.
    RemoveSession(session->task_id());
    return FTP_ERROR_RPC_FAILED;
  }
  return 0;
}

void TransferSessionManager::RemoveSession(const std::string& taskId) {
  boost::unique_lock<boost::shared_mutex> lock(lock_);
  sessions_.erase(taskId);
}

boost::shared_ptr<TransferSession> TransferSessionManager::GetSession(const std::string& taskId) {
  boost::shared_lock<boost::shared_mutex> lock(lock_);
  auto it = sessions_.find(taskId);
  return it == sessions_.end() ? boost::shared_ptr<TransferSession>() : it->second;
}

namespace {
// The finish hook holds the registry weakly: the registry owns the processor.
void RemoveFromRegistry(const boost::weak_ptr<TransferSessionManager>& registry,
                        const std::string& taskId) {
  if (auto r = registry.lock()) r->RemoveSession(taskId);
}
}  // namespace

bool TransferSessionManager::Start() {
  boost::weak_ptr<TransferSessionManager> self = shared_from_this();
  processor_->SetFinishHook(
      [self](const std::string& taskId) { RemoveFromRegistry(self, taskId); });
  return processor_->Start();
}

void TransferSessionManager::Stop() { processor_->Stop(); }

}  // namespace ferryclient
