// Downloads: one file chunk by chunk, or a directory tree page by page with
// its small files written by the small-file writer thread and its other
// files fetched by the directory-file thread.
#include <sys/stat.h>

#include <algorithm>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "dvcommon/EscapeForLog.h"
#include "dvcommon/LocalCodePage.h"
#include "filetransfer_service.pb.h"
#include "local_files.h"
#include "pbrpc/rpc_channel.h"
#include "pbrpc/rpc_controller.h"
#include "processor.h"
#include "transfer_log.h"

namespace ferryclient {

using detail::LogDebug;
using detail::LogError;
using detail::LogInfo;
using detail::OutputFile;

namespace {

// Queue bounds of one tree: the listing waits while more are pending.
constexpr int kMaxPendingBatches = 8;
constexpr int kMaxPendingFiles = 20;
constexpr int kQueueWaitStepMs = 300;
// The final wait of a tree: steps of 100 ms, progress every 21 steps.
constexpr int kFinalWaitStepMs = 100;
constexpr int kProgressEveryWaits = 21;
// Cancel is tested at every 50th directory and every 10th file of a page.
constexpr int kCancelEveryDirectories = 50;
constexpr int kCancelEveryFiles = 10;

// A single-file download asks for up to kMaxChunksAhead chunks ahead, within
// about this many bytes of answers.
constexpr size_t kChunkBytesAhead = 32u << 20;

const char kTreeCancelled[] = "[DownloadDirectory] FTP_ERROR_USER_CANCELLED";

// True when a file got all the bytes its first answer announced; a short
// one is logged. More bytes than announced are allowed.
bool IsWhole(const filetransfer::DownloadChunkRsp& first, uint64_t received,
             const std::string& path) {
  if (!first.has_filesize() || received >= static_cast<uint64_t>(first.filesize())) return true;
  LogError("Download incomplete, received " + std::to_string(received) + " bytes of " +
           std::to_string(first.filesize()) + " announced : '" + path + "'");
  return false;
}

void LogThroughLink(const std::string& entry) {
  LogError("path refused, it passes through a link : '" + entry + "'");
}

// Bytes of a chunk answer that count: actualChunkSize, never more than the
// answer carries.
size_t ChunkLength(const filetransfer::DownloadChunkRsp& rsp) {
  if (!rsp.has_actualchunksize() || rsp.actualchunksize() <= 0) return 0;
  return std::min(static_cast<size_t>(rsp.actualchunksize()), rsp.chunkbytes().size());
}

std::string ToLocal(const std::string& utf8) { return dvcommon::utf8ToLocal(utf8); }

// utf8 in the local code page into *local; false when the local code page
// cannot hold it exactly (its conversion back does not give the same bytes):
// invalid UTF-8, or a character that the code page lacks, would become U+FFFD
// or '?', and two server names could then become one local name.
bool ToLocalWhole(const std::string& utf8, std::string* local) {
  *local = ToLocal(utf8);
  return dvcommon::localToUtf8(*local) == utf8;
}

// A server's name for a log line: each character that the local code page
// holds in the local code page, escaped as any local text is; each byte of
// one that it cannot hold (a byte that is no UTF-8, a character that the code
// page lacks) as \xNN. So the line names the entry exactly, and two names
// that would have become one local name read apart. As with any text of a
// log line, at most dvcommon::kLogTextMaxBytes are kept.
std::string NameForLog(const std::string& utf8) {
  auto hex = [](unsigned char c) {
    char piece[8];
    std::snprintf(piece, sizeof piece, "\\x%02x", c);
    return std::string(piece);
  };
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    if (out.size() >= dvcommon::kLogTextMaxBytes) {
      out += "...[cut " + std::to_string(utf8.size() - i) + " bytes]";
      break;
    }
    const auto c = static_cast<unsigned char>(utf8[i]);
    uint32_t code_point = 0;
    const size_t n =
        c < 0x80 ? 1 : dvcommon::escape_for_log_detail::utf8Character(utf8, i, &code_point);
    if (n == 0) {
      out += hex(c);
      ++i;
      continue;
    }
    const std::string character = utf8.substr(i, n);
    std::string local;
    if (ToLocalWhole(character, &local)) {
      out += dvcommon::escapeLocalForLog(local);
    } else {
      for (char byte : character) out += hex(static_cast<unsigned char>(byte));
    }
    i += n;
  }
  return out;
}

// True when the answer is for the chunk asked for. An answer without chunkSeq
// is taken as the one asked for; one that names another chunk must not be
// written where the asked-for chunk belongs.
bool IsChunkAskedFor(const filetransfer::DownloadChunkRsp& rsp, int seq) {
  if (!rsp.has_chunkseq() || rsp.chunkseq() == seq) return true;
  LogError("DownloadChunk answered chunkSeq = " + std::to_string(rsp.chunkseq()) +
           " for chunkSeq = " + std::to_string(seq));
  return false;
}

}  // namespace

