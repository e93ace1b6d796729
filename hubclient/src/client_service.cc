// Relayed messages: sending typed messages through the hub server, the
// client service the hub server calls back (delivery, remote log access) and
// the table of handlers by message type.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>

#include "hubclient_service.pb.h"
#include "internal.h"

namespace hubclient {
namespace internal {

namespace {

namespace gp = google::protobuf;

constexpr size_t kMaxClientLogBytes = 10485760;  // 10 MiB

// NotifyMapMessageRsp.result
enum RelayResult {
  kRelayHandled = 0,     // a registered handler took the message
  kRelayUnhandled = 1,   // no handler for the type, or a faulty frame length
  kRelayNoType = 2,      // the type is not compiled into this process
  kRelayUnparsable = 3,  // the body does not parse as the type
};
// GetClientLogRsp.result
enum ClientLogResult {
  kLogRead = 0,
  kLogNoName = 1,     // the request names no file
  kLogNotOpened = 2,  // the file does not open (or may not be served)
  kLogNoMemory = 3,
};

// Handlers by message type. Filled while modules load (static
// DispatcherRegHelper objects; the library's own block-share notice enters
// the same way), read by the relay threads.
class DispatchTable {
 public:
  void Set(const gp::Descriptor* type, MessageHandler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    table_[type] = handler;
  }
  MessageHandler Find(const gp::Descriptor* type) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = table_.find(type);
    return it == table_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mu_;
  std::map<const gp::Descriptor*, MessageHandler> table_;
};

DispatchTable& Dispatch() {
  static DispatchTable* const table = new DispatchTable;
  return *table;
}

void DefaultHandler(gp::Message* msg) {
  LogError("Discarding Unknown Message : [" + msg->GetTypeName() + "]");
}

// Runs a relayed message's handler on a relay thread and answers the hub.
void OnMessage(gp::Message* msg, NotifyMapMessageRsp* response, gp::Closure* done,
               const std::string& name) {
  LogDebug("[" + name + "] onMessage begin");
  MessageHandler handler = Dispatch().Find(msg->GetDescriptor());
  int result = handler ? kRelayHandled : kRelayUnhandled;
  try {
    (handler ? handler : &DefaultHandler)(msg);
  } catch (const std::exception& e) {
    LogError("[" + name + "] onMessage handler failed : " + e.what());
  } catch (...) {
    LogError("[" + name + "] onMessage handler failed");
  }
  LogDebug("[" + name + "] onMessage end");
  delete msg;
  response->set_result(result);
  done->Run();
}

// The log files that this system writes in a process's current folder: the
// rolling logs of the hub client, the release watcher and the updater with
// their numbered backups, the trace file, the data manager's log and the
// desktop's. Nothing else there (the login store, for one) is served.
bool IsServableLog(const std::string& name) {
  for (const char* plain : {"QtLog.txt", "varenMS.log", "localdesk.txt"}) {
    if (name == plain) return true;
  }
  for (const std::string rolling : {"hubclient.log", "releasewatch.log", "update.log"}) {
    if (name.compare(0, rolling.size(), rolling) != 0) continue;
    if (name.size() == rolling.size()) return true;
    // A backup: the name, a dot and 1 to 999 (the logs keep up to 200).
    const std::string number = name.substr(rolling.size());
    if (number.size() < 2 || number.size() > 4 || number[0] != '.' || number[1] == '0') continue;
    if (number.find_first_not_of("0123456789", 1) == std::string::npos) return true;
  }
  return false;
}

class HubClientServiceImpl : public HubClientService {
 public:
  explicit HubClientServiceImpl(std::shared_ptr<pbrpc::ThreadGroup> group)
      : group_(std::move(group)) {}

  void NotifyMapMessage(gp::RpcController* controller, const NotifyMapMessageReq* request,
                        NotifyMapMessageRsp* response, gp::Closure* done) override {
    const std::string& bytes = request->requestbytes();
    TypedMessageFrameParts parts;
    switch (SplitTypedMessageFrame(bytes, &parts)) {
      case FrameCheck::kOk:
        break;
      case FrameCheck::kTooShort:
        LogError("NotifyMapMessageReq : Wrong msgBodyLen, Abort");
        return Answer(response, done, kRelayUnhandled);
      case FrameCheck::kLengthMismatch:
        LogError("NotifyMapMessage : msgBodyLen != msgLen + 4");
        return Answer(response, done, kRelayUnhandled);
      case FrameCheck::kNameOverrun:
        LogError("NotifyMapMessage : msgTypeLen > msgLen - 4, Abort");
        return Answer(response, done, kRelayUnhandled);
    }

    const std::string name(parts.type_name);
    gp::Message* msg = nullptr;
    if (const gp::Descriptor* type =
            gp::DescriptorPool::generated_pool()->FindMessageTypeByName(name)) {
      if (const gp::Message* prototype =
              gp::MessageFactory::generated_factory()->GetPrototype(type)) {
        msg = prototype->New();
      }
    }
    if (!msg) {
      LogError("NotifyMapMessage : createMessage return Msg == NULL, Abort, strMsgType = " + name);
      return Answer(response, done, kRelayNoType);
    }
    if (!msg->ParsePartialFromArray(parts.body.data(), static_cast<int>(parts.body.size())) ||
        !msg->IsInitialized()) {
      delete msg;
      LogError("NotifyMapMessage : ParseFromArray failed, Abort");
      return Answer(response, done, kRelayUnparsable);
    }
    LogDebug("NotifyMapMessage Recv msg [" + name + "]");
    if (!group_->post([msg, response, done, name] { OnMessage(msg, response, done, name); })) {
      delete msg;
      LogError("NotifyMapMessage : relay threads stopped, Abort, strMsgType = " + name);
      return Answer(response, done, kRelayUnhandled);
    }
  }

