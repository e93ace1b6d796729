// "filetransfer": a transfer server over a local folder.
//
// Settings (--set key=value):
//   filetransfer.root   folder that tasks read from and write into (default:
//                       the current folder)
//   filetransfer.chunk  bytes per download chunk (default 4194304)
//   filetransfer.small  files up to this size travel inside the listing pages
//                       as small files (default 65536)
//   filetransfer.page   entries per listing page (default 1000; a page also
//                       ends once its small files hold 8 MiB)
//   filetransfer.total  listing page that carries totalSize: "first"
//                       (default), "last" or "none"
//
// Tasks are created with StartDownload (path of a file or folder below the
// root, under driveName when one is given) and StartUpload (path of the file,
// or of the folder that the uploaded tree goes into). Uploaded chunks are
// written in place at chunkSeq * chunkSize, so a test reads the reassembled
// files back from the root. NotifyComplete forgets the task. Refusals, drops
// and delays come from the kit's rules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "filetransfer_service.pb.h"
#include "standin/host.h"

namespace {

namespace fs = boost::filesystem;
namespace ft = filetransfer;

// Result codes of the transfer server.
constexpr int kRemoteFileNotExist = 10;
constexpr int kRemoteFileIllegal = 11;
constexpr int kFileUrlNotExist = 12;
constexpr int kOpenRemoteFileFailed = 13;
constexpr int kChunkSeqIllegal = 14;
constexpr int kRequestRefused = 21;

constexpr uint64_t kPageSmallBytes = 8u << 20;

// A relative path that stays below the folder it is joined to.
bool Contained(const std::string& rel) {
  // Rejects absolute paths, any ".." component and embedded NUL bytes, so joining the result under
  // root_ or a task folder cannot climb above it; an empty string passes and names the folder
  // itself.
  if (!rel.empty() && rel[0] == '/') return false;
  for (const auto& part : fs::path(rel)) {
    if (part == "..") return false;
  }
  return rel.find('\0') == std::string::npos;
}

// Returns -1 when stat fails, which callers use as "no such file".
int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// One listing page as DownloadChunk sends it; small_bytes is the running sum of the small files'
// sizes, checked against kPageSmallBytes.
struct Page {
  std::vector<std::string> directories;
  std::vector<std::string> small_files;
  std::vector<std::string> files;
  uint64_t small_bytes = 0;
};

// Shared by StartDownload, DownloadChunk, StartUpload and UploadChunk under the task id; handed
// out as shared_ptr so a chunk in progress keeps its task even if NotifyComplete erases it
// meanwhile.
struct Task {
  bool upload = false;
  std::string path;  // absolute local path of the file or folder
  bool is_dir = false;
  // Download of a folder: its listing, served page by page.
  std::vector<Page> pages;
  // Index of the page the next listing request gets; advanced under mu_ so concurrent requests
  // each get a different page.
  size_t next_page = 0;
  uint64_t total = 0;
  // Upload: 0 a file, 1 a folder; files left alone because they existed.
  int type = 0;
  bool skip_on_exist = false;
  // Absolute paths found existing at chunk 0 of a skip-on-exist upload; every later chunk of such
  // a path is answered 0 without writing.
  std::set<std::string> skipped;
};

class FileTransferStandin : public ft::FileTransferService {
 public:
  // chunk_ is clamped to at least 1 so ReadChunk's chunk count never divides by zero, and
  // page_entries_ to at least 1 so every flushed page holds an entry; small_ is not clamped, and a
  // negative value makes no readable file small.
  explicit FileTransferStandin(const standin::StandinHost& host)
      : root_(host.Setting("filetransfer.root", ".")),
        chunk_(std::max<int64_t>(1, std::stoll(host.Setting("filetransfer.chunk", "4194304")))),
        small_(std::stoll(host.Setting("filetransfer.small", "65536"))),
        page_entries_(std::max(1, std::stoi(host.Setting("filetransfer.page", "1000")))),
        total_where_(host.Setting("filetransfer.total", "first")) {}

  void StartDownload(google::protobuf::RpcController*, const ft::StartDownloadReq* req,
                     ft::StartDownloadRsp* rsp, google::protobuf::Closure* done) override {
    rsp->set_result(CreateDownload(*req));
    done->Run();
  }