namespace detail {

// What a tree download shares with its small-file batches and file jobs.
// Jobs write only while the tree is open: the task closes it before its final
// call, so no job writes after that call. Each file is written beside its
// name and put there only when whole (OutputFile); the close removes the
// files of jobs still under way, so that the tree holds only whole files
// when the final call comes.
struct TreeDownload {
  TreeDownload(const boost::shared_ptr<TransferSession>& s, const TransferProcessor::ByteCounter& b)
      : session(s), bytes(b) {}

  const boost::shared_ptr<TransferSession> session;
  const TransferProcessor::ByteCounter bytes;
  // The task's folder, opened at the first page (it may be a link: the user
  // chose it). Everything below it is reached without following a link, so
  // a link already inside cannot lead a server-named path outside.
  dvcommon::LinkSafeFolder folder;

  // True when rel (below the folder) exists, as anything, a link included.
  bool Exists(const std::string& rel, dvcommon::LinkSafeFolder::DirCache* cache = nullptr) const {
    struct stat st;
    return folder.status(rel, &st, cache) == 0;
  }

  // The local form of a server's entry (a file, or a folder with is_folder)
  // into *rel. False, logged and recorded (8 for a file, 6 for a folder),
  // when the local code page cannot hold its path exactly: the entry is not
  // written under another name, where it could meet another entry's file.
  bool LocalName(const std::string& entry, bool is_folder, std::string* rel) {
    if (ToLocalWhole(entry, rel)) return true;
    LogError("path refused, the local code page cannot hold its name : '" + NameForLog(entry) +
             "'");
    RecordFailure(is_folder ? FTP_ERROR_CREATE_LOCAL_DIRECTORY_FAILED
                            : FTP_ERROR_WRITE_LOCAL_FILE_FAILED);
    return false;
  }

  // For skipOnExist: true when the entry whose local form is rel is not
  // written because something is at its name already. What was there before
  // the tree is left as it is; a file that this tree wrote there is another
  // entry's, and this entry fails (logged and recorded).
  bool SkipsExisting(const std::string& rel, const std::string& entry,
                     dvcommon::LinkSafeFolder::DirCache* cache) {
    struct stat st;
    if (folder.status(rel, &st, cache) != 0) return false;
    bool ours;
    {
      std::lock_guard<std::mutex> lock(write_mu);
      ours = written.count(FileKey(st)) != 0;
    }
    if (ours) {
      LogNameTaken(entry);
      RecordFailure(FTP_ERROR_WRITE_LOCAL_FILE_FAILED);
    } else {
      LogDebug("skip on exist : " + detail::JoinPath(session->local_path(), rel));
    }
    return true;
  }