  void GetClientLog(gp::RpcController* controller, const GetClientLogReq* request,
                    GetClientLogRsp* response, gp::Closure* done) override {
    response->set_result(ReadClientLog(request, response));
    done->Run();
  }

  void SetLogOptions(gp::RpcController* controller, const SetLogOptionsReq* request,
                     SetLogOptionsRsp* response, gp::Closure* done) override {
    bool is_debug = false;
    int max_index = 0;
    Logger& logger = Logger::Instance(true);
    logger.getLogOptions(is_debug, max_index);
    if (request->has_is_debug()) is_debug = request->is_debug();
    if (request->has_logfile_max_index()) max_index = request->logfile_max_index();
    logger.setLogOptions(is_debug, max_index);
    response->set_result(0);
    done->Run();
  }

 private:
  static void Answer(NotifyMapMessageRsp* response, gp::Closure* done, int result) {
    response->set_result(result);
    done->Run();
  }

  // The first bytes (at most 10 MiB) of one of this system's log files in
  // the current folder. Any other name, a link, a file with more than one
  // name (a hard link could lend a log's name to another file) or anything
  // but a regular file is answered as a file that does not open.
  static int ReadClientLog(const GetClientLogReq* request, GetClientLogRsp* response) {
    if (!request->has_log_filename()) return kLogNoName;
    const std::string& name = request->log_filename();
    if (!IsServableLog(name)) {
      LogError("GetClientLog refused file name : " + name);
      return kLogNotOpened;
    }
    int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return kLogNotOpened;
    struct stat st {};  // zero when fstat fails
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        LogError("GetClientLog refused file name : " + name + " (more than one link)");
      }
      ::close(fd);
      return kLogNotOpened;
    }
    size_t want = std::min(static_cast<size_t>(st.st_size), kMaxClientLogBytes);
    std::string* out = response->mutable_log_info();
    try {
      out->resize(want);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      response->clear_log_info();
      return kLogNoMemory;
    }
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::read(fd, &(*out)[got], want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the file shrank meanwhile (a roll-over)
      got += static_cast<size_t>(n);
    }
    out->resize(got);
    ::close(fd);
    return kLogRead;
  }

  std::shared_ptr<pbrpc::ThreadGroup> group_;
};

// A relay call in flight: owns what the asynchronous call uses until its
// end, when the done closure deletes it. The outcome is not looked at.
template <typename Request, typename Response>
struct RelayCall {
  pbrpc::RpcController cntl;
  Request request;
  Response response;
  std::shared_ptr<ServerLink> link;  // keeps the stub and its channel alive
  static void Finish(RelayCall* call) { delete call; }
};

}  // namespace

gp::Service* NewHubClientService(std::shared_ptr<pbrpc::ThreadGroup> group) {
  return new HubClientServiceImpl(std::move(group));
}

}  // namespace internal

using namespace internal;

DispatcherRegHelper::DispatcherRegHelper(const google::protobuf::Descriptor* type,
                                         MessageHandler handler) {
  if (type && handler) Dispatch().Set(type, handler);
}

int DispatchMapMessage(const std::string& blockId, const google::protobuf::Message& msg) {
  auto s = CurrentSession();
  if (!s || !s->server) {
    LogError("DispatchMapMessage failed");
    LogError(s ? kNoHubServerText : kNotRunningText);
    return kHubFailed;
  }
  using Call = RelayCall<hubserver::DispatchMapMessageReq, hubserver::DispatchMapMessageRsp>;
  auto* call = new Call;
  call->request.set_blockid(blockId);
  call->request.set_requestbytes(MakeTypedMessageFrame(msg));
  call->link = s->server;
  call->cntl.SetTimeout(kLoginTimeoutMs);
  call->link->stub.DispatchMapMessage(&call->cntl, &call->request, &call->response,
                                      google::protobuf::NewCallback(&Call::Finish, call));
  return kHubOk;
}

int SendUserMessage(const std::string& userId, const google::protobuf::Message& msg) {
  auto s = CurrentSession();
  if (!s || !s->server) {
    LogError("SendUserMessage failed");
    LogError(s ? kNoHubServerText : kNotRunningText);
    return kHubFailed;
  }
  using Call = RelayCall<hubserver::SendUserMsgReq, hubserver::SendUserMsgRsp>;
  auto* call = new Call;
  call->request.set_userid(userId);
  call->request.set_requestbytes(MakeTypedMessageFrame(msg));
  call->link = s->server;
  // No time-out of its own: the channel's default applies.
  call->link->stub.SendUserMsg(&call->cntl, &call->request, &call->response,
                               google::protobuf::NewCallback(&Call::Finish, call));
  return kHubOk;
}

}  // namespace hubclient