  void DownloadChunk(google::protobuf::RpcController*, const ft::DownloadChunkReq* req,
                     ft::DownloadChunkRsp* rsp, google::protobuf::Closure* done) override {
    ServeChunk(*req, rsp);
    done->Run();
  }

  void StartUpload(google::protobuf::RpcController*, const ft::StartUploadReq* req,
                   ft::StartUploadRsp* rsp, google::protobuf::Closure* done) override {
    rsp->set_result(CreateUpload(*req));
    done->Run();
  }

  void UploadChunk(google::protobuf::RpcController*, const ft::UploadChunkReq* req,
                   ft::UploadChunkRsp* rsp, google::protobuf::Closure* done) override {
    rsp->set_result(WriteChunk(*req));
    done->Run();
  }

  // Erasing an unknown id is not an error: the answer is 0 either way.
  void NotifyComplete(google::protobuf::RpcController*, const ft::NotifyCompleteReq* req,
                      ft::NotifyCompleteRsp* rsp, google::protobuf::Closure* done) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.erase(req->id());
    }
    rsp->set_result(0);
    done->Run();
  }

 private:
  // Local path of a remote path, below the root (and the drive, when named).
  bool Resolve(const std::string& remote, const std::string& drive, std::string* out) const {
    // An empty remote path resolves to the root (or the drive folder) itself.
    if (!Contained(remote) || !Contained(drive)) return false;
    fs::path p(root_);
    if (!drive.empty()) p /= drive;
    if (!remote.empty()) p /= remote;
    *out = p.string();
    return true;
  }

  int CreateDownload(const ft::StartDownloadReq& req) {
    auto task = std::make_shared<Task>();
    // Folder listings are built here, once, so later page requests serve a fixed snapshot even if
    // the folder changes.
    if (!Resolve(req.path(), req.drivename(), &task->path)) return kRemoteFileIllegal;
    boost::system::error_code ec;
    fs::file_status st = fs::status(task->path, ec);
    if (ec || !fs::exists(st)) return kRemoteFileNotExist;
    task->is_dir = fs::is_directory(st);
    if (task->is_dir) List(task.get());
    std::lock_guard<std::mutex> lock(mu_);
    // emplace never replaces an existing task: a reused id gets kRequestRefused and the new task,
    // listing included, is dropped.
    return tasks_.emplace(req.id(), task).second ? 0 : kRequestRefused;
  }

  // Walks a folder in name order into pages: folders first, then small files,
  // then the other files.
  void List(Task* task) {
    std::vector<std::string> dirs;
    std::vector<std::pair<std::string, int64_t>> files;
    fs::path base(task->path);
    // Entries other than folders and regular files (links to nothing, sockets) are left out of the
    // listing.
    for (fs::recursive_directory_iterator it(base), end; it != end; ++it) {
      std::string rel = fs::relative(it->path(), base).generic_string();
      if (fs::is_directory(it->status())) {
        dirs.push_back(rel);
      } else if (fs::is_regular_file(it->status())) {
        files.emplace_back(rel, FileSize(it->path().string()));
      }
    }
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
    Page page;
    auto entries = [&] {
      return page.directories.size() + page.small_files.size() + page.files.size();
    };
    // A page closes as soon as it reaches page_entries_ entries or its small files reach 8 MiB;
    // the check runs after each addition, so the last small file may carry a page past 8 MiB.
    auto flush = [&](bool force) {
      if (force || static_cast<int>(entries()) >= page_entries_ ||
          page.small_bytes >= kPageSmallBytes) {
        task->pages.push_back(page);
        page = Page();
      }
    };
    // Pages are not split by kind: with page_entries_ 1000 and 2500 folders, pages hold 1000,
    // 1000, then 500 folders followed by the first 500 small files.
    for (const auto& d : dirs) {
      page.directories.push_back(d);
      flush(false);
    }
    for (const auto& f : files) {
      task->total += static_cast<uint64_t>(f.second);
      // A file of exactly small_ bytes counts as small; large files are only counted into total
      // here and listed in the next loop.
      if (f.second <= small_) {
        page.small_files.push_back(f.first);
        page.small_bytes += static_cast<uint64_t>(f.second);
        flush(false);
      }
    }
    for (const auto& f : files) {
      if (f.second > small_) {
        page.files.push_back(f.first);
        flush(false);
      }
    }
    // An empty folder still gets one empty page, so the first listing request answers with hasnext
    // false rather than nothing.
    if (entries() > 0 || task->pages.empty()) flush(true);
  }

  std::shared_ptr<Task> Find(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tasks_.find(id);
    return it == tasks_.end() ? nullptr : it->second;
  }

  void ServeChunk(const ft::DownloadChunkReq& req, ft::DownloadChunkRsp* rsp) {
    rsp->set_result(0);
    auto task = Find(req.id());
    if (!task || task->upload) {
      rsp->set_result(kFileUrlNotExist);
      return;
    }
    // For a single-file download subfilepath is not looked at; for a folder it picks a file below
    // it, and without it the request asks for the next listing page.
    if (!task->is_dir) {
      ReadChunk(task->path, req.chunkseq(), rsp);
      return;
    }
    if (req.has_subfilepath()) {
      if (!Contained(req.subfilepath())) {
        rsp->set_result(kRemoteFileIllegal);
        return;
      }
      ReadChunk((fs::path(task->path) / req.subfilepath()).string(), req.chunkseq(), rsp);
      return;
    }
    ServePage(task.get(), rsp);
  }

  void ServePage(Task* task, ft::DownloadChunkRsp* rsp) {
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mu_);
      index = task->next_page++;
    }
    const size_t count = task->pages.size();
    // Requests past the last page get an empty answer with hasnext false and result 0.
    if (index >= count) {
      rsp->set_hasnext(false);
      return;
    }
    const Page& page = task->pages[index];
    for (const auto& d : page.directories) rsp->add_directorylist(d);
    for (const auto& f : page.files) rsp->add_filelist(f);
    uint64_t small_bytes = 0;
    for (const auto& rel : page.small_files) {
      ft::FileObject* obj = rsp->add_smallfilelist();
      obj->set_path(rel);
      std::string* content = obj->mutable_content();
      ReadWhole((fs::path(task->path) / rel).string(), content);
      small_bytes += content->size();
    }
    // smallfilelistsize counts the bytes actually read now, which can differ from the sizes
    // counted at listing time if files changed.
    if (!page.small_files.empty()) rsp->set_smallfilelistsize(static_cast<int64_t>(small_bytes));
    rsp->set_hasnext(index + 1 < count);
    // With a single page index 0 is both first and last, so "first" and "last" both put totalSize
    // on it.
    bool total_here =
        (total_where_ == "first" && index == 0) || (total_where_ == "last" && index + 1 == count);
    if (total_here) rsp->set_totalsize(static_cast<int64_t>(task->total));
  }

  static void ReadWhole(const std::string& path, std::string* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened leaves its content empty rather than failing the page.
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      out->resize(static_cast<size_t>(st.st_size));
      ssize_t n = ::pread(fd, &(*out)[0], out->size(), 0);
      out->resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::close(fd);
  }

  void ReadChunk(const std::string& path, int seq, ft::DownloadChunkRsp* rsp) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      rsp->set_result(errno == ENOENT ? kRemoteFileNotExist : kOpenRemoteFileFailed);
      return;
    }
    struct stat st;
    int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    // Example: a 10 MiB file with 4 MiB chunks gives (10+4-1)/4 = 3 chunks; seq 2 starts at 8 MiB
    // and wants 2 MiB. An empty file still has one chunk, seq 0, with no bytes.
    int64_t chunks = std::max<int64_t>(1, (size + chunk_ - 1) / chunk_);
    if (seq < 0 || seq >= chunks) {
      ::close(fd);
      rsp->set_result(kChunkSeqIllegal);
      return;
    }
    int64_t offset = static_cast<int64_t>(seq) * chunk_;
    int64_t want = std::min(chunk_, size - offset);
    std::string* bytes = rsp->mutable_chunkbytes();
    bytes->resize(static_cast<size_t>(std::max<int64_t>(0, want)));
    size_t got = 0;
    // pread may return fewer bytes than asked, so reads repeat until the chunk is full or the file
    // ends early; actualchunksize then reports what was really read.
    while (got < bytes->size()) {
      ssize_t n =
          ::pread(fd, &(*bytes)[got], bytes->size() - got, offset + static_cast<int64_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes->resize(got);
    rsp->set_filesize(size);
    rsp->set_chunknum(static_cast<int32_t>(chunks));
    rsp->set_chunksize(static_cast<int32_t>(chunk_));
    rsp->set_chunkseq(seq);
    rsp->set_actualchunksize(static_cast<int32_t>(got));
  }

  int CreateUpload(const ft::StartUploadReq& req) {
    auto task = std::make_shared<Task>();
    task->upload = true;
    task->type = req.type();
    task->skip_on_exist = req.skiponexist();
    if (!Resolve(req.path(), std::string(), &task->path)) return kRemoteFileIllegal;
    boost::system::error_code ec;
    fs::path target(task->path);
    // A folder upload creates the target folder itself; a file upload creates only the folder that
    // holds the file.
    fs::create_directories(task->type == 1 ? target : target.parent_path(), ec);
    if (ec) return kOpenRemoteFileFailed;
    // Listed folders are created up front so empty folders of the uploaded tree exist even though
    // no chunk names them.
    for (const auto& d : req.directorylist()) {
      if (!Contained(d)) return kRemoteFileIllegal;
      fs::create_directories(target / d, ec);
    }
    std::lock_guard<std::mutex> lock(mu_);
    return tasks_.emplace(req.id(), task).second ? 0 : kRequestRefused;
  }

  int WriteChunk(const ft::UploadChunkReq& req) {
    auto task = Find(req.id());
    if (!task || !task->upload) return kFileUrlNotExist;
    std::string path = task->path;
    if (task->type == 1) {
      if (!Contained(req.subfilepath())) return kRemoteFileIllegal;
      path = (fs::path(task->path) / req.subfilepath()).string();
      boost::system::error_code ec;
      fs::create_directories(fs::path(path).parent_path(), ec);
    }
    // seq must lie in [0, chunknum) and actualchunksize must equal the bytes carried, else the
    // chunk is refused before anything is written.
    if (req.chunkseq() < 0 || req.chunkseq() >= req.chunknum() ||
        req.actualchunksize() != static_cast<int64_t>(req.chunkbytes().size())) {
      return kChunkSeqIllegal;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Whether to skip is decided only at chunk 0, under mu_, so chunks of the same file that
      // arrive later see the same decision.
      if (req.chunkseq() == 0 && task->skip_on_exist && FileSize(path) >= 0)
        task->skipped.insert(path);
      if (task->skipped.count(path)) return 0;
    }
    // Only chunk 0 truncates; other chunks write in place and keep what earlier chunks wrote.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (req.chunkseq() == 0 ? O_TRUNC : 0);
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return kOpenRemoteFileFailed;
    // The offset uses the client's chunksize, not chunk_: seq 3 with chunksize 4194304 lands at
    // 12582912.
    int64_t offset = static_cast<int64_t>(req.chunkseq()) * req.chunksize();
    const std::string& bytes = req.chunkbytes();
    size_t put = 0;
    while (put < bytes.size()) {
      ssize_t n =
          ::pwrite(fd, bytes.data() + put, bytes.size() - put, offset + static_cast<int64_t>(put));
      if (n <= 0) break;
      put += static_cast<size_t>(n);
    }
    ::close(fd);
    // A write that stops short of the whole chunk reports kOpenRemoteFileFailed.
    return put == bytes.size() ? 0 : kOpenRemoteFileFailed;
  }

  const std::string root_;
  const int64_t chunk_;
  const int64_t small_;
  const int page_entries_;
  const std::string total_where_;
  std::mutex mu_;
  // Keyed by the request id; every access goes through mu_.
  std::map<std::string, std::shared_ptr<Task>> tasks_;
};

}  // namespace

KELMORA_STANDIN_SERVICE(filetransfer, [](standin::StandinHost& host) {
  host.AddService("filetransfer", new FileTransferStandin(host));
});