  // Opens the file of a server's entry (rel: its local form) for writing; a
  // failure is logged with its reason and recorded: 11 for a path through a
  // link, else 8.
  bool OpenFile(OutputFile* file, const std::string& rel, const std::string& entry,
                dvcommon::LinkSafeFolder::DirCache* cache) {
    int e = file->OpenBelow(folder, rel, cache, &parts);
    if (e == 0) return true;
    if (dvcommon::leavesFolder(e)) {
      LogThroughLink(entry);
      RecordFailure(FTP_ERROR_REMOTE_FILE_ILLEGAL);
    } else {
      LogError("ofstream open file failed : " + detail::JoinPath(session->local_path(), rel) +
               " reason : " + std::strerror(e));
      RecordFailure(FTP_ERROR_WRITE_LOCAL_FILE_FAILED);
    }
    return false;
  }
  std::atomic<int> pending_batches{0};
  std::atomic<int> pending_files{0};
  // First failure of a small file or a file job; the task's result when the
  // listing itself succeeded.
  std::atomic<int> first_failure{0};

  void RecordFailure(int code) {
    int none = 0;
    first_failure.compare_exchange_strong(none, code);
  }

  // Jobs take the write lock around each open, write and commit and skip it
  // once the tree is closed.
  std::mutex write_mu;
  bool closed = false;  // guarded by write_mu
  // The parts that killed downloads left in the tree's folders, each folder
  // listed once (OpenFile); guarded by write_mu.
  dvcommon::FileBeside::PartsFound parts;
  // The files of file jobs, open and not yet at their names; guarded by
  // write_mu.
  std::set<OutputFile*> open_files;

  void Close() {
    std::lock_guard<std::mutex> lock(write_mu);
    closed = true;
    for (OutputFile* file : open_files) file->Discard();
    open_files.clear();
  }

  // The files that this tree has put at their names, by device and inode;
  // guarded by write_mu. Two server names that still meet at one local file
  // (one spelled "a/./b", the other "a/b"; names that differ in case only, in
  // a folder that ignores case) are told apart by what the file system holds
  // at the name, not by the name's text.
  std::set<std::pair<dev_t, ino_t>> written;

  static std::pair<dev_t, ino_t> FileKey(const struct stat& st) { return {st.st_dev, st.st_ino}; }

  static void LogNameTaken(const std::string& entry) {
    LogError("path refused, another path of the tree was written at its local name : '" +
             NameForLog(entry) + "'");
  }

  // Puts a whole file at its name (under write_mu, the tree open), unless
  // another entry of this tree already wrote the file there; a failure is
  // logged and recorded, and the file is removed.
  void CommitFile(OutputFile* file, const std::string& rel, const std::string& entry,
                  dvcommon::LinkSafeFolder::DirCache* cache) {
    struct stat st;
    if (folder.status(rel, &st, cache) == 0 && written.count(FileKey(st)) != 0) {
      LogNameTaken(entry);
      RecordFailure(FTP_ERROR_WRITE_LOCAL_FILE_FAILED);
      file->Discard();
      return;
    }
    std::string error;
    if (!file->Commit(&error)) {
      LogError("write file failed : " + detail::JoinPath(session->local_path(), rel) +
               " reason : " + error);
      RecordFailure(FTP_ERROR_WRITE_LOCAL_FILE_FAILED);
      return;
    }
    if (folder.status(rel, &st, cache) == 0) written.insert(FileKey(st));
  }

  // A job lowers its counter when it ends and wakes the listing thread.
  std::mutex wait_mu;
  std::condition_variable wait_cv;

  void JobEnded(std::atomic<int>& counter) {
    {
      std::lock_guard<std::mutex> lock(wait_mu);
      counter.fetch_sub(1);
    }
    wait_cv.notify_all();
  }

  // Waits up to step_ms, or until pred holds; jobs that end wake it early.
  template <typename Pred>
  void WaitStep(int step_ms, Pred pred) {
    std::unique_lock<std::mutex> lock(wait_mu);
    wait_cv.wait_for(lock, std::chrono::milliseconds(step_ms), pred);
  }

  // Waits while counter is above limit; stops early when the task is cancelled.
  void WaitBelow(const std::atomic<int>& counter, int limit) {
    while (counter.load() > limit && !session->cancelled()) {
      WaitStep(kQueueWaitStepMs, [&] { return counter.load() <= limit || session->cancelled(); });
    }
  }
};

}  // namespace detail

