// Uploads: one file, or every regular file below a folder, in chunks of
// 10 MiB over UploadChunk.
#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <new>

#include "dvcommon/LocalCodePage.h"
#include "filetransfer_service.pb.h"
#include "pbrpc/rpc_controller.h"
#include "processor.h"
#include "transfer_log.h"

namespace fs = boost::filesystem;

namespace ferryclient {

using detail::LogDebug;
using detail::LogError;

namespace {

// The local file being sent.
class InputFile {
 public:
  explicit InputFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Size from a seek to the end; the position goes back to the start.
  int64_t Size() {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    ::lseek(fd_, 0, SEEK_SET);
    return end < 0 ? 0 : static_cast<int64_t>(end);
  }
  // Reads up to n bytes (fewer only at the end of the file or on an error).
  size_t Read(char* data, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, data + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

 private:
  int fd_;
};

}  // namespace

int TransferProcessor::UploadFile(filetransfer::FileTransferService_Stub& stub,
                                  const std::string& taskId, const std::string& localFile,
                                  const std::string& relativePath, UploadBuffers* buffers) {
  LogDebug("[UploadFile] id = " + taskId + ", localFileName = " + localFile +
           ", relativePath = " + relativePath);
  InputFile file(localFile);
  if (!file.is_open()) {
    LogError("ifstream open file failed : " + localFile);
    return FTP_ERROR_OPEN_LOCAL_FILE_FAILED;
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
  const std::string sub_file_path = dvcommon::localToUtf8(relativePath);
  for (int k = 0; k < 2; ++k) {
    reqs[k].set_id(taskId);
    reqs[k].set_subfilepath(sub_file_path);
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

  // Reads chunk i (up to 10 MiB; fewer at the end of a file that shrank).
  auto fill = [&](filetransfer::UploadChunkReq& req, int64_t i) {
    std::string* bytes = req.mutable_chunkbytes();
    bytes->resize(
        static_cast<size_t>(std::min<int64_t>(size - i * kUploadChunkSize, kUploadChunkSize)));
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
    fs::recursive_directory_iterator it(root), end;
    for (; it != end; ++it) {
      // An entry whose status cannot be read (a link loop, a folder that may
      // not be searched) would otherwise be left out of a task that then
      // reports success. A link to nothing is no regular file and is skipped.
      boost::system::error_code ec;
      fs::file_status st = fs::status(it->path(), ec);
      if (st.type() == fs::status_error) throw fs::filesystem_error("status", it->path(), ec);
      if (st.type() != fs::regular_file) continue;
      std::string relative = fs::relative(it->path(), root).string();
      int result = UploadFile(stub, taskId, it->path().string(), relative, &buffers);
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
