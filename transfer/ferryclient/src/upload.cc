// Uploads: one file, or every regular file below a folder, in chunks of
// 10 MiB over UploadChunk.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "dvcommon/LinkSafePath.h"
#include "ferryclient/internal/upload_tree.h"
#include "filetransfer_service.pb.h"
#include "pbrpc/rpc_controller.h"
#include "processor.h"
#include "transfer_log.h"

namespace ferryclient {

using detail::LogDebug;
using detail::LogError;

namespace {

// The local file being sent.
class InputFile {
 public:
  enum OpenResult { kOpened, kNotOpened, kNotRegular };

  // Opens path for reading. The type of the path was judged before, by its
  // name; what lies there now may be another kind, and opening a FIFO waits
  // for a writer that may never come. So only a regular file is opened, and
  // without waiting (dvcommon::openRegularFile).
  OpenResult Open(const std::string& path) {
    switch (dvcommon::openRegularFile(path, O_RDONLY, 0, &fd_)) {
      case 0:
        return kOpened;
      case EISDIR:
      case ENXIO:
        return kNotRegular;
      default:
        return kNotOpened;
    }
  }

  // Size from a seek to the end; the position goes back to the start.
  int64_t Size() {
    off_t end = ::lseek(fd_.get(), 0, SEEK_END);
    ::lseek(fd_.get(), 0, SEEK_SET);
    return end < 0 ? 0 : static_cast<int64_t>(end);
  }
  // The size the file has now (-1 when it cannot be told).
  int64_t CurrentSize() const {
    struct stat st;
    return ::fstat(fd_.get(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }
  // Where the open file lies, as the kernel names it (links resolved); empty
  // when it cannot be told.
  std::string RealPath() const {
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd_.get());
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n))
                                                        : std::string();
  }
  // Reads up to n bytes (fewer only at the end of the file or on an error).
  size_t Read(char* data, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_.get(), data + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

 private:
  dvcommon::UniqueFd fd_;
};

}  // namespace

int TransferProcessor::UploadFile(filetransfer::FileTransferService_Stub& stub,
                                  const std::string& taskId, const std::string& localFile,
                                  const std::string& relativePath, const std::string& subFilePath,
                                  const UploadTree* tree, UploadBuffers* buffers) {
  LogDebug("[UploadFile] id = " + taskId + ", localFileName = " + localFile +
           ", relativePath = " + relativePath);
  InputFile file;
  switch (file.Open(localFile)) {
    case InputFile::kOpened:
      break;
    case InputFile::kNotOpened:
      LogError("ifstream open file failed : " + localFile);
      return FTP_ERROR_OPEN_LOCAL_FILE_FAILED;
    case InputFile::kNotRegular:
      // A FIFO, device or socket put at the path since its type was judged.
      LogError("Exception : '" + localFile + "' is no regular file when opened");
      return FTP_ERROR_SYSTEM_EXCEPTION;
  }
  // What was opened, not what the walk saw: a folder on the way or the file
  // itself may have become a link since.
  if (tree) {
    const std::string real = file.RealPath();
    if (real.empty() || !tree->Holds(real)) {
      throw UploadTree::Refused("'" + localFile + "' leads to '" + real +
                                "', outside the folder sent");
    }
  }
  const int64_t size = file.Size();
  const int64_t chunks = size / kUploadChunkSize + (size % kUploadChunkSize ? 1 : 0);

  // Two requests take turns: while one is on the wire (a blocking call on
  // this thread), the next chunk is read into the other on the ahead pool.
  // Only one chunk is ever in flight, in order. Chunks
  // are read straight into the requests, whose buffers are the caller's,
  // kept from file to file of a task (a tree of many files costs two
  // allocations); they go back to the caller on every return.
  filetransfer::UploadChunkReq reqs[2];
  filetransfer::UploadChunkRsp rsp;
  for (int k = 0; k < 2; ++k) {
    reqs[k].set_id(taskId);
    reqs[k].set_subfilepath(subFilePath);
    reqs[k].mutable_chunkbytes()->swap(buffers->bytes[k]);
  }
  struct GiveBack {
    filetransfer::UploadChunkReq* reqs;
    UploadBuffers* buffers;
    ~GiveBack() {
      for (int k = 0; k < 2; ++k) reqs[k].mutable_chunkbytes()->swap(buffers->bytes[k]);
    }
  } give_back{reqs, buffers};
  try {
    for (int k = 0; k < 2 && k < chunks; ++k) {
      reqs[k].mutable_chunkbytes()->reserve(
          static_cast<size_t>(std::min<int64_t>(size, kUploadChunkSize)));
    }
  } catch (const std::bad_alloc&) {
    LogError("out of memory");
    return FTP_ERROR_OUT_OF_MEMORY;
  }

  // The bytes of chunk i as the announced size has them.
  auto chunk_bytes = [size](int64_t i) {
    return static_cast<size_t>(std::min<int64_t>(size - i * kUploadChunkSize, kUploadChunkSize));
  };
  // Reads chunk i (fewer bytes when the file shrank or cannot be read).
  auto fill = [&](filetransfer::UploadChunkReq& req, int64_t i) {
    std::string* bytes = req.mutable_chunkbytes();
    bytes->resize(chunk_bytes(i));
    size_t got = file.Read(&(*bytes)[0], bytes->size());
    bytes->resize(got);
    req.set_filesize(size);
    req.set_chunknum(static_cast<int32_t>(chunks));
    req.set_chunksize(static_cast<int32_t>(kUploadChunkSize));
    req.set_chunkseq(static_cast<int32_t>(i));
    req.set_actualchunksize(static_cast<int32_t>(got));
  };

  pbrpc::RpcController cntl;
  AheadJob read_ahead(this);  // after what it uses: waits for it first
  for (int64_t i = 0; i < chunks; ++i) {
    if (!running()) {
      LogError("Transfer aborted");
      return FTP_ERROR_RPC_FAILED;
    }
    filetransfer::UploadChunkReq& req = reqs[i % 2];
    if (i == 0) {
      fill(req, 0);
    } else {
      read_ahead.Wait();  // read during the call before
    }
    // A file that gave fewer bytes than its announced size sends no such
    // chunk: the server would keep a file that matches no version of it.
    if (req.chunkbytes().size() < chunk_bytes(i)) {
      LogError("UploadFile failed, '" + localFile +
               "' could not be read whole : " + std::to_string(size) + " bytes announced, " +
               std::to_string(file.CurrentSize()) + " bytes in the file now");
      return FTP_ERROR_OPEN_LOCAL_FILE_FAILED;
    }
    if (i + 1 < chunks) read_ahead.Start([&fill, &reqs, i] { fill(reqs[(i + 1) % 2], i + 1); });
    cntl.Reset();
    {
      CallScope scope(this, &cntl, nullptr);
      cntl.SetTimeout(kTransferCallTimeoutMs);
      stub.UploadChunk(&cntl, &req, &rsp, nullptr);
    }
    if (cntl.Failed()) {
      LogError("UploadChunk request failed: " + cntl.ErrorText());
      return FTP_ERROR_RPC_FAILED;
    }
    if (rsp.result() != 0) {
      LogDebug("UploadChunk failed, relativePath = '" + relativePath +
               "', seq = " + std::to_string(i));
      return FTP_ERROR_UPLOAD_CHUNK_REFUSED;
    }
    LogDebug("UploadChunk succeeded, relativePath = '" + relativePath +
             "', seq = " + std::to_string(i));
  }
  return 0;
}

int TransferProcessor::UploadDirectory(filetransfer::FileTransferService_Stub& stub,
                                       const std::string& taskId, const std::string& root) {
  UploadBuffers buffers;
  try {
    // An entry whose status cannot be read (a link loop, a folder that may
    // not be searched), a link that leads outside the folder and a name that
    // the local code page does not carry end the task: leaving the entry out
    // would report success for a tree not sent whole. A link to nothing is
    // no regular file and is passed over.
    UploadTree tree(root);
    UploadTree::Entry entry;
    while (tree.Next(&entry)) {
      if (entry.directory) continue;
      int result =
          UploadFile(stub, taskId, entry.path, entry.relative, entry.relativeUtf8, &tree, &buffers);
      if (result != 0) {
        LogError("UploadFile failed, UploadDirectory abort : '" + root + "'");
        return result;
      }
    }
  } catch (const std::exception& e) {
    LogError(std::string("Exception : ") + e.what() + ", UploadDirectory abort : '" + root + "'");
    return FTP_ERROR_SYSTEM_EXCEPTION;
  }
  return 0;
}

}  // namespace ferryclient