using detail::TreeDownload;

bool TransferProcessor::CallDownloadChunk(filetransfer::FileTransferService_Stub& stub,
                                          const TransferSession& session,
                                          pbrpc::RpcController& cntl,
                                          const filetransfer::DownloadChunkReq& req,
                                          filetransfer::DownloadChunkRsp* rsp) {
  CallScope scope(this, &cntl, &session);
  cntl.SetTimeout(kTransferCallTimeoutMs);
  stub.DownloadChunk(&cntl, &req, rsp, nullptr);
  return !cntl.Failed();
}

// ---- one file ----

// One DownloadChunk call of a single-file download, sent ahead without
// waiting so that it runs while earlier chunks are written. Registered as a
// call in flight, so that CancelTask and the stop can cancel it.
class TransferProcessor::ChunkFetch {
 public:
  ChunkFetch(TransferProcessor* processor, filetransfer::FileTransferService_Stub* stub,
             const TransferSession* session)
      : processor_(processor), stub_(stub), session_(session), call_(processor) {
    req_.set_id(session->task_id());
  }
  ~ChunkFetch() {
    if (call_.active()) {
      abandoned_.store(true);  // a call still queued is not made at all
      cntl_.StartCancel();
      Finish();
    }
  }

  bool active() const { return call_.active(); }

  void Start(int seq) {
    req_.set_chunkseq(seq);
    cntl_.Reset();
    cntl_.SetTimeout(kTransferCallTimeoutMs);
    processor_->RegisterCall(&cntl_, session_);
    call_.Start([this] {
      if (!abandoned_.load()) stub_->DownloadChunk(&cntl_, &req_, &rsp_, nullptr);
    });
  }

  // Waits for the answer; true when the call completed.
  bool Finish() {
    call_.Wait();
    processor_->UnregisterCall(&cntl_);
    return !cntl_.Failed();
  }

  const filetransfer::DownloadChunkRsp& response() const { return rsp_; }

 private:
  TransferProcessor* processor_;
  filetransfer::FileTransferService_Stub* stub_;
  const TransferSession* session_;
  filetransfer::DownloadChunkReq req_;
  filetransfer::DownloadChunkRsp rsp_;
  pbrpc::RpcController cntl_;
  std::atomic<bool> abandoned_{false};
  AheadJob call_;  // last: it waits for the call, which uses the fields above
};

int TransferProcessor::DownloadFile(const boost::shared_ptr<TransferSession>& session,
                                    const StubPtr& stub,
                                    const filetransfer::DownloadChunkRsp& first,
                                    const ByteCounter& bytes, uint64_t total) {
  const std::string& path = session->local_path();
  if (session->skip_on_exist() && detail::PathExists(path)) return 0;
  if (!IsChunkAskedFor(first, 0)) return FTP_ERROR_DOWNLOAD_TRUNK_SEQ_ILLEGAL;

  OutputFile file;
  if (int e = file.Open(path)) {
    LogError("ofstream open file failed : " + path + " reason : " + std::strerror(e));
    return FTP_ERROR_WRITE_LOCAL_FILE_FAILED;
  }
  std::string error;
  auto write = [&](const filetransfer::DownloadChunkRsp& rsp) {
    size_t n = ChunkLength(rsp);
    if (n == 0) return true;
    if (!file.Write(rsp.chunkbytes().data(), n, &error)) {
      LogError("write file failed : " + path + " reason : " + error);
      return false;
    }
    bytes->fetch_add(n);
    return true;
  };

  // Later chunks are asked for ahead, a few at a time, so that the server
  // and the wire work while the disk does: chunk i + depth is sent once chunk
  // i is written. The depth keeps about 32 MiB of answers in flight. Fetches
  // no longer wanted are cancelled (and waited for) when the loop leaves.
  const int chunks = first.chunknum();
  const size_t chunk_bytes = std::max<size_t>(1, first.chunkbytes().size());
  const int depth = static_cast<int>(
      std::min<size_t>(kMaxChunksAhead, std::max<size_t>(1, kChunkBytesAhead / chunk_bytes)));
  std::vector<std::unique_ptr<ChunkFetch>> ring;
  for (int k = 0; k < depth; ++k)
    ring.emplace_back(new ChunkFetch(this, stub.get(), session.get()));
  int next_seq = 1;
  auto send_ahead = [&] {
    while (next_seq < chunks && next_seq < 1 + depth && !session->cancelled() && running()) {
      ring[next_seq % depth]->Start(next_seq);
      ++next_seq;
    }
  };
  send_ahead();
  // A return before the commit below removes what was written: the file at
  // the path stays as it was.
  if (!write(first)) return FTP_ERROR_WRITE_LOCAL_FILE_FAILED;

  for (int i = 1; i < chunks; ++i) {
    if (total != 0) PostProgress(*session, bytes->load(), total, false);
    if (session->cancelled()) {
      LogError("FTP_ERROR_USER_CANCELLED");
      return FTP_ERROR_USER_CANCELLED;
    }
    if (!running()) {
      LogError("Transfer aborted");
      return FTP_ERROR_RPC_FAILED;
    }
    ChunkFetch& fetch = *ring[i % depth];
    if (!fetch.active()) fetch.Start(i);
    if (!fetch.Finish()) {
      if (session->cancelled()) {
        LogError("FTP_ERROR_USER_CANCELLED");
        return FTP_ERROR_USER_CANCELLED;
      }
      LogError("DownloadChunk RPC Failed");
      return FTP_ERROR_RPC_FAILED;
    }
    // A chunk the server refuses carries no bytes: going on would leave the
    // file short and report it whole.
    if (fetch.response().result() != 0) {
      LogError("DownloadChunk Failed, result = " + std::to_string(fetch.response().result()));
      return fetch.response().result();
    }
    if (!IsChunkAskedFor(fetch.response(), i)) return FTP_ERROR_DOWNLOAD_TRUNK_SEQ_ILLEGAL;
    if (!write(fetch.response())) return FTP_ERROR_WRITE_LOCAL_FILE_FAILED;
    if (i + depth < chunks && !session->cancelled() && running()) fetch.Start(i + depth);
  }
  // Chunks that carried less than the file (or too few chunks) must not pass
  // for the whole file.
  if (!IsWhole(first, bytes->load(), path)) return FTP_ERROR_DOWNLOAD_TRUNK_SEQ_ILLEGAL;
  if (!file.Commit(&error)) {
    LogError("write file failed : " + path + " reason : " + error);
    return FTP_ERROR_WRITE_LOCAL_FILE_FAILED;
  }
  return 0;
}

// ---- a directory tree ----

int TransferProcessor::DownloadTree(const boost::shared_ptr<TransferSession>& session,
                                    const StubPtr& stub,
                                    const boost::shared_ptr<filetransfer::DownloadChunkRsp>& first,
                                    const ByteCounter& bytes, uint64_t* total) {
  auto tree = boost::make_shared<TreeDownload>(session, bytes);
  int result = DownloadDirectory(tree, first);
  bool has_next = first->has_hasnext() && first->hasnext();
  while (result == 0 && has_next) {
    filetransfer::DownloadChunkReq req;
    req.set_id(session->task_id());
    req.set_chunkseq(0);
    auto page = boost::make_shared<filetransfer::DownloadChunkRsp>();
    pbrpc::RpcController cntl;
    if (!CallDownloadChunk(*stub, *session, cntl, req, page.get())) {
      if (session->cancelled()) {
        LogError(kTreeCancelled);
        result = FTP_ERROR_USER_CANCELLED;
      } else {
        LogError("DownloadChunk RPC Failed");
        result = FTP_ERROR_RPC_FAILED;
      }
      break;
    }
    LogDebug("Download FileKind = DIRECTORY");
    result = DownloadDirectory(tree, page);
    if (result != 0) break;
    if (*total == 0 && page->has_totalsize()) {
      *total = static_cast<uint64_t>(page->totalsize());
      LogInfo("DownloadChunk received total_file_size : " + std::to_string(*total));
    }
    PostProgress(*session, bytes->load(), *total, true);
    has_next = page->hasnext();
  }

  if (result == 0) {
    LogInfo("DownloadDirectory waiting asynchronous operation...");
    auto idle = [&] {
      return tree->pending_batches.load() <= 0 && tree->pending_files.load() <= 0;
    };
    auto last_progress = std::chrono::steady_clock::now();
    const auto progress_every = std::chrono::milliseconds(kFinalWaitStepMs * kProgressEveryWaits);
    while (!idle()) {
      tree->WaitStep(kFinalWaitStepMs, [&] { return idle() || session->cancelled(); });
      if (session->cancelled()) {
        result = FTP_ERROR_USER_CANCELLED;
        break;
      }
      if (std::chrono::steady_clock::now() - last_progress >= progress_every) {
        PostProgress(*session, bytes->load(), *total, true);
        last_progress = std::chrono::steady_clock::now();
      }
    }
    LogInfo("DownloadDirectory asynchronous operation completed");
    if (result == 0) result = tree->first_failure.load();
  }
  // From here on no job of this tree writes; the final call follows.
  tree->Close();
  return result;
}

int TransferProcessor::DownloadDirectory(
    const boost::shared_ptr<TreeDownload>& tree,
    const boost::shared_ptr<filetransfer::DownloadChunkRsp>& page) {
  TransferSession& session = *tree->session;
  const std::string& root = session.local_path();
  LogDebug("rsp.filelist_size() = " + std::to_string(page->filelist_size()) +
           " rsp.directorylist_size() = " + std::to_string(page->directorylist_size()));

  // Every path the server names must stay below the local root; a page that
  // names one outside fails the task before anything of it is written.
  auto contained = [](const std::string& utf8) {
    if (dvcommon::isContainedRelativePath(ToLocal(utf8))) return true;
    LogError("path refused, it leaves the target folder : '" + utf8 + "'");
    return false;
  };
  for (const auto& d : page->directorylist()) {
    if (!contained(d)) return FTP_ERROR_REMOTE_FILE_ILLEGAL;
  }
  for (const auto& f : page->smallfilelist()) {
    if (!contained(f.path())) return FTP_ERROR_REMOTE_FILE_ILLEGAL;
  }
  for (const auto& f : page->filelist()) {
    if (!contained(f)) return FTP_ERROR_REMOTE_FILE_ILLEGAL;
  }

  // The folder itself: made when missing, then opened once for the tree.
  if (!tree->folder.isOpen()) {
    std::string error;
    if (detail::EnsureDirectory(root, &error)) {
      if (int e = tree->folder.open(root)) error = std::strerror(e);
    }
    if (!tree->folder.isOpen()) {
      LogError("create_directories fail : '" + root + "' reason : " + error);
      return FTP_ERROR_CREATE_LOCAL_DIRECTORY_FAILED;
    }
  }
  dvcommon::LinkSafeFolder::DirCache last_dir;
  for (int i = 0; i < page->directorylist_size(); ++i) {
    std::string rel;
    if (!tree->LocalName(page->directorylist(i), true, &rel)) continue;
    int e = tree->folder.openDirectory(rel, true, &last_dir);
    if (dvcommon::leavesFolder(e)) {
      LogThroughLink(page->directorylist(i));
      return FTP_ERROR_REMOTE_FILE_ILLEGAL;
    }
    // Something other than a folder at the entry's own place is left as it is.
    if (e == ENOTDIR && tree->Exists(rel)) e = 0;
    if (e != 0) {
      LogError("create_directories fail : '" + detail::JoinPath(root, rel) +
               "' reason : " + std::strerror(e));
      // A name that the local file system cannot hold (its local form is
      // longer than a name may be) fails its folder alone, as a name that
      // the local code page cannot hold does: what is below it fails in its
      // turn, and the rest of the tree arrives. Any other failure (no room,
      // no access, a read-only disk) would meet the rest of the tree too,
      // and ends it.
      if (e != ENAMETOOLONG) return FTP_ERROR_CREATE_LOCAL_DIRECTORY_FAILED;
      tree->RecordFailure(FTP_ERROR_CREATE_LOCAL_DIRECTORY_FAILED);
      continue;
    }
    if (i % kCancelEveryDirectories == 0 && session.cancelled()) {
      LogError(kTreeCancelled);
      return FTP_ERROR_USER_CANCELLED;
    }
  }
  if (session.cancelled()) {
    LogError(kTreeCancelled);
    return FTP_ERROR_USER_CANCELLED;
  }

  if (page->smallfilelist_size() > 0) {
    tree->WaitBelow(tree->pending_batches, kMaxPendingBatches);
    uint64_t batch_size =
        page->has_smallfilelistsize() ? static_cast<uint64_t>(page->smallfilelistsize()) : 0;
    tree->pending_batches.fetch_add(1);
    if (!Post(kSmallFilePool, boost::bind(&TransferProcessor::WriteSmallFiles, shared_from_this(),
                                          tree, page, batch_size))) {
      tree->JobEnded(tree->pending_batches);
      LogError("Transfer aborted");
      return FTP_ERROR_RPC_FAILED;
    }
  }
  if (session.cancelled()) {
    LogError(kTreeCancelled);
    return FTP_ERROR_USER_CANCELLED;
  }

  if (page->filelist_size() == 0) return 0;
  StubPtr stub =
      boost::make_shared<filetransfer::FileTransferService_Stub>(session.channel().get());
  for (int i = 0; i < page->filelist_size(); ++i) {
    if (!running()) {
      LogError("Transfer aborted");
      return FTP_ERROR_RPC_FAILED;
    }
    const std::string& entry = page->filelist(i);
    std::string rel;
    if (!tree->LocalName(entry, false, &rel)) continue;
    if (session.skip_on_exist() && tree->SkipsExisting(rel, entry, &last_dir)) continue;
    tree->WaitBelow(tree->pending_files, kMaxPendingFiles);
    if (i % kCancelEveryFiles == 0 && session.cancelled()) {
      LogError(kTreeCancelled);
      return FTP_ERROR_USER_CANCELLED;
    }
    tree->pending_files.fetch_add(1);
    if (!Post(kDirectoryFilePool, boost::bind(&TransferProcessor::DownloadTreeFile,
                                              shared_from_this(), tree, stub, rel, entry))) {
      tree->JobEnded(tree->pending_files);
      LogError("Transfer aborted");
      return FTP_ERROR_RPC_FAILED;
    }
  }
  return 0;
}

void TransferProcessor::WriteSmallFiles(
    const boost::shared_ptr<TreeDownload>& tree,
    const boost::shared_ptr<filetransfer::DownloadChunkRsp>& page, uint64_t batchSize) {
  TransferSession& session = *tree->session;
  std::string error;
  // Files of one folder come in a row: the folder is walked to once.
  dvcommon::LinkSafeFolder::DirCache last_dir;
  for (const auto& f : page->smallfilelist()) {
    std::string rel;
    if (!tree->LocalName(f.path(), false, &rel)) continue;
    if (session.skip_on_exist() && tree->SkipsExisting(rel, f.path(), &last_dir)) continue;
    const std::string local_file = detail::JoinPath(session.local_path(), rel);
    std::lock_guard<std::mutex> lock(tree->write_mu);
    if (tree->closed) break;
    OutputFile file;  // removed again, under the lock, unless committed
    if (!tree->OpenFile(&file, rel, f.path(), &last_dir)) continue;
    if (f.has_content() && !file.Write(f.content().data(), f.content().size(), &error)) {
      LogError("write file failed : " + local_file + " reason : " + error);
      tree->RecordFailure(FTP_ERROR_WRITE_LOCAL_FILE_FAILED);
      continue;
    }
    tree->CommitFile(&file, rel, f.path(), &last_dir);
  }
  tree->bytes->fetch_add(batchSize);
  tree->JobEnded(tree->pending_batches);
}

void TransferProcessor::DownloadTreeFile(const boost::shared_ptr<TreeDownload>& tree,
                                         const StubPtr& stub, const std::string& rel,
                                         const std::string& entry) {
  TransferSession& session = *tree->session;
  const std::string local_file = detail::JoinPath(session.local_path(), rel);
  struct EndJob {
    TreeDownload& tree;
    ~EndJob() { tree.JobEnded(tree.pending_files); }
  } end_job{*tree};

  if (session.cancelled()) return;
  // A job queued when the engine stops ends without a call.
  if (!running()) {
    LogError("Transfer aborted");
    tree->RecordFailure(FTP_ERROR_RPC_FAILED);
    return;
  }
  OutputFile file;
  {
    std::lock_guard<std::mutex> lock(tree->write_mu);
    if (tree->closed) return;
    if (!tree->OpenFile(&file, rel, entry, nullptr)) return;
    tree->open_files.insert(&file);
  }
  // However the job ends, a file that did not reach its name is removed
  // (under the lock, as the tree's close may remove it too).
  struct DropFile {
    TreeDownload& tree;
    OutputFile& file;
    ~DropFile() {
      std::lock_guard<std::mutex> lock(tree.write_mu);
      tree.open_files.erase(&file);
      file.Discard();
    }
  } drop_file{*tree, file};
  filetransfer::DownloadChunkReq req;
  req.set_id(session.task_id());
  req.set_subfilepath(entry);
  filetransfer::DownloadChunkRsp rsp;
  pbrpc::RpcController cntl;
  std::string error;
  uint64_t received = 0;
  // Writes one answer's chunk; false ends the job.
  auto write = [&]() {
    size_t n = ChunkLength(rsp);
    std::lock_guard<std::mutex> lock(tree->write_mu);
    if (tree->closed) return false;
    if (n == 0) return true;
    if (!file.Write(rsp.chunkbytes().data(), n, &error)) {
      LogError("write file failed : " + local_file + " reason : " + error);
      tree->RecordFailure(FTP_ERROR_WRITE_LOCAL_FILE_FAILED);
      return false;
    }
    tree->bytes->fetch_add(n);
    received += n;
    return true;
  };
  filetransfer::DownloadChunkRsp first;  // what the first answer announced
  int chunks = 1;
  for (int i = 0; i < chunks; ++i) {
    if (i > 0) {
      if (session.cancelled()) return;
      if (!running()) {
        LogError("Transfer aborted");
        tree->RecordFailure(FTP_ERROR_RPC_FAILED);
        return;
      }
      cntl.Reset();
    }
    req.set_chunkseq(i);
    if (!CallDownloadChunk(*stub, session, cntl, req, &rsp)) {
      if (session.cancelled()) return;
      LogError("DownloadChunk RPC Failed");
      tree->RecordFailure(FTP_ERROR_RPC_FAILED);
      return;
    }
    // A file the server refuses, at its first chunk or a later one, is a
    // failed file of the tree.
    if (rsp.result() != 0) {
      LogError("DownloadChunk Failed, result = " + std::to_string(rsp.result()));
      tree->RecordFailure(rsp.result());
      return;
    }
    if (!IsChunkAskedFor(rsp, i)) {
      tree->RecordFailure(FTP_ERROR_DOWNLOAD_TRUNK_SEQ_ILLEGAL);
      return;
    }
    if (i == 0) {
      chunks = std::max(1, rsp.chunknum());
      if (rsp.has_filesize()) first.set_filesize(rsp.filesize());
    }
    if (!write()) return;
  }
  if (!IsWhole(first, received, local_file)) {
    tree->RecordFailure(FTP_ERROR_DOWNLOAD_TRUNK_SEQ_ILLEGAL);
    return;
  }
  std::lock_guard<std::mutex> lock(tree->write_mu);
  if (!tree->closed) tree->CommitFile(&file, rel, entry, nullptr);
}

}  // namespace ferryclient
