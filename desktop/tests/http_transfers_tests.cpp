// The HTTP download engine against the HTTP stand-in as a real process:
// what is saved and which answers fail, pause and resume with Range
// requests, commands between the worker's passes, cancel, addresses and
// certificates, the HEAD time-out, stalls, resumes past 2 GiB, and files
// that cannot be written (a full disk, an immutable file, a path replaced).
// No Qt: the sanitizer builds run these too.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "downloads/HttpTransfers.h"
#include "standin/fixture.h"
#include "standin/http.h"
#include "testsupport/descriptors.h"
#include "testsupport/fifo.h"
#include "testsupport/mounts.h"
#include "testsupport/wait.h"

using namespace desk;
using kelmora::standin::HttpRequest;
using kelmora::standin::HttpResponse;

namespace {

// A mount namespace of the process's own for the small disks of the
// full-disk rows (root only): taken before any thread starts.
const bool kOwnMounts = testsupport::UsePrivateMounts().own;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

long long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// The ETag of data.bin where a test names one of its own.
const std::string kDataTag = "\"data-1\"";

// The headers given (name, value, ...) added to an answer.
using Headers = std::initializer_list<std::string>;
HttpResponse withHeaders(HttpResponse rsp, Headers headers) {
  for (auto h = headers.begin(); h != headers.end(); h += 2) {
    auto* header = rsp.add_headers();
    header->set_name(*h);
    header->set_value(*(h + 1));
  }
  return rsp;
}

// A 206 naming the range ("bytes first-last/total"), with or without a
// Content-Length, of the edition of data.bin that kDataTag names.
HttpResponse partialAnswer(const std::string& range, const std::string& body,
                           bool withLength = true) {
  HttpResponse rsp =
      withHeaders(standin::HttpAnswer(206, body), {"Content-Range", range, "ETag", kDataTag});
  rsp.set_no_length(!withLength);
  return rsp;
}

// An answer to a HEAD request that names a length of its own (the body,
// never sent to a HEAD, sets it).
HttpResponse headNaming(size_t length) {
  return standin::HttpAnswer(200, std::string(length, 'h'));
}

// An answer to a HEAD request naming a length and the validators given.
HttpResponse headNaming(size_t length, Headers validators) {
  return withHeaders(headNaming(length), validators);
}

// An answer to a HEAD request that names no length.
HttpResponse headWithoutLength(Headers validators) {
  HttpResponse rsp = headNaming(0, validators);
  rsp.set_no_length(true);
  return rsp;
}

// A 200 of an edition's bytes, naming the validators given.
HttpResponse whole200(const std::string& edition, Headers validators = {}) {
  return withHeaders(standin::HttpAnswer(200, edition), validators);
}

// A 206 of an edition's bytes first to last, naming them ("bytes
// first-last/total") and the validators given.
HttpResponse range206(const std::string& edition, size_t first, size_t last,
                      const std::string& total, Headers validators = {}) {
  HttpResponse rsp = withHeaders(standin::HttpAnswer(206, edition.substr(first, last - first + 1)),
                                 {"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                       std::to_string(last) + "/" + total});
  return withHeaders(rsp, validators);
}

// Long past any wait of a test: a run that waited for a body that begins
// this late fails at the wait's bound.
constexpr int kUnreadBodyMs = 10 * 60 * 1000;

// An answer whose body begins only long after its header: one that the
// engine judges by its header alone, and never reads.
HttpResponse unread(HttpResponse rsp) {
  rsp.set_body_after_ms(kUnreadBodyMs);
  return rsp;
}

// A 416 naming each Content-Range given and the validators given, with an
// error page of 3000 bytes that is never read.
HttpResponse unsatisfied416(std::initializer_list<std::string> ranges, Headers validators = {}) {
  HttpResponse rsp = standin::HttpAnswer(416, std::string(3000, 'e'));
  for (const std::string& range : ranges) rsp = withHeaders(rsp, {"Content-Range", range});
  return unread(withHeaders(rsp, validators));
}

HttpResponse cutAt(HttpResponse rsp, long long bytes) {
  rsp.set_cut_after(bytes);
  return rsp;
}

HttpResponse chunkedBody(HttpResponse rsp) {
  rsp.set_chunked(true);
  return rsp;
}

HttpResponse resetAfterBody(HttpResponse rsp) {
  rsp.set_reset_after_body(true);
  return rsp;
}

// The answer's connection closes inside its header, before the header's
// end.
HttpResponse closedInHeader(HttpResponse rsp) {
  rsp.set_close_in_header(true);
  return rsp;
}

// The answer's body goes silent after `bytes` of it, its connection open.
HttpResponse silentAfter(HttpResponse rsp, long long bytes) {
  rsp.set_stall_after(bytes);
  return rsp;
}

// The stall time-out of the engines of the rows and tests that stall on
// purpose (a body that goes silent, a connection that does not open): a
// stalled run ends at it, and the stand-in's bytes, which come at once or
// at a steady pace, never leave a gap that long.
constexpr long kTestStallMs = 2000;
// The stall time-out of the engine of rows whose answers are judged by their
// header alone (their bodies begin only long after it): a run that waited
// for such a body ends at it instead of the test's event wait, and a
// judgement at the header comes long before it, also on a loaded machine.
constexpr long kJudgedAtTheHeaderMs = 5000;

// Sets or clears a flag of the file at path: FS_IMMUTABLE_FL (chattr +i: no
// open for writing) or FS_APPEND_FL (chattr +a: appends only, no
// truncation); "" when done, else why not.
std::string setFileFlag(const std::string& path, int flag, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  std::string why;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    why = std::string("the file system keeps no file flags: ") + std::strerror(errno);
  } else {
    flags = on ? flags | flag : flags & ~flag;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
      why = std::string("chattr: ") + std::strerror(errno);
  }
  ::close(fd);
  return why;
}

// Removes what an earlier run of a test left at path: a file, with flags or
// without, or an empty folder.
void clearPath(const std::string& path) {
  setFileFlag(path, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
  if (::rmdir(path.c_str()) != 0) ::unlink(path.c_str());
}

// size bytes of a random file made from seed: one edition of a server's
// file.
std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A file of the stand-in with the headers given (name, value, ...), such as
// validators of its own.
HttpResponse fileWith(const std::string& file, Headers headers) {
  return withHeaders(standin::HttpFile(file), headers);
}

HttpResponse ignoringIfRange(HttpResponse rsp) {
  rsp.set_ignore_if_range(true);
  return rsp;
}

HttpResponse withoutLength(HttpResponse rsp) {
  rsp.set_no_length(true);
  return rsp;
}

// Records every progress report and every end of a run (worker thread).
class RecordingSink : public TransferSink {
 public:
  struct Report {
    double total, now, offset;
  };
  void progress(double total, double now, double offset) override {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back({total, now, offset});
  }
  void ended(const TransferEnd& end) override {
    std::lock_guard<std::mutex> lock(mu_);
    ends_.push_back(end);
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_.size();
  }
  std::vector<TransferEnd> ends() {
    std::lock_guard<std::mutex> lock(mu_);
    return ends_;
  }

 private:
  std::mutex mu_;
  std::vector<Report> reports_;
  std::vector<TransferEnd> ends_;
};

// Records the engine's log lines (worker thread).
class LogLines {
 public:
  HttpTransfers::LogFunction function() {
    return [this](const std::string&, const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(lines_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::vector<std::string> linesOf(const std::string& line) {
  return line.empty() ? std::vector<std::string>() : std::vector<std::string>{line};
}

// The log line of a resumed run that the whole file answered.
const std::string kStartedOverOnAWholeFile =
    "the whole file came for a resumed run: the download starts over";
// The log line of a resumed run whose 206 was of another edition than the
// bytes held, or named none of theirs.
const std::string kStartedOverOnAnotherEdition =
    "the file changed on the server since its bytes held came: the download starts over";

// The log line of a resumed run whose answer did not show the bytes held's
// edition, though they named a validator.
const std::string kStartedOverUnshown =
    "the answer did not show the edition of the bytes held: the download starts over";
// The log line of a resumed run whose answer named two values of one header.
const std::string kStartedOverOnTwoValues =
    "the answer named two values of one header: the download starts over";
// The log line of a resumed run whose 416 did not show the file whole.
const std::string kStartedOverOn416 =
    "the server could not serve the rest and did not show the file whole: the download starts "
    "over";
// The log line of a resumed run whose 206 was of another range than the
// rest of the file.
const std::string kStartedOverOnAnotherRange =
    "the server sent another range than the rest of the file: the download starts over";
// The log line of a 416 that showed the file whole.
std::string wholeLine(size_t bytes) {
  return "the file is whole: the server named its " + std::to_string(bytes) + " bytes";
}
// The log line of a run that received nothing for the stall time-out.
std::string stalledLine(long ms) {
  return "no byte came for " + std::to_string(ms) +
         " ms: the run stops, and the bytes held stay for a resume";
}
// The log line of a run that went on past a range's end as often as it may.
std::string goOnBoundLine() {
  return "the run went on " + std::to_string(HttpTransfers::kMaxGoOnsPerRun) +
         " times past a range's end: it stops, and a resume continues it";
}
// The log lines of a file that could not be written, or opened.
const std::string kDiskFull =
    std::string("the file could not be written: ") + std::strerror(ENOSPC);
std::string cannotOpenLine(int error) {
  return std::string("the file cannot be opened for writing: ") + std::strerror(error);
}
// The log line of a resume whose path no longer names the paused file.
const std::string kPathReplaced =
    "the path no longer names the file of the download: the run fails, and the next start takes "
    "what the path holds";

// The value of a request's header, empty when it has none.
std::string headerOf(const HttpRequest& request, const std::string& name) {
  for (const auto& header : request.headers()) {
    if (header.name() == name) return header.value();
  }
  return std::string();
}

// The log line of a HEAD request and an answer that named other lengths.
std::string lengthsLine(size_t head, size_t answer) {
  return "HEAD named " + std::to_string(head) + " bytes, the answer " + std::to_string(answer) +
         " bytes";
}

class HttpTransfersTest : public standin::StandinFixture {
 protected:
  static constexpr size_t kFileSize = 3 * 1024 * 1024 + 123;

  std::vector<std::string> Services() const override { return {"http"}; }
  std::vector<std::string> Arguments() const override { return {"--set", "http.root=" + root()}; }

  static std::string root() { return work() + "/root"; }
  static std::string work() {
    static const std::string dir = [] {
      char buf[4096];
      return std::string(::getcwd(buf, sizeof(buf)));
    }();
    return dir;
  }

  static void SetUpTestSuite() {
    ::mkdir(root().c_str(), 0755);
    std::mt19937 random(7);
    std::string bytes(kFileSize, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    writeFile(root() + "/data.bin", bytes);
  }

  void SetUp() override {
    StandinFixture::SetUp();
    ports_ = standin::AskHttpPorts(standin().address());
    ASSERT_GT(ports_.port, 0);
    served_ = readFile(root() + "/data.bin");
  }

  std::string url(const std::string& path, bool tls = false) const {
    return (tls ? "https://127.0.0.1:" + std::to_string(ports_.tls_port)
                : "http://127.0.0.1:" + std::to_string(ports_.port)) +
           path;
  }
  std::string target(const std::string& name) const { return work() + "/" + name; }

  // A case of a table starts afresh: no rules of an earlier case, no calls
  // recorded, no log lines.
  void startCase(LogLines* log) {
    standin().control().Clear();
    standin().control().Calls(standin::kHttpRequest, /*clear=*/true);
    log->take();
  }

  std::vector<HttpRequest> requests() {
    return standin().control().Requests(standin::kHttpRequest);
  }
  std::vector<HttpRequest> gets() {
    std::vector<HttpRequest> out;
    for (auto& r : requests()) {
      if (r.method() == "GET") out.push_back(r);
    }
    return out;
  }

  // What a row may do to the download's file between its runs: before the
  // resume named (from 1), after the run before it failed or was paused.
  struct Between {
    std::string path;
    int resume;
    testsupport::SmallDisk* disk;  // the row's small disk, or null
  };

  // A download against answers scripted in turn: the HEAD request's, and
  // each GET's (any GET past them gets a 503). The download starts, and its
  // start is pressed again after each failed end (or after the first run's
  // pause), resumes times. Then its last end, the file byte for byte, the
  // Range of every GET made and the log are as the row gives them; where the
  // download ended well, no report after the last start named a total other
  // than what the file was left holding, nor more bytes than it.
  struct ScriptedRow {
    const char* name;
    std::vector<HttpResponse> gets;
    std::vector<std::string> ranges;  // of every GET made, "" for none
    int curlCode;                     // of the last end: 0 ended well
    std::string saved;
    std::vector<std::string> lines;
    int resumes = 1;
    HttpResponse head = headNaming(kEditionSize, {"ETag", kEditionTag});
    // Done before each resume; a text other than "" skips the row with it.
    std::function<std::string(const Between&)> before = nullptr;
    // The first run is paused once its reports name this many bytes of the
    // file (-1: never); its first resume follows the pause.
    long long pauseAt = -1;
    // The file on a small disk of this many bytes (0: in the work folder).
    size_t disk = 0;
    // The If-Range of every GET made, where the row names them.
    std::vector<std::string> ifRanges = {};
  };
  static constexpr size_t kEditionSize = 200000;
  static inline const std::string kEditionTag = "\"ed-a\"";

  // A row whose body goes silent (and is not paused there) stalls on
  // purpose; one whose answers include a body that begins only long after
  // its header is judged at the header.
  static bool stalls(const ScriptedRow& row) {
    for (const HttpResponse& answer : row.gets) {
      if (answer.stall_after() >= 0 && row.pauseAt < 0) return true;
    }
    return false;
  }
  static bool judgedAtTheHeader(const ScriptedRow& row) {
    for (const HttpResponse& answer : row.gets) {
      if (answer.body_after_ms() > 0) return true;
    }
    return false;
  }

  // Each row on the engine whose stall time-out it needs: the short one of
  // stalls, the bound of a judgement at the header, or the engine's own.
  void runScripted(const std::vector<ScriptedRow>& rows) {
    std::list<RecordingSink> sinks;  // outlive the transfers, whose worker calls them
    LogLines log;
    HttpTransfers transfers(/*ownThread=*/true, log.function());
    HttpTransfers stalling(/*ownThread=*/true, log.function(), kTestStallMs);
    HttpTransfers judging(/*ownThread=*/true, log.function(), kJudgedAtTheHeaderMs);
    for (const ScriptedRow& row : rows) {
      SCOPED_TRACE(row.name);
      HttpTransfers& engine = stalls(row) ? stalling : judgedAtTheHeader(row) ? judging : transfers;
      runScriptedRow(row, engine, log, sinks.emplace_back());
    }
  }

  static void skipRow(const char* name, const std::string& why) {
    std::printf("[  SKIPPED ] row \"%s\": %s\n", name, why.c_str());
  }

  // One row; a failed assertion ends the row, not the table.
  void runScriptedRow(const ScriptedRow& row, HttpTransfers& transfers, LogLines& log,
                      RecordingSink& sink) {
    startCase(&log);
    standin().control().Respond(standin::kHttpRequest, row.head, {{"method", "HEAD"}});
    for (const HttpResponse& answer : row.gets) {
      standin().control().Respond(standin::kHttpRequest, answer, {{"method", "GET"}},
                                  /*times=*/1);
    }
    standin().control().Respond(standin::kHttpRequest, standin::HttpAnswer(503, "no answer left"),
                                {{"method", "GET"}});
    std::string folder = work();
    std::unique_ptr<testsupport::SmallDisk> disk;
    if (row.disk > 0) {
      folder = work() + "/small-disk";
      ::mkdir(folder.c_str(), 0755);
      disk.reset(new testsupport::SmallDisk(folder, row.disk));
      if (!disk->ok()) return skipRow(row.name, disk->why());
    }
    const std::string path = folder + "/scripted-" + row.name;
    clearPath(path);
    HeadResult head;
    Transfer* transfer =
        transfers.start(transfers.prepare(url("/scripted.bin"), path, &head), &sink);
    ASSERT_TRUE(transfer) << head.error;
    // A row that ends early leaves nothing running for the next, and no
    // file behind that cannot be removed.
    struct CancelAtEnd {
      HttpTransfers& transfers;
      Transfer* transfer;
      std::string path;
      ~CancelAtEnd() {
        transfers.cancel(transfer);
        setFileFlag(path, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
      }
    } cancelAtEnd{transfers, transfer, path};
    if (row.pauseAt >= 0) {
      ASSERT_TRUE(testsupport::WaitFor([&] {
        const auto reports = sink.reports();
        return !reports.empty() && reports.back().offset + reports.back().now >= row.pauseAt;
      })) << "the first run did not reach its pause";
      transfers.pause(transfer);
      ASSERT_TRUE(testsupport::WaitFor([&] { return transfers.pendingCommand(transfer) == 0; }));
      ASSERT_TRUE(sink.ends().empty()) << "the first run ended before its pause";
    } else {
      ASSERT_TRUE(testsupport::WaitFor([&] { return sink.ends().size() == 1; }))
          << "run 0 did not end";
    }
    size_t reportsBefore = 0;
    for (int resume = 1; resume <= row.resumes; ++resume) {
      if (!sink.ends().empty()) {
        ASSERT_FALSE(sink.ends().back().ok) << "run " << resume - 1 << " ended well";
      }
      if (row.before) {
        const std::string why = row.before(Between{path, resume, disk.get()});
        if (!why.empty()) return skipRow(row.name, why);
      }
      const size_t endsBefore = sink.ends().size();
      reportsBefore = sink.count();
      transfers.resume(transfer);
      ASSERT_TRUE(testsupport::WaitFor([&] { return sink.ends().size() == endsBefore + 1; }))
          << "run " << resume << " did not end";
    }
    const TransferEnd end = sink.ends().back();
    EXPECT_EQ(end.ok, row.curlCode == 0);
    EXPECT_EQ(end.curlCode, row.curlCode);
    EXPECT_EQ(end.fileBytes, static_cast<double>(row.saved.size()));
    const std::string saved = readFile(path);
    EXPECT_EQ(saved.size(), row.saved.size());
    EXPECT_TRUE(saved == row.saved) << "the file holds other bytes";
    std::vector<std::string> ranges, ifRanges;
    for (const HttpRequest& request : gets()) {
      ranges.push_back(request.range());
      ifRanges.push_back(headerOf(request, "If-Range"));
    }
    EXPECT_EQ(ranges, row.ranges);
    if (!row.ifRanges.empty()) {
      EXPECT_EQ(ifRanges, row.ifRanges);
    }
    EXPECT_EQ(log.take(), row.lines);
    if (!end.ok) return;
    const auto reports = sink.reports();
    const double size = static_cast<double>(row.saved.size());
    for (size_t i = reportsBefore; i < reports.size(); ++i) {
      const RecordingSink::Report& r = reports[i];
      if (r.total == 0 && r.now == 0) continue;  // before an answer
      if ((r.total != 0 && r.offset + r.total != size) || r.offset + r.now > size) {
        ADD_FAILURE() << "a report of " << r.now << " of " << r.total << " bytes from " << r.offset;
        break;
      }
    }
  }

  // A body of data.bin that takes about ms to arrive.
  HttpResponse slowFile(int bytesPerSecond) {
    HttpResponse rsp = standin::HttpFile("/data.bin");
    rsp.set_bytes_per_second(bytesPerSecond);
    return rsp;
  }

  // The transfer has ended well: its last report names as many bytes as it
  // expected, and its end came.
  static bool ended(RecordingSink& sink) {
    auto reports = sink.reports();
    auto ends = sink.ends();
    return !reports.empty() && reports.back().total > 0 &&
           reports.back().now == reports.back().total && !ends.empty() && ends.back().ok;
  }

  standin::HttpPorts ports_;
  std::string served_;
};

// The first run of a download: only a success answer is saved, and it ends
// well only with the file at its length: the one its 200 names, else the
// HEAD request's; with no length named at all, a body that ends cleanly is
// the file. A HEAD request that names another length than the answer (0,
// shorter, longer) does not keep the whole body from completing: a 200 that
// names its length, a chunked one, and one without a length that runs past
// the HEAD's length are whole at their end, and the log names both lengths.
// A body without a length that ends short of the HEAD's length, and a
// chunked one cut before its last chunk, are cut short (kept for a resume);
// a 206 to a request that asked for no range fails with nothing saved.
TEST_F(HttpTransfersTest, OnlyASuccessAnswerIsSavedAndAnyOtherFailsWithNothingSaved) {
  HttpResponse withoutLength = standin::HttpFile("/data.bin");
  withoutLength.set_no_length(true);
  HttpResponse closedEarly = withoutLength;
  closedEarly.set_cut_after(400);
  HttpResponse pastTheLength = standin::HttpAnswer(200, served_ + std::string(1000, 'x'));
  pastTheLength.set_no_length(true);
  const HttpResponse shorterLength = standin::HttpAnswer(200, served_.substr(0, 400));
  const HttpResponse empty = standin::HttpAnswer(200, "");
  HttpResponse chunked = standin::HttpFile("/data.bin");
  chunked.set_chunked(true);
  HttpResponse chunkedCut = chunked;
  chunkedCut.set_cut_after(400);
  const HttpResponse headOfNothing = headNaming(0);
  const HttpResponse headOf300000 = headNaming(300000);
  const HttpResponse headShorter = headNaming(1000);
  const HttpResponse headLonger = headNaming(kFileSize + 1000);
  const size_t half = kFileSize / 2;
  const HttpResponse secondHalf =
      partialAnswer("bytes " + std::to_string(half) + "-" + std::to_string(kFileSize - 1) + "/" +
                        std::to_string(kFileSize),
                    served_.substr(half));
  const HttpResponse redirect = standin::HttpAnswer(302, "moved to the mirror", url("/data.bin"));
  const HttpResponse missing = standin::HttpAnswer(404, "<html>no such file</html>");
  const int refused = 22, cutShort = 18;  // CURLE_HTTP_RETURNED_ERROR, CURLE_PARTIAL_FILE
  const double fileSize = static_cast<double>(kFileSize);
  struct Case {
    const char* name;
    const HttpResponse* rule;  // null: the file as the stand-in serves it
    bool onlyTheGet;           // the rule answers the GET; the HEAD names the file's length
    double headSize;           // the length of an answer that is no success is not the file's
    std::string saved;
    long status;
    int curlCode;
    const HttpResponse* head = nullptr;  // answers the HEAD request
    std::string logged = "";             // the one line the log gets, if any
  } cases[] = {
      {"with length", nullptr, false, fileSize, served_, 200, 0},
      {"without length", &withoutLength, false, -1, served_, 200, 0},
      {"without length, of the HEAD's length", &withoutLength, true, fileSize, served_, 200, 0},
      {"without length, closed before the HEAD's length", &closedEarly, true, fileSize,
       served_.substr(0, 400), 200, cutShort},
      {"without length, running past the HEAD's length", &pastTheLength, true, fileSize,
       served_ + std::string(1000, 'x'), 200, 0, nullptr, lengthsLine(kFileSize, kFileSize + 1000)},
      {"without length, the HEAD having named 0", &withoutLength, true, 0, served_, 200, 0,
       &headOfNothing, lengthsLine(0, kFileSize)},
      {"naming a length short of the HEAD's", &shorterLength, true, fileSize,
       served_.substr(0, 400), 200, 0, nullptr, lengthsLine(kFileSize, 400)},
      {"naming 0, the HEAD having named 300000", &empty, true, 300000, "", 200, 0, &headOf300000,
       lengthsLine(300000, 0)},
      {"HEAD naming 0", nullptr, false, 0, served_, 200, 0, &headOfNothing,
       lengthsLine(0, kFileSize)},
      {"HEAD naming a shorter length", nullptr, false, 1000, served_, 200, 0, &headShorter,
       lengthsLine(1000, kFileSize)},
      {"HEAD naming a longer length", nullptr, false, fileSize + 1000, served_, 200, 0, &headLonger,
       lengthsLine(kFileSize + 1000, kFileSize)},
      {"chunked", &chunked, false, -1, served_, 200, 0},
      {"chunked, the HEAD having named 0", &chunked, true, 0, served_, 200, 0, &headOfNothing,
       lengthsLine(0, kFileSize)},
      {"chunked, short of the HEAD's length", &chunked, true, fileSize + 1000, served_, 200, 0,
       &headLonger, lengthsLine(kFileSize + 1000, kFileSize)},
      {"chunked, cut before its last chunk", &chunkedCut, true, fileSize, served_.substr(0, 400),
       200, cutShort},
      {"206 to a request without a range", &secondHalf, true, fileSize, "", 206, refused},
      // The redirect's target is never asked for.
      {"redirect", &redirect, false, -1, "", 302, refused},
      {"error page", &missing, false, -1, "", 404, refused},
  };
  std::list<RecordingSink> sinks;  // outlive the transfers, whose worker calls them
  LogLines log;
  HttpTransfers transfers(/*ownThread=*/true, log.function());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startCase(&log);
    const bool own = c.rule && !c.onlyTheGet;  // the rule answers both at an address of its own
    if (own) standin().control().Respond(standin::kHttpRequest, *c.rule, {{"path", "/file"}});
    if (c.onlyTheGet) {
      standin().control().Respond(standin::kHttpRequest, *c.rule, {{"method", "GET"}});
    }
    if (c.head) standin().control().Respond(standin::kHttpRequest, *c.head, {{"method", "HEAD"}});
    RecordingSink& sink = sinks.emplace_back();
    HeadResult head;
    const std::string path = target(std::string("saved-") + c.name);
    PreparedTransfer prepared = transfers.prepare(url(own ? "/file" : "/data.bin"), path, &head);
    ASSERT_TRUE(prepared) << head.error;
    EXPECT_EQ(head.size, c.headSize);
    EXPECT_EQ(head.status, c.onlyTheGet || c.head ? 200 : c.status);
    transfers.start(std::move(prepared), &sink);
    ASSERT_TRUE(testsupport::WaitFor([&] { return !sink.ends().empty(); }));
    const TransferEnd end = sink.ends().back();
    EXPECT_EQ(end.ok, c.curlCode == 0);
    EXPECT_EQ(end.curlCode, c.curlCode);
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.fileBytes, static_cast<double>(c.saved.size()));
    const std::string saved = readFile(path);
    EXPECT_EQ(saved.size(), c.saved.size());
    EXPECT_TRUE(saved == c.saved) << "the file holds other bytes";
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(requests().front().method(), "HEAD");
    EXPECT_EQ(log.take(), linesOf(c.logged));
    for (const auto& report : sink.reports()) {
      // Without a length libcurl names no total: the share done stays
      // unknown; the length of an error page is never reported.
      if (c.headSize < 0) {
        EXPECT_EQ(report.total, 0);
      }
      EXPECT_EQ(report.offset, 0);
    }
  }
}

// A transfer whose first body breaks off after 1000 bytes is resumed with a
// Range request for the rest: only a 206 that names the range from the bytes
// held, of the file's length, with a body of just that range, continues the
// file. A 200 is the whole file (of another edition, or from a server that
// ignores ranges): the held bytes go and it is taken as a first run, also
// when its length equals the bytes held (which libcurl alone would take as
// "already downloaded"). An error page, and a 206 whose body runs past its
// range, fail, and the file keeps what it held; a 206 of another range, of
// none, past the file's length or with another length than its range starts
// the download over at once (a request for the whole file settles it); a
// 206 that ends before the file does fails as a cut body does, keeping what
// came. A 206's total, and an unknown total
// ("*"), are judged against the length the first answer named, also where
// the HEAD request named another. Every answer here is of one edition: the
// first names an ETag, and every 206 the same one. A 416 ends the download
// well where it names the bytes held as the file's whole length and their
// ETag; any other 416 starts the download over at once.
TEST_F(HttpTransfersTest, AResumeTakesAPartialAnswerOrTheWholeFileAndOtherwiseKeepsTheFile) {
  HttpResponse cut = fileWith("/data.bin", {"ETag", kDataTag});
  cut.set_cut_after(1000);
  const HttpResponse restOfTheFile = fileWith("/data.bin", {"ETag", kDataTag});
  const HttpResponse fileOfTheHeldLength = standin::HttpAnswer(200, served_.substr(0, 1000));
  HttpResponse rangeIgnored = standin::HttpFile("/data.bin");
  rangeIgnored.set_ignore_range(true);
  const HttpResponse serverError =
      standin::HttpAnswer(500, "<html>" + std::string(3000, 'e') + "</html>");
  const std::string size = std::to_string(kFileSize);
  const std::string last = std::to_string(kFileSize - 1);
  const std::string extra(1000, 'x');
  const HttpResponse noRange = partialAnswer("bytes */" + size, served_);
  const HttpResponse firstBytesAgain =
      partialAnswer("bytes 0-999/" + size, served_.substr(0, 1000));
  const HttpResponse pastItsRange =
      partialAnswer("bytes 1000-" + last + "/" + size, served_.substr(1000) + extra);
  const HttpResponse pastItsRangeWithoutLength =
      partialAnswer("bytes 1000-" + last + "/" + size, served_.substr(1000) + extra, false);
  const HttpResponse ofAnotherLength = partialAnswer(
      "bytes 1000-" + size + "/" + std::to_string(kFileSize + 1), served_.substr(1000) + "x");
  const HttpResponse endsBeforeItsRange =
      partialAnswer("bytes 1000-" + last + "/" + size, served_.substr(1000, 500), false);
  const HttpResponse rangeEndsBeforeTheFile =
      partialAnswer("bytes 1000-1999/" + size, served_.substr(1000, 1000));
  const HttpResponse restOfUnknownTotal =
      partialAnswer("bytes 1000-" + last + "/*", served_.substr(1000));
  const HttpResponse shortOfUnknownTotal =
      partialAnswer("bytes 1000-1999/*", served_.substr(1000, 1000));
  const HttpResponse pastTheFileOfUnknownTotal = partialAnswer(
      "bytes 1000-" + std::to_string(kFileSize + 999) + "/*", served_.substr(1000) + extra);
  // A 416 naming the file's length, and the ETag given.
  auto unsatisfiable = [](const std::string& total, const std::string& etag = "") {
    const HttpResponse rsp =
        withHeaders(standin::HttpAnswer(416, ""), {"Content-Range", "bytes */" + total});
    return etag.empty() ? rsp : withHeaders(rsp, {"ETag", etag});
  };
  const HttpResponse wholeAtTheBytesHeld = unsatisfiable("1000");
  const HttpResponse wholeAtTheBytesHeldOfTheSameEdition = unsatisfiable("1000", kDataTag);
  const HttpResponse wholeAtTheBytesHeldOfAnotherEdition = unsatisfiable("1000", "\"another\"");
  const HttpResponse unsatisfiableOfTheFile = unsatisfiable(size);
  const HttpResponse headOfNothing = headNaming(0);
  const HttpResponse headShorter = headNaming(500);
  const HttpResponse headLonger = headNaming(kFileSize + 1000);
  const int refused = 22, cutShort = 18;  // CURLE_HTTP_RETURNED_ERROR, CURLE_PARTIAL_FILE
  struct Case {
    const char* name;
    const HttpResponse* resumedAnswer;  // null: the rest of the file (206, restOfTheFile)
    int curlCode;
    long status;
    std::string saved;
    double reportedTotal;                // the only total other than 0 that a report may name
    const HttpResponse* head = nullptr;  // answers the HEAD request; null: the first answer's
    std::string startedOver = "";        // the log line of a start over: the held bytes went
    bool firstWithoutLength = false;     // the first answer named no length (the HEAD's stands)
  } cases[] = {
      {"partial answer", nullptr, 0, 206, served_, static_cast<double>(kFileSize - 1000)},
      {"partial answer, the HEAD having named 0", nullptr, 0, 206, served_,
       static_cast<double>(kFileSize - 1000), &headOfNothing},
      {"partial answer, the HEAD having named a longer length", nullptr, 0, 206, served_,
       static_cast<double>(kFileSize - 1000), &headLonger},
      {"206 of the rest, total unknown, the HEAD having named a shorter length",
       &restOfUnknownTotal, 0, 206, served_, static_cast<double>(kFileSize - 1000), &headShorter},
      {"200 of a whole file of the held length", &fileOfTheHeldLength, 0, 200,
       served_.substr(0, 1000), 1000, nullptr, kStartedOverOnAWholeFile},
      {"200 of the whole file, from a server that ignores ranges", &rangeIgnored, 0, 200, served_,
       static_cast<double>(kFileSize), nullptr, kStartedOverOnAWholeFile},
      {"error page", &serverError, refused, 500, served_.substr(0, 1000), 0},
      {"206 that names no range", &noRange, 0, 200, served_, static_cast<double>(kFileSize),
       nullptr, kStartedOverOnAnotherRange},
      {"206 of the first bytes again", &firstBytesAgain, 0, 200, served_,
       static_cast<double>(kFileSize), nullptr, kStartedOverOnAnotherRange},
      {"206 longer than its range", &pastItsRange, 0, 200, served_, static_cast<double>(kFileSize),
       nullptr, kStartedOverOnAnotherRange},
      {"206 running past its range without a length", &pastItsRangeWithoutLength, refused, 206,
       served_.substr(0, 1000), 0},
      {"206 running past its range, the first answer having named no length",
       &pastItsRangeWithoutLength, refused, 206, served_.substr(0, 1000), 0, nullptr, "", true},
      {"206 of another length", &ofAnotherLength, 0, 200, served_, static_cast<double>(kFileSize),
       nullptr, kStartedOverOnAnotherRange},
      {"206 ending before its range", &endsBeforeItsRange, cutShort, 206, served_.substr(0, 1500),
       0},
      {"206 whose range ends before the file", &rangeEndsBeforeTheFile, cutShort, 206,
       served_.substr(0, 2000), 1000},
      {"206 of the rest, total unknown", &restOfUnknownTotal, 0, 206, served_,
       static_cast<double>(kFileSize - 1000)},
      {"206 ending before the file, total unknown", &shortOfUnknownTotal, cutShort, 206,
       served_.substr(0, 2000), 1000},
      {"206 running past the file, total unknown", &pastTheFileOfUnknownTotal, 0, 200, served_,
       static_cast<double>(kFileSize), nullptr, kStartedOverOnAnotherRange},
      // A 416 ends the download well only where it names the bytes held as
      // the file's length, and their ETag, and no other length than the
      // first answer named (here the first answer names none, and the HEAD
      // request's length, which it does not reach, was wrong). Any other 416
      // starts the download over at once: the whole file comes.
      {"416 naming the bytes held, without their ETag", &wholeAtTheBytesHeld, 0, 200, served_,
       static_cast<double>(kFileSize), nullptr, kStartedOverUnshown, true},
      {"416 naming the bytes held, of the same edition", &wholeAtTheBytesHeldOfTheSameEdition, 0,
       416, served_.substr(0, 1000), 0, nullptr, "", true},
      {"416 naming the bytes held, of another edition", &wholeAtTheBytesHeldOfAnotherEdition, 0,
       200, served_, static_cast<double>(kFileSize), nullptr, kStartedOverOnAnotherEdition, true},
      {"416 naming the bytes held, without their ETag, the first answer having named the longer "
       "file",
       &wholeAtTheBytesHeld, 0, 200, served_, static_cast<double>(kFileSize), nullptr,
       kStartedOverUnshown},
      {"416 naming the bytes held, of the same edition, the first answer having named the longer "
       "file",
       &wholeAtTheBytesHeldOfTheSameEdition, 0, 200, served_, static_cast<double>(kFileSize),
       nullptr, kStartedOverOn416},
      {"416 naming another length", &unsatisfiableOfTheFile, 0, 200, served_,
       static_cast<double>(kFileSize), nullptr, kStartedOverUnshown},
  };
  // The HEAD request names the first answer's edition, where a case gives
  // none of its own.
  const HttpResponse headOfTheFirstAnswer = fileWith("/data.bin", {"ETag", kDataTag});
  std::list<RecordingSink> sinks;  // outlive the transfers, whose worker calls them
  LogLines log;
  HttpTransfers transfers(/*ownThread=*/true, log.function());
  // One case; a failed assertion ends the case, not the table.
  auto runCase = [&](const Case& c) {
    startCase(&log);
    HttpResponse first = cut;
    first.set_no_length(c.firstWithoutLength);
    standin().control().Respond(standin::kHttpRequest, first, {{"method", "GET"}}, /*times=*/1);
    standin().control().Respond(standin::kHttpRequest, c.head ? *c.head : headOfTheFirstAnswer,
                                {{"method", "HEAD"}});
    standin().control().Respond(standin::kHttpRequest,
                                c.resumedAnswer ? *c.resumedAnswer : restOfTheFile,
                                {{"range", "bytes=1000-"}});
    RecordingSink& sink = sinks.emplace_back();
    HeadResult head;
    const std::string path = target(std::string("resumed-") + c.name);
    Transfer* transfer = transfers.start(transfers.prepare(url("/data.bin"), path, &head), &sink);
    ASSERT_TRUE(transfer) << head.error;
    ASSERT_TRUE(testsupport::WaitFor([&] { return sink.ends().size() == 1; }));
    EXPECT_FALSE(sink.ends()[0].ok) << "a body cut short fails";
    EXPECT_EQ(sink.ends()[0].fileBytes, 1000);
    const size_t reportsBefore = sink.count();

    transfers.resume(transfer);
    ASSERT_TRUE(testsupport::WaitFor([&] { return sink.ends().size() == 2; }));
    const TransferEnd end = sink.ends()[1];
    EXPECT_EQ(end.ok, c.curlCode == 0);
    EXPECT_EQ(end.curlCode, c.curlCode);
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.fileBytes, static_cast<double>(c.saved.size()));
    const std::string saved = readFile(path);
    EXPECT_EQ(saved.size(), c.saved.size());
    EXPECT_TRUE(saved == c.saved) << "the file holds other bytes";
    // A start over on any answer but the whole file asks for it at once.
    const bool anotherRequest = !c.startedOver.empty() && c.startedOver != kStartedOverOnAWholeFile;
    auto got = gets();
    EXPECT_EQ(got.size(), anotherRequest ? 3u : 2u);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1].range(), "bytes=1000-");
    // The first answer named its ETag: the resumed run names it.
    EXPECT_EQ(headerOf(got[1], "If-Range"), kDataTag);
    if (anotherRequest && got.size() > 2) {
      EXPECT_EQ(got[2].range(), "");
    }
    const std::vector<std::string> lines = log.take();
    for (const std::string& line :
         {kStartedOverOnAWholeFile, kStartedOverOnAnotherEdition, kStartedOverUnshown,
          kStartedOverOn416, kStartedOverOnAnotherRange}) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), line == c.startedOver ? 1 : 0)
          << line;
    }
    // What the resumed run reports counts from the bytes held; a refused
    // answer's length is not reported at all. A run that started over counts
    // from 0 once the whole file's answer came.
    const auto reports = sink.reports();
    for (size_t i = reportsBefore; i < reports.size(); ++i) {
      const bool named = reports[i].total == 0 || reports[i].total == c.reportedTotal;
      const bool startedOver = !c.startedOver.empty();
      const bool counted = reports[i].offset == 1000 ? reports[i].total == 0 || !startedOver
                                                     : reports[i].offset == 0 && startedOver;
      if (!counted || !named) {
        ADD_FAILURE() << "a report of " << reports[i].now << " of " << reports[i].total
                      << " bytes from " << reports[i].offset;
        break;
      }
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runCase(c);
  }
}

// A file that changed on the server between two runs of its download: the
// first run's 200 is cut at 80 000 of its 200 000 bytes (the HEAD request
// named 200 000), then the server's file takes another edition, of the same
// length or of 150 000 bytes. The resumed run names the first answer's
// validator (If-Range: its strong ETag, else its Last-Modified): a server
// that honours it sends the whole new file, which replaces the held bytes; a
// 206 that names another ETag or Last-Modified than the held bytes', or none
// of them where they had one (none at all, or one with a control character),
// is not joined to them: the download starts over with a request for the
// whole file. Either way the download ends with exactly the server's new
// file, judged on its own (the HEAD request named its length of another
// edition: a body without a length is whole at its end, and the log names
// no lengths), and its progress counts from 0 again. A weak ETag held alone
// continues on a 206 whose tag has the same text. Only where the server
// names no validator does the change go unnoticed.
TEST_F(HttpTransfersTest, AResumeNeverJoinsTwoEditionsOfTheServersFile) {
  constexpr size_t kSize = 200000, kCut = 80000, kShorter = 150000;
  const std::string first = randomBytes(kSize, 1), second = randomBytes(kSize, 2);
  const std::string tag1 = "\"v1\"", tag2 = "\"v2\"";
  const std::string date1 = "Mon, 07 Dec 2026 10:00:00 GMT";
  const std::string date2 = "Mon, 14 Dec 2026 10:00:00 GMT";
  // The edition file with the validators given (name, value, ...).
  auto answer = [](std::initializer_list<std::string> validators) {
    return fileWith("/edition.bin", validators);
  };
  auto ignoringRange = [](HttpResponse rsp) {
    rsp.set_ignore_range(true);
    return rsp;
  };
  HttpResponse noValidators = answer({});
  noValidators.set_no_validators(true);
  const std::string wholeFileCame = kStartedOverOnAWholeFile;
  const std::string anotherEdition = kStartedOverOnAnotherEdition;
  const std::string unshown = kStartedOverUnshown;
  const std::string mixed = first.substr(0, kCut) + second.substr(kCut);
  const std::string shorter = second.substr(0, kShorter);
  struct Case {
    const char* name;
    HttpResponse before, after;  // the first GET's answer (cut), every later GET's
    bool changes;                // the second edition replaces the first between the runs
    std::string ifRange;         // what the resumed run names
    size_t gets;
    std::string saved;
    std::string logged;
    size_t changedSize = kSize;  // the length of the second edition
  } cases[] = {
      {"a new ETag, If-Range honoured", answer({"ETag", tag1}), answer({"ETag", tag2}), true, tag1,
       2, second, wholeFileCame},
      {"a new Last-Modified, If-Range honoured", answer({"Last-Modified", date1}),
       answer({"Last-Modified", date2}), true, date1, 2, second, wholeFileCame},
      {"a weak ETag: the Last-Modified is named",
       answer({"ETag", "W/" + tag1, "Last-Modified", date1}),
       answer({"ETag", "W/" + tag2, "Last-Modified", date2}), true, date1, 2, second,
       wholeFileCame},
      {"a new ETag on a 206, If-Range ignored", answer({"ETag", tag1}),
       ignoringIfRange(answer({"ETag", tag2})), true, tag1, 3, second, anotherEdition},
      {"a new Last-Modified on a 206, If-Range ignored", answer({"Last-Modified", date1}),
       ignoringIfRange(answer({"Last-Modified", date2})), true, date1, 3, second, anotherEdition},
      {"a weak ETag alone, another on the 206", answer({"ETag", "W/" + tag1}),
       answer({"ETag", "W/" + tag2}), true, "", 3, second, anotherEdition},
      {"the same edition", answer({"ETag", tag1}), answer({"ETag", tag1}), false, tag1, 2, first,
       ""},
      {"a server that ignores ranges", ignoringRange(answer({"ETag", tag1})),
       ignoringRange(answer({"ETag", tag1})), false, tag1, 2, first, wholeFileCame},
      {"no validator: the change goes unnoticed", noValidators, noValidators, true, "", 2, mixed,
       ""},
      {"no validator on a 206, If-Range ignored", answer({"ETag", tag1}),
       ignoringIfRange(noValidators), true, tag1, 3, second, unshown},
      {"a Last-Modified alone, no validator on a 206", answer({"Last-Modified", date1}),
       ignoringIfRange(noValidators), true, date1, 3, second, unshown},
      {"a control character in the 206's ETag", answer({"ETag", tag1}),
       ignoringIfRange(answer({"ETag", "\"v2\x01\""})), true, tag1, 3, second, unshown},
      {"a weak ETag on the 200, the same one strong on the 206", answer({"ETag", "W/" + tag1}),
       answer({"ETag", tag1}), false, "", 2, first, ""},
      {"a shorter edition without a length, If-Range honoured", answer({"ETag", tag1}),
       withoutLength(answer({"ETag", tag2})), true, tag1, 2, shorter, wholeFileCame, kShorter},
      {"a shorter edition without a length on a 206, If-Range ignored", answer({"ETag", tag1}),
       withoutLength(ignoringIfRange(answer({"ETag", tag2}))), true, tag1, 3, shorter,
       anotherEdition, kShorter},
      {"a shorter edition on a 206, If-Range ignored", answer({"ETag", tag1}),
       ignoringIfRange(answer({"ETag", tag2})), true, tag1, 3, shorter, anotherEdition, kShorter},
  };
  std::list<RecordingSink> sinks;  // outlive the transfers, whose worker calls them
  LogLines log;
  HttpTransfers transfers(/*ownThread=*/true, log.function());
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(root() + "/edition.bin", first);
    startCase(&log);
    c.before.set_cut_after(kCut);
    standin().control().Respond(standin::kHttpRequest, c.before, {{"method", "GET"}},
                                /*times=*/1);
    RecordingSink& sink = sinks.emplace_back();
    HeadResult head;
    const std::string path = target(std::string("edition-") + c.name);
    Transfer* transfer =
        transfers.start(transfers.prepare(url("/edition.bin"), path, &head), &sink);
    ASSERT_TRUE(transfer) << head.error;
    ASSERT_TRUE(testsupport::WaitFor([&] { return sink.ends().size() == 1; }));
    ASSERT_EQ(sink.ends()[0].fileBytes, kCut);

    if (c.changes) writeFile(root() + "/edition.bin", second.substr(0, c.changedSize));
    standin().control().Respond(standin::kHttpRequest, c.after, {{"method", "GET"}});
    transfers.resume(transfer);
    ASSERT_TRUE(testsupport::WaitFor([&] { return sink.ends().size() == 2; }));
    const TransferEnd end = sink.ends()[1];
    EXPECT_TRUE(end.ok) << end.curlCode;
    EXPECT_EQ(end.fileBytes, static_cast<double>(c.saved.size()));
    EXPECT_TRUE(readFile(path) == c.saved) << "the file holds other bytes";
    const auto got = gets();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.size(), c.gets);
    EXPECT_EQ(got[1].range(), "bytes=80000-");
    EXPECT_EQ(headerOf(got[1], "If-Range"), c.ifRange);
    if (got.size() == 3) {
      EXPECT_EQ(got[2].range(), "") << "the download starts over with the whole file";
      EXPECT_EQ(headerOf(got[2], "If-Range"), "");
    }
    EXPECT_EQ(log.take(), linesOf(c.logged));
    // The last report counts the whole file from 0 where the download
    // started over, else the rest past the bytes held; without a length
    // libcurl names no total.
    const RecordingSink::Report last = sink.reports().back();
    const double counted =
        c.logged.empty() ? static_cast<double>(kSize - kCut) : static_cast<double>(c.saved.size());
    EXPECT_EQ(last.offset, c.logged.empty() ? kCut : 0);
    EXPECT_EQ(last.total, c.after.no_length() ? 0 : counted);
    EXPECT_EQ(last.now, counted);
  }
}

// A run that got the whole file but was taken as cut: its body had no
// length and the HEAD request named a longer one, or the connection was
// reset after its last byte (curl 56). The resume asks for the bytes past
// the file's end with the held bytes' validator, and the server answers 416
// with the file's length ("bytes */200000"): the download ends well with
// the file as it is, and the log says so. A 416 that names another edition
// than the bytes held starts the download over: the whole file comes again.
TEST_F(HttpTransfersTest, AResumeOfAWholeFileEndsWellAtTheServers416) {
  constexpr size_t kSize = 200000;
  const std::string bytes = randomBytes(kSize, 3);
  writeFile(root() + "/whole.bin", bytes);
  const HttpResponse headLonger = headNaming(kSize + 50000);
  const HttpResponse noLength = withoutLength(standin::HttpFile("/whole.bin"));
  HttpResponse resetAfterTheBody = noLength;
  resetAfterTheBody.set_reset_after_body(true);
  const HttpResponse ofAnotherEdition =
      ignoringIfRange(fileWith("/whole.bin", {"ETag", "\"another\""}));
  const int cutShort = 18, resetByPeer = 56;  // CURLE_PARTIAL_FILE, CURLE_RECV_ERROR
  struct Case {
    const char* name;
    const HttpResponse* head;  // answers the HEAD request; null: the file's length
    HttpResponse first;        // the first GET's answer
    int firstCurlCode;
    const HttpResponse* resumed;      // answers the resumed GET; null: the file as served
    std::vector<std::string> logged;  // by the resumed run
  } cases[] = {
      {"a body without a length, the HEAD having named a longer one",
       &headLonger,
       noLength,
       cutShort,
       nullptr,
       {wholeLine(kSize)}},
      {"a connection reset after the whole body",
       nullptr,
       resetAfterTheBody,
       resetByPeer,
       nullptr,
       {wholeLine(kSize)}},
      // The whole file comes again, judged by the HEAD request's length,
      // which named no edition.
      {"a 416 of another edition",
       &headLonger,
       noLength,
       cutShort,
       &ofAnotherEdition,
       {kStartedOverOnAnotherEdition, lengthsLine(kSize + 50000, kSize)}},
  };
  std::list<RecordingSink> sinks;  // outlive the transfers, whose worker calls them
  LogLines log;
  HttpTransfers transfers(/*ownThread=*/true, log.function());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startCase(&log);
    if (c.head) standin().control().Respond(standin::kHttpRequest, *c.head, {{"method", "HEAD"}});
    standin().control().Respond(standin::kHttpRequest, c.first, {{"method", "GET"}}, /*times=*/1);
    RecordingSink& sink = sinks.emplace_back();
    HeadResult head;
    const std::string path = target(std::string("whole-") + c.name);
    Transfer* transfer = transfers.start(transfers.prepare(url("/whole.bin"), path, &head), &sink);
    ASSERT_TRUE(transfer) << head.error;
    ASSERT_TRUE(testsupport::WaitFor([&] { return sink.ends().size() == 1; }));
    EXPECT_FALSE(sink.ends()[0].ok);
    EXPECT_EQ(sink.ends()[0].curlCode, c.firstCurlCode);
    ASSERT_EQ(sink.ends()[0].fileBytes, kSize);

    if (c.resumed) {
      standin().control().Respond(standin::kHttpRequest, *c.resumed, {{"method", "GET"}});
    }
    transfers.resume(transfer);
    ASSERT_TRUE(testsupport::WaitFor([&] { return sink.ends().size() == 2; }));
    const TransferEnd end = sink.ends()[1];
    const bool startedOver = c.logged.front() == kStartedOverOnAnotherEdition;
    EXPECT_TRUE(end.ok) << end.curlCode;
    EXPECT_EQ(end.status, startedOver ? 200 : 416);
    EXPECT_EQ(end.fileBytes, kSize);
    EXPECT_TRUE(readFile(path) == bytes) << "the file holds other bytes";
    const auto got = gets();
    ASSERT_EQ(got.size(), startedOver ? 3u : 2u);
    EXPECT_EQ(got[1].range(), "bytes=" + std::to_string(kSize) + "-");
    EXPECT_NE(headerOf(got[1], "If-Range"), "");
    EXPECT_EQ(log.take(), c.logged);
  }
}

// Every answer to a resumed run, one row per cell of the engine's table
// (an answer's kind against the edition it shows of the bytes held), and
// the roads that tried the table's edges: a start over judged by the HEAD
// length of its edition, 416s of every form, a wrong HEAD length, 206s of
// unknown total, of odd ranges and lengths, weak tags, headers named twice,
// a header cut before its end, and a file that cannot be opened or whose
// path was replaced while the download was paused. Only one edition's whole
// bytes end well; every answer that is not written is judged by its header
// alone (its body begins only long after it, and the run waits no longer
// than a short stall time-out), and a start over asks for the whole file at
// once. The editions are a and b (200 000 bytes each); the HEAD request
// names a's length and ETag unless a row says otherwise.
TEST_F(HttpTransfersTest, EveryAnswerToAResumedRunFollowsOneTable) {
  const size_t kSize = kEditionSize;
  const std::string a = randomBytes(kSize, 21), b = randomBytes(kSize, 22);
  const std::string b150 = b.substr(0, 150000), b80 = b.substr(0, 80000);
  const std::string a80 = a.substr(0, 80000);
  const std::string tagA = kEditionTag, tagB = "\"ed-b\"";
  const std::string dateA = "Mon, 07 Dec 2026 10:00:00 GMT";
  const std::string dateB = "Mon, 14 Dec 2026 10:00:00 GMT";
  const std::string changed = kStartedOverOnAnotherEdition, unshown = kStartedOverUnshown;
  const std::string twoValues = kStartedOverOnTwoValues, over416 = kStartedOverOn416;
  const std::string wholeCame = kStartedOverOnAWholeFile;
  // CURLE_HTTP_RETURNED_ERROR, CURLE_PARTIAL_FILE, CURLE_WRITE_ERROR
  const int refused = 22, cutShort = 18, writeError = 23;
  const HttpResponse headA = headNaming(kSize, {"ETag", tagA});
  // The first run: a 200 naming its length, cut at 80 000 bytes; one
  // without a length whose connection is reset after the whole body.
  const HttpResponse cutA = cutAt(whole200(a, {"ETag", tagA}), 80000);
  const HttpResponse cutNone = cutAt(whole200(a), 80000);
  const HttpResponse resetA = resetAfterBody(withoutLength(whole200(a, {"ETag", tagA})));
  // A 206 of the rest of an edition past 80 000 bytes.
  auto rest = [&](const std::string& edition, Headers validators) {
    return range206(edition, 80000, edition.size() - 1, std::to_string(edition.size()), validators);
  };
  // A 206 naming the rest of a (120 000 bytes) with a body, and so a
  // Content-Length, of `length` bytes.
  auto rangeOfLength = [&](size_t length) {
    std::string body = a.substr(80000, length);
    body.resize(length, 'x');
    return withHeaders(standin::HttpAnswer(206, body),
                       {"Content-Range", "bytes 80000-199999/200000", "ETag", tagA});
  };
  // A 206 of a's ranges in parts of their own, without a Content-Range.
  const std::string boundary = "part-boundary";
  HttpResponse multipart =
      withHeaders(standin::HttpAnswer(
                      206, "--" + boundary + "\r\nContent-Range: bytes 80000-80009/200000\r\n\r\n" +
                               a.substr(80000, 10) + "\r\n--" + boundary + "--\r\n"),
                  {"ETag", tagA});
  multipart.set_content_type("multipart/byteranges; boundary=" + boundary);
  const HttpResponse errorPage = standin::HttpAnswer(500, std::string(3000, 'e'));
  const std::string otherRange = kStartedOverOnAnotherRange;
  // The file's own troubles between runs.
  auto immutableAtTheFirstResume = [](const Between& between) {
    return setFileFlag(between.path, FS_IMMUTABLE_FL, between.resume == 1);
  };
  auto appendOnlyAtTheFirstResume = [](const Between& between) {
    return setFileFlag(between.path, FS_APPEND_FL, between.resume == 1);
  };
  const std::string cannotEmptyLine =
      std::string("the file could not be emptied: ") + std::strerror(EPERM);
  auto folderWhilePaused = [](const Between& between) {
    if (between.resume == 2) return ::rmdir(between.path.c_str()) == 0 ? "" : "rmdir failed";
    return ::unlink(between.path.c_str()) == 0 && ::mkdir(between.path.c_str(), 0755) == 0
               ? ""
               : "the path could not be replaced";
  };
  auto otherFileWhilePaused = [](const Between& between) {
    if (::unlink(between.path.c_str()) != 0) return "the path could not be replaced";
    writeFile(between.path, std::string(1000, 'x'));
    return "";
  };
  // A's body that goes silent at 80 000 bytes: the first run is paused there.
  const HttpResponse silentA = silentAfter(whole200(a, {"ETag", tagA}), 80000);
  const ScriptedRow rows[] = {
      // 206 of the rest.
      {"206 of the rest, same ETag",
       {cutA, rest(a, {"ETag", tagA})},
       {"", "bytes=80000-"},
       0,
       a,
       {}},
      {"206 of the rest, same Last-Modified",
       {cutAt(whole200(a, {"Last-Modified", dateA}), 80000), rest(a, {"Last-Modified", dateA})},
       {"", "bytes=80000-"},
       0,
       a,
       {}},
      {"206 of the rest, another ETag",
       {cutA, unread(rest(b, {"ETag", tagB})), whole200(b, {"ETag", tagB})},
       {"", "bytes=80000-", ""},
       0,
       b,
       {changed}},
      {"206 of the rest, another Last-Modified beside the held strong ETag",
       {cutAt(whole200(a, {"ETag", tagA, "Last-Modified", dateA}), 80000),
        unread(rest(b, {"ETag", tagA, "Last-Modified", dateB})), whole200(b, {"ETag", tagB})},
       {"", "bytes=80000-", ""},
       0,
       b,
       {changed}},
      {"206 of the rest, no validator",
       {cutA, unread(rest(b, {})), whole200(b, {"ETag", tagB})},
       {"", "bytes=80000-", ""},
       0,
       b,
       {unshown}},
      {"206 of the rest, the held strong ETag marked weak",
       {cutA, unread(rest(b, {"ETag", "W/" + tagA})), whole200(b, {"ETag", tagB})},
       {"", "bytes=80000-", ""},
       0,
       b,
       {unshown}},
      {"206 of the rest, only the Last-Modified beside the held strong ETag",
       {cutAt(whole200(a, {"ETag", tagA, "Last-Modified", dateA}), 80000),
        unread(rest(b, {"Last-Modified", dateA})), whole200(b, {"ETag", tagB})},
       {"", "bytes=80000-", ""},
       0,
       b,
       {unshown}},
      {"206 of the rest, none held", {cutNone, rest(a, {})}, {"", "bytes=80000-"}, 0, a, {}},
      {"206 of the rest, a weak ETag held alone, the same text strong",
       {cutAt(whole200(a, {"ETag", "W/\"x\""}), 80000), rest(a, {"ETag", "\"x\""})},
       {"", "bytes=80000-"},
       0,
       a,
       {}},
      {"206 of the rest, a weak ETag held alone, another",
       {cutAt(whole200(a, {"ETag", "W/\"x\""}), 80000), unread(rest(b, {"ETag", "W/\"y\""})),
        whole200(b, {"ETag", "W/\"y\""})},
       {"", "bytes=80000-", ""},
       0,
       b,
       {changed}},
      {"206 of the rest, two ETags",
       {cutA, unread(rest(a, {"ETag", tagA, "ETag", tagB})), whole200(a, {"ETag", tagA})},
       {"", "bytes=80000-", ""},
       0,
       a,
       {twoValues}},
      {"206 of the rest, none held, two Last-Modified",
       {cutNone, unread(rest(a, {"Last-Modified", dateA, "Last-Modified", dateB})), whole200(a)},
       {"", "bytes=80000-", ""},
       0,
       a,
       {twoValues}},
      {"206 of the rest, two Content-Range",
       {cutA, unread(rest(a, {"ETag", tagA, "Content-Range", "bytes 0-119999/200000"})),
        whole200(a, {"ETag", tagA})},
       {"", "bytes=80000-", ""},
       0,
       a,
       {twoValues}},
      // 206 of another range: the download starts over, whatever edition it
      // shows.
      {"206 of another range, same ETag",
       {cutA, unread(range206(a, 0, 119999, "200000", {"ETag", tagA})),
        whole200(a, {"ETag", tagA})},
       {"", "bytes=80000-", ""},
       0,
       a,
       {otherRange}},
      {"206 of another total than the first answer named, same ETag",
       {cutA, unread(range206(a + "x", 80000, 200000, "200001", {"ETag", tagA})),
        whole200(a, {"ETag", tagA})},
       {"", "bytes=80000-", ""},
       0,
       a,
       {otherRange}},
      {"206 of another range, none held",
       {cutNone, unread(range206(a, 0, 119999, "200000")), whole200(a)},
       {"", "bytes=80000-", ""},
       0,
       a,
       {otherRange}},
      {"206 of another range, no validator",
       {cutA, unread(range206(a, 0, 119999, "200000")), whole200(a, {"ETag", tagA})},
       {"", "bytes=80000-", ""},
       0,
       a,
       {unshown}},
      {"206 of another range, two ETags",
       {cutA, unread(range206(a, 0, 119999, "200000", {"ETag", tagA, "ETag", tagB})),
        whole200(a, {"ETag", tagA})},
       {"", "bytes=80000-", ""},
       0,
       a,
       {twoValues}},
      {"206 from 70 000 for bytes=80000-",
       {cutA, unread(range206(a, 70000, kSize - 1, "200000", {"ETag", tagA})),
        whole200(a, {"ETag", tagA})},
       {"", "bytes=80000-", ""},
       0,
       a,
       {otherRange}},
      {"206 from 90 000 for bytes=80000-",
       {cutA, unread(range206(a, 90000, kSize - 1, "200000", {"ETag", tagA})),
        whole200(a, {"ETag", tagA})},
       {"", "bytes=80000-", ""},
       0,
       a,
       {otherRange}},
      {"206 of a range of 120 000 bytes naming a length of 100 000",
       {cutA, unread(rangeOfLength(100000)), whole200(a, {"ETag", tagA})},
       {"", "bytes=80000-", ""},
       0,
       a,
       {otherRange}},
      {"206 of a range of 120 000 bytes naming a length of 140 000",
       {cutA, unread(rangeOfLength(140000)), whole200(a, {"ETag", tagA})},
       {"", "bytes=80000-", ""},
       0,
       a,
       {otherRange}},
      {"206 of multipart byteranges",
       {cutA, unread(multipart), whole200(a, {"ETag", tagA})},
       {"", "bytes=80000-", ""},
       0,
       a,
       {otherRange}},
      {"206 of another range, another ETag",
       {cutA, unread(range206(b, 0, 119999, "200000", {"ETag", tagB})),
        whole200(b, {"ETag", tagB})},
       {"", "bytes=80000-", ""},
       0,
       b,
       {changed}},
      // 200.
      {"200 of the same edition",
       {cutA, whole200(a, {"ETag", tagA})},
       {"", "bytes=80000-"},
       0,
       a,
       {wholeCame}},
      {"200 of another edition",
       {cutA, whole200(b, {"ETag", tagB})},
       {"", "bytes=80000-"},
       0,
       b,
       {wholeCame}},
      {"200 naming two ETags",
       {cutA, unread(whole200(a, {"ETag", tagA, "ETag", tagB}))},
       {"", "bytes=80000-"},
       refused,
       "",
       {wholeCame}},
      {"200, none held", {cutNone, whole200(a)}, {"", "bytes=80000-"}, 0, a, {wholeCame}},
      // 416 that shows the file whole.
      {"416 naming the bytes held, same ETag",
       {resetA, unsatisfied416({"bytes */200000"}, {"ETag", tagA})},
       {"", "bytes=200000-"},
       0,
       a,
       {wholeLine(kSize)}},
      {"416 naming the bytes held, none held",
       {resetAfterBody(withoutLength(whole200(a))), unsatisfied416({"bytes */200000"})},
       {"", "bytes=200000-"},
       0,
       a,
       {wholeLine(kSize)}},
      {"416 naming the bytes held, another ETag",
       {resetA, unsatisfied416({"bytes */200000"}, {"ETag", tagB}), whole200(b, {"ETag", tagB})},
       {"", "bytes=200000-", ""},
       0,
       b,
       {changed}},
      {"416 naming the bytes held, another Last-Modified",
       {resetAfterBody(withoutLength(whole200(a, {"Last-Modified", dateA}))),
        unsatisfied416({"bytes */200000"}, {"Last-Modified", dateB}),
        whole200(b, {"Last-Modified", dateB})},
       {"", "bytes=200000-", ""},
       0,
       b,
       {changed}},
      {"416 naming the bytes held, no validator",
       {resetA, unsatisfied416({"bytes */200000"}), whole200(b, {"ETag", tagB})},
       {"", "bytes=200000-", ""},
       0,
       b,
       {unshown}},
      {"416 naming the bytes held and another length",
       {resetA, unsatisfied416({"bytes */200000", "bytes */199999"}, {"ETag", tagA}),
        whole200(a, {"ETag", tagA})},
       {"", "bytes=200000-", ""},
       0,
       a,
       {twoValues}},
      // A 206 named the file 200 000 bytes long; the 416 names the 120 000
      // held: they are cut.
      {"416 naming the bytes held where a 206 named a longer file",
       {cutAt(chunkedBody(whole200(a, {"ETag", tagA})), 80000),
        cutAt(rest(a, {"ETag", tagA}), 40000), unsatisfied416({"bytes */120000"}, {"ETag", tagA}),
        whole200(a, {"ETag", tagA})},
       {"", "bytes=80000-", "bytes=120000-", ""},
       0,
       a,
       {over416},
       2,
       headWithoutLength({"ETag", tagA})},
      // Any other 416.
      {"416 naming one byte less",
       {resetA, unsatisfied416({"bytes */199999"}, {"ETag", tagA}), whole200(a, {"ETag", tagA})},
       {"", "bytes=200000-", ""},
       0,
       a,
       {over416}},
      {"416 naming one byte more",
       {resetA, unsatisfied416({"bytes */200001"}, {"ETag", tagA}), whole200(a, {"ETag", tagA})},
       {"", "bytes=200000-", ""},
       0,
       a,
       {over416}},
      {"416 naming -1",
       {resetA, unsatisfied416({"bytes */-1"}, {"ETag", tagA}), whole200(a, {"ETag", tagA})},
       {"", "bytes=200000-", ""},
       0,
       a,
       {over416}},
      {"416 naming no length",
       {resetA, unsatisfied416({"bytes */"}, {"ETag", tagA}), whole200(a, {"ETag", tagA})},
       {"", "bytes=200000-", ""},
       0,
       a,
       {over416}},
      {"416 naming a range",
       {resetA, unsatisfied416({"bytes 0-1/200000"}, {"ETag", tagA}), whole200(a, {"ETag", tagA})},
       {"", "bytes=200000-", ""},
       0,
       a,
       {over416}},
      {"416 naming the bytes held and more",
       {resetA, unsatisfied416({"bytes */200000x"}, {"ETag", tagA}), whole200(a, {"ETag", tagA})},
       {"", "bytes=200000-", ""},
       0,
       a,
       {over416}},
      {"416 naming no Content-Range",
       {resetA, unsatisfied416({}, {"ETag", tagA}), whole200(a, {"ETag", tagA})},
       {"", "bytes=200000-", ""},
       0,
       a,
       {over416}},
      {"416 naming one byte less, none held",
       {resetAfterBody(withoutLength(whole200(a))), unsatisfied416({"bytes */199999"}),
        whole200(a)},
       {"", "bytes=200000-", ""},
       0,
       a,
       {over416}},
      {"416 to a request for the whole file",
       {unsatisfied416({"bytes */200000"})},
       {""},
       refused,
       "",
       {},
       0},
      // Any other answer.
      {"error page",
       {cutA, unread(standin::HttpAnswer(500, std::string(3000, 'e')))},
       {"", "bytes=80000-"},
       refused,
       a80,
       {}},
      {"redirect",
       {cutA, unread(standin::HttpAnswer(302, "moved", "http://127.0.0.1:1/x"))},
       {"", "bytes=80000-"},
       refused,
       a80,
       {}},
      {"error page, same ETag",
       {cutA, unread(withHeaders(errorPage, {"ETag", tagA}))},
       {"", "bytes=80000-"},
       refused,
       a80,
       {}},
      {"error page, another ETag",
       {cutA, unread(withHeaders(errorPage, {"ETag", tagB}))},
       {"", "bytes=80000-"},
       refused,
       a80,
       {}},
      {"error page, none held",
       {cutNone, unread(errorPage)},
       {"", "bytes=80000-"},
       refused,
       a80,
       {}},
      {"error page, two ETags",
       {cutA, unread(withHeaders(errorPage, {"ETag", tagA, "ETag", tagB}))},
       {"", "bytes=80000-"},
       refused,
       a80,
       {}},

      // Headers named twice: two Last-Modified, two Content-Length (on two
      // lines, or as one list) show nothing; the same value twice is one.
      {"206 of the rest, two Last-Modified beside the held ETag and Last-Modified",
       {cutAt(whole200(a, {"ETag", tagA, "Last-Modified", dateA}), 80000),
        unread(rest(a, {"ETag", tagA, "Last-Modified", dateA, "Last-Modified", dateB})),
        whole200(a, {"ETag", tagA})},
       {"", "bytes=80000-", ""},
       0,
       a,
       {twoValues}},
      {"two Last-Modified on a first run",
       {unread(whole200(a, {"Last-Modified", dateA, "Last-Modified", dateB}))},
       {""},
       refused,
       "",
       {},
       0},
      {"206 of the rest, two Content-Length",
       {cutA, unread(rest(a, {"ETag", tagA, "Content-Length", "100000"})),
        whole200(a, {"ETag", tagA})},
       {"", "bytes=80000-", ""},
       0,
       a,
       {twoValues}},
      {"206 of the rest, its Content-Length twice",
       {cutA, rest(a, {"ETag", tagA, "Content-Length", "120000"})},
       {"", "bytes=80000-"},
       0,
       a,
       {}},
      {"two Content-Length on a first run",
       {unread(whole200(a, {"ETag", tagA, "Content-Length", "150000"}))},
       {""},
       refused,
       "",
       {},
       0},
      {"two Content-Length in one list on a first run",
       {unread(withoutLength(whole200(a, {"ETag", tagA, "Content-Length", "150000, 200000"})))},
       {""},
       refused,
       "",
       {},
       0},
      {"its Content-Length twice in one list on a first run",
       {withoutLength(whole200(a, {"ETag", tagA, "Content-Length", "200000, 200000"}))},
       {""},
       0,
       a,
       {},
       0},

      // A header cut before its end is no answer: the run is broken, and the
      // file keeps the bytes held.
      {"206 cut inside its header",
       {cutA, closedInHeader(withHeaders(standin::HttpAnswer(206, ""), {"Date", dateA}))},
       {"", "bytes=80000-"},
       cutShort,
       a80,
       {}},
      {"200 cut inside its header",
       {cutA, closedInHeader(whole200(b, {"ETag", tagB}))},
       {"", "bytes=80000-"},
       cutShort,
       a80,
       {}},

      // A start over keeps the HEAD length of its edition: a 200 without a
      // length closed at 80 000 of the HEAD's 200 000 bytes is cut, also
      // after a 206 that named no validator started the download over.
      {"a start over judged by the HEAD length of its edition",
       {withoutLength(cutAt(whole200(a, {"ETag", tagA}), 80000)), unread(rest(a, {})),
        withoutLength(cutAt(whole200(a, {"ETag", tagA}), 80000)), unread(rest(a, {})),
        withoutLength(cutAt(whole200(a, {"ETag", tagA}), 80000))},
       {"", "bytes=80000-", "", "bytes=80000-", ""},
       cutShort,
       a80,
       {unshown, unshown},
       2},
      {"a shorter new edition with a new ETag, whole without a length",
       {cutA, unread(rest(b150, {"ETag", tagB})), withoutLength(whole200(b150, {"ETag", tagB}))},
       {"", "bytes=80000-", ""},
       0,
       b150,
       {changed}},
      // The file shrank below the bytes held, and the server ignores
      // If-Range.
      {"416 of a file shorter than the bytes held, a new ETag",
       {cutAt(whole200(a, {"ETag", tagA}), 160000),
        unsatisfied416({"bytes */150000"}, {"ETag", tagB}), whole200(b150, {"ETag", tagB})},
       {"", "bytes=160000-", ""},
       0,
       b150,
       {changed}},
      {"416 of a file shorter than the bytes held, no validator",
       {cutAt(whole200(a, {"ETag", tagA}), 160000), unsatisfied416({"bytes */150000"}),
        whole200(b150, {"ETag", tagB})},
       {"", "bytes=160000-", ""},
       0,
       b150,
       {unshown}},
      // The file became a new one of exactly the bytes held.
      {"416 of a new file of the cut bytes' length, a new ETag",
       {cutA, unsatisfied416({"bytes */80000"}, {"ETag", tagB}), whole200(b80, {"ETag", tagB})},
       {"", "bytes=80000-", ""},
       0,
       b80,
       {changed}},
      {"416 of a new file of the cut bytes' length, same ETag",
       {cutA, unsatisfied416({"bytes */80000"}, {"ETag", tagA}), whole200(a, {"ETag", tagA})},
       {"", "bytes=80000-", ""},
       0,
       a,
       {over416}},
      // A wrong HEAD length gives way to the total of a 206 of its edition.
      {"206 of the rest after a wrong HEAD length",
       {withoutLength(cutAt(whole200(a, {"ETag", tagA}), 80000)), rest(a, {"ETag", tagA})},
       {"", "bytes=80000-"},
       0,
       a,
       {lengthsLine(190000, kSize)},
       1,
       headNaming(190000, {"ETag", tagA})},
      // No length anywhere: 206s of at most 40 000 bytes of unknown total,
      // then a 416 naming the file's length, or a 206 naming it.
      {"206s of unknown total, then a 416 that shows the file whole",
       {cutAt(chunkedBody(whole200(a, {"ETag", tagA})), 81920),
        range206(a, 81920, 121919, "*", {"ETag", tagA}),
        range206(a, 121920, 161919, "*", {"ETag", tagA}),
        range206(a, 161920, 199999, "*", {"ETag", tagA}),
        unsatisfied416({"bytes */200000"}, {"ETag", tagA})},
       {"", "bytes=81920-", "bytes=121920-", "bytes=161920-", "bytes=200000-"},
       0,
       a,
       {wholeLine(kSize)},
       1,
       headWithoutLength({"ETag", tagA})},
      {"206s of unknown total, then one naming it",
       {cutAt(chunkedBody(whole200(a, {"ETag", tagA})), 81920),
        range206(a, 81920, 121919, "*", {"ETag", tagA}),
        range206(a, 121920, 199999, "200000", {"ETag", tagA})},
       {"", "bytes=81920-", "bytes=121920-"},
       0,
       a,
       {},
       1,
       headWithoutLength({"ETag", tagA})},
      {"two ETags on a first run",
       {unread(whole200(a, {"ETag", tagA, "ETag", tagB}))},
       {""},
       refused,
       "",
       {},
       0},

      // The file: a run that cannot open it fails at once and keeps the held
      // edition (here a's 400 bytes, then the server's new b); a path that
      // no longer names the paused file fails the resume, and the next one
      // takes what the path holds.
      {"a file that cannot be opened at a resume",
       {cutAt(whole200(a, {"ETag", tagA}), 400), whole200(b, {"ETag", tagB}),
        range206(b, 400, kSize - 1, "200000", {"ETag", tagB})},
       {"", "bytes=400-"},
       0,
       b,
       {cannotOpenLine(EPERM), wholeCame},
       2,
       headA,
       immutableAtTheFirstResume,
       -1,
       0,
       {"", tagA}},
      {"a file that cannot be emptied at a start over on a 200",
       {cutAt(whole200(a, {"ETag", tagA}), 400), whole200(b, {"ETag", tagB})},
       {"", "bytes=400-"},
       writeError,
       a.substr(0, 400),
       {cannotEmptyLine},
       1,
       headA,
       appendOnlyAtTheFirstResume},
      {"a file that cannot be emptied at a start over on a 206, then can",
       {cutAt(whole200(a, {"ETag", tagA}), 400),
        unread(range206(b, 400, kSize - 1, "200000", {"ETag", tagB})), whole200(b, {"ETag", tagB})},
       {"", "bytes=400-", "bytes=400-"},
       0,
       b,
       {cannotEmptyLine, wholeCame},
       2,
       headA,
       appendOnlyAtTheFirstResume,
       -1,
       0,
       {"", tagA, tagA}},
      {"paused at 80 000 bytes, then resumed",
       {silentA, rest(a, {"ETag", tagA})},
       {"", "bytes=80000-"},
       0,
       a,
       {},
       1,
       headA,
       nullptr,
       80000},
      {"the path replaced by a folder while paused",
       {silentA, whole200(a, {"ETag", tagA})},
       {"", ""},
       0,
       a,
       {kPathReplaced},
       2,
       headA,
       folderWhilePaused,
       80000},
      {"the path replaced by another file while paused",
       {silentA, rest(a, {"ETag", tagA})},
       {""},
       writeError,
       std::string(1000, 'x'),
       {kPathReplaced},
       1,
       headA,
       otherFileWhilePaused,
       80000},
  };
  runScripted(std::vector<ScriptedRow>(std::begin(rows), std::end(rows)));
}

// The end of every body that is written, one row per cell of the engine's
// table (what the answer showed of the length against how the body ended):
// whole, cut (kept for a resume), or, for a 206 of a file whose length is
// not known, going on at once from the range's end, a bounded number of
// times in one run. A body that stalls, and a 206 whose body never begins,
// end broken at the stall time-out (set short here) and are kept for a
// resume. The HEAD request names 200 000 bytes and the ETag of the edition
// a unless a row says otherwise.
TEST_F(HttpTransfersTest, EveryBodysEndFollowsOneTable) {
  const size_t kSize = kEditionSize;
  const std::string a = randomBytes(kSize, 23);
  const std::string a80 = a.substr(0, 80000), a100 = a.substr(0, 100000);
  const std::string a120 = a.substr(0, 120000);
  const std::string tagA = kEditionTag, tagB = "\"ed-b\"";
  // CURLE_HTTP_RETURNED_ERROR, CURLE_PARTIAL_FILE, CURLE_RECV_ERROR
  const int refused = 22, cutShort = 18, reset = 56;
  const HttpResponse wholeA = whole200(a, {"ETag", tagA});
  const HttpResponse cutA = cutAt(wholeA, 80000);
  const HttpResponse chunkedCutA = cutAt(chunkedBody(wholeA), 80000);
  const HttpResponse noHeadLength = headWithoutLength({"ETag", tagA});
  auto range = [&](size_t first, size_t last, const std::string& total) {
    return range206(a, first, last, total, {"ETag", tagA});
  };
  const std::string stalled = stalledLine(kTestStallMs);
  // A file of unknown length sent in 1000-byte ranges of total "*" from
  // 80 000 bytes on, more of them than a run may go on for: the resumed run
  // asks once and goes on as often as it may, then ends cut; the next
  // resume gets the rest with its total.
  std::vector<HttpResponse> rangesForEver = {chunkedCutA};
  std::vector<std::string> rangesAsked = {""};
  size_t next = 80000;
  for (int i = 0; i <= HttpTransfers::kMaxGoOnsPerRun; ++i, next += 1000) {
    rangesForEver.push_back(range(next, next + 999, "*"));
    rangesAsked.push_back("bytes=" + std::to_string(next) + "-");
  }
  rangesForEver.push_back(range(next, kSize - 1, "200000"));
  rangesAsked.push_back("bytes=" + std::to_string(next) + "-");
  const ScriptedRow rows[] = {
      // A named length at the file's end: a 200's, a 206's to the file's end.
      {"a 200's length, reached", {wholeA}, {""}, 0, a, {}, 0},
      {"a 200's length, closed short of it", {cutA}, {""}, cutShort, a80, {}, 0},
      {"a 200's length, reset short of it", {resetAfterBody(cutA)}, {""}, reset, a80, {}, 0},
      {"a 206 to the file's end, reached",
       {cutA, range(80000, kSize - 1, "200000")},
       {"", "bytes=80000-"},
       0,
       a,
       {}},
      {"a 206 to the file's end, closed short of it",
       {cutA, cutAt(range(80000, kSize - 1, "200000"), 20000)},
       {"", "bytes=80000-"},
       cutShort,
       a100,
       {}},
      {"a 206 to the file's end, reset short of it",
       {cutA, resetAfterBody(cutAt(range(80000, kSize - 1, "200000"), 20000))},
       {"", "bytes=80000-"},
       reset,
       a100,
       {}},
      // A 206's range before the file's known end.
      {"a 206 before the file's end, reached",
       {cutA, range(80000, 119999, "200000")},
       {"", "bytes=80000-"},
       cutShort,
       a120,
       {}},
      {"a 206 before the file's end, closed short of it",
       {cutA, cutAt(range(80000, 119999, "200000"), 20000)},
       {"", "bytes=80000-"},
       cutShort,
       a100,
       {}},
      {"a 206 before the file's end, reset short of it",
       {cutA, resetAfterBody(cutAt(range(80000, 119999, "200000"), 20000))},
       {"", "bytes=80000-"},
       reset,
       a100,
       {}},
      // Only the HEAD named the length, of which the run before was cut: the
      // HEAD's length ends no 206, whose body may not run past its range.
      {"a 206 before the HEAD's length, of unknown total, running past its range",
       {withoutLength(cutA),
        withoutLength(withHeaders(standin::HttpAnswer(206, a.substr(80000, 60000)),
                                  {"Content-Range", "bytes 80000-119999/*", "ETag", tagA}))},
       {"", "bytes=80000-"},
       refused,
       a80,
       {}},
      // A 206's range, the file's length unknown.
      {"a 206 of a file of unknown length, reached: the run goes on",
       {chunkedCutA, range(80000, 119999, "*"), range(120000, kSize - 1, "200000")},
       {"", "bytes=80000-", "bytes=120000-"},
       0,
       a,
       {},
       1,
       noHeadLength},
      {"a 206 of a file of unknown length, closed short of it",
       {chunkedCutA, cutAt(range(80000, 119999, "*"), 20000)},
       {"", "bytes=80000-"},
       cutShort,
       a100,
       {},
       1,
       noHeadLength},
      {"a 206 of a file of unknown length, reset short of it",
       {chunkedCutA, resetAfterBody(cutAt(range(80000, 119999, "*"), 20000))},
       {"", "bytes=80000-"},
       reset,
       a100,
       {},
       1,
       noHeadLength},
      // Chunked.
      {"chunked, at its last chunk", {chunkedBody(wholeA)}, {""}, 0, a, {}, 0},
      {"chunked, broken before its last chunk", {chunkedCutA}, {""}, cutShort, a80, {}, 0},
      // No length, a HEAD length of its edition.
      {"no length, closed at the HEAD's length", {withoutLength(wholeA)}, {""}, 0, a, {}, 0},
      {"no length, closed past the HEAD's length",
       {withoutLength(wholeA)},
       {""},
       0,
       a,
       {lengthsLine(150000, kSize)},
       0,
       headNaming(150000, {"ETag", tagA})},
      {"no length, a HEAD without validators, closed past its length",
       {withoutLength(wholeA)},
       {""},
       0,
       a,
       {lengthsLine(150000, kSize)},
       0,
       headNaming(150000)},
      {"no length, closed short of the HEAD's length",
       {withoutLength(cutA)},
       {""},
       cutShort,
       a80,
       {},
       0},
      {"no length, reset short of the HEAD's length",
       {resetAfterBody(withoutLength(cutA))},
       {""},
       reset,
       a80,
       {},
       0},
      // No length, no HEAD length of its edition: a clean close is the
      // body's end, as HTTP defines it, also in its middle.
      {"no length, no HEAD length, closed cleanly",
       {withoutLength(wholeA)},
       {""},
       0,
       a,
       {},
       0,
       noHeadLength},
      {"no length, the HEAD's of another edition, closed cleanly",
       {withoutLength(wholeA)},
       {""},
       0,
       a,
       {},
       0,
       headNaming(250000, {"ETag", tagB})},
      {"no length, the HEAD's of another edition, closed cleanly in its middle",
       {withoutLength(cutA)},
       {""},
       0,
       a80,
       {},
       0,
       headNaming(kSize, {"ETag", tagB})},
      {"no length, no HEAD length, reset after the whole body",
       {resetAfterBody(withoutLength(wholeA))},
       {""},
       reset,
       a,
       {},
       0,
       noHeadLength},
      // A HEAD request that names two lengths names none.
      {"no length, a HEAD of two lengths, closed cleanly",
       {withoutLength(wholeA)},
       {""},
       0,
       a,
       {},
       0,
       headNaming(kSize, {"ETag", tagA, "Content-Length", "150000"})},

      // Short of a 206's range: a body without a Content-Length closed
      // cleanly before its range's end.
      {"a 206 to the file's end without a length, closed short of it",
       {cutA, withoutLength(cutAt(range(80000, kSize - 1, "200000"), 20000))},
       {"", "bytes=80000-"},
       cutShort,
       a100,
       {}},
      {"a 206 before the file's end without a length, closed short of it",
       {cutA, withoutLength(cutAt(range(80000, 119999, "200000"), 20000))},
       {"", "bytes=80000-"},
       cutShort,
       a100,
       {}},
      {"a 206 of a file of unknown length without a length, closed short of it",
       {chunkedCutA, withoutLength(cutAt(range(80000, 119999, "*"), 20000))},
       {"", "bytes=80000-"},
       cutShort,
       a100,
       {},
       1,
       noHeadLength},

      // Go on: a bounded number of times in one run.
      {"206s of unknown total, more than a run goes on for",
       rangesForEver,
       rangesAsked,
       0,
       a,
       {goOnBoundLine()},
       2,
       noHeadLength},

      // A stall: no byte for the stall time-out.
      {"a 200 that goes silent in its middle",
       {silentAfter(wholeA, 80000), range(80000, kSize - 1, "200000")},
       {"", "bytes=80000-"},
       0,
       a,
       {stalled}},
      {"a 206's header, then no byte",
       {cutA, silentAfter(range(80000, kSize - 1, "200000"), 0), range(80000, kSize - 1, "200000")},
       {"", "bytes=80000-", "bytes=80000-"},
       0,
       a,
       {stalled},
       2},
  };
  runScripted(std::vector<ScriptedRow>(std::begin(rows), std::end(rows)));
}

// Every run on a full disk: the file on a small disk (a tmpfs of a few
// kilobytes over a folder, root only). A run whose bytes do not all reach
// the file fails with a write error, what it reports is what the file holds,
// and a resume once room is back continues from there: the file ends the
// server's, byte for byte. Each row: the disk's size, the operation (its
// name, its answers and what is done between its runs), what is reported
// (the last end and the log) and what the file holds.
TEST_F(HttpTransfersTest, EveryRunOnAFullDiskFailsAsAWriteErrorAndKeepsWhatTheFileHolds) {
  if (!kOwnMounts) GTEST_SKIP() << testsupport::UsePrivateMounts().why;
  constexpr size_t kDisk = 64 * 1024;
  const size_t kSize = kEditionSize;
  const std::string a = randomBytes(kSize, 24), b = randomBytes(kSize, 25);
  const std::string tagA = kEditionTag, tagB = "\"ed-b\"";
  const int writeError = 23;  // CURLE_WRITE_ERROR
  const HttpResponse headA = headNaming(kSize, {"ETag", tagA});
  auto rangeOf = [&](size_t first) {
    return range206(a, first, kSize - 1, std::to_string(kSize), {"ETag", tagA});
  };
  // Room back: the disk grows to hold the whole file.
  auto roomAtTheSecondResume = [](const Between& between) -> std::string {
    if (between.resume == 2 && !between.disk->Resize(1 << 20)) return "no room given back";
    return "";
  };
  // The disk full at the first resume, room back at the second.
  auto fullAtTheFirstResume = [](const Between& between) -> std::string {
    const bool done =
        between.resume == 1 ? between.disk->LeaveRoom(0) : between.disk->Resize(1 << 20);
    return done ? "" : "the disk's room could not be set";
  };
  const ScriptedRow rows[] = {
      // room: 64 KiB.
      {"64 KiB, a first run of 65 636 bytes",
       {whole200(a.substr(0, 65636), {"ETag", tagA})},
       {""},
       writeError,
       a.substr(0, kDisk),
       {kDiskFull},
       0,
       headNaming(65636, {"ETag", tagA}),
       nullptr,
       -1,
       kDisk},
      {"64 KiB, a resumed run that fills it, then room for the rest",
       {cutAt(whole200(a, {"ETag", tagA}), 40000), rangeOf(40000), rangeOf(kDisk)},
       {"", "bytes=40000-", "bytes=" + std::to_string(kDisk) + "-"},
       0,
       a,
       {kDiskFull},
       2,
       headA,
       roomAtTheSecondResume,
       -1,
       kDisk},
      {"64 KiB, a start over whose new edition does not fit",
       {cutAt(whole200(a, {"ETag", tagA}), 40000), whole200(b, {"ETag", tagB})},
       {"", "bytes=40000-"},
       writeError,
       b.substr(0, kDisk),
       {kStartedOverOnAWholeFile, kDiskFull},
       1,
       headA,
       nullptr,
       -1,
       kDisk},
      // room: none at a resume but what the file's last page holds (its 40 000
      // bytes fill 40 960).
      {"full while paused, then room for the rest",
       {silentAfter(whole200(a, {"ETag", tagA}), 40000), rangeOf(40000), rangeOf(40960)},
       {"", "bytes=40000-", "bytes=40960-"},
       0,
       a,
       {kDiskFull},
       2,
       headA,
       fullAtTheFirstResume,
       40000,
       kDisk},
      {"full after a failed run, then room for the rest",
       {cutAt(whole200(a, {"ETag", tagA}), 40000), rangeOf(40000), rangeOf(40960)},
       {"", "bytes=40000-", "bytes=40960-"},
       0,
       a,
       {kDiskFull},
       2,
       headA,
       fullAtTheFirstResume,
       -1,
       kDisk},
      // A resume that writes nothing ends well on a full disk.
      {"full, a 416 that shows the file whole",
       {resetAfterBody(withoutLength(whole200(a, {"ETag", tagA}))),
        unsatisfied416({"bytes */200000"}, {"ETag", tagA})},
       {"", "bytes=200000-"},
       0,
       a,
       {wholeLine(kSize)},
       1,
       headA,
       [](const Between& between) -> std::string {
         return between.disk->LeaveRoom(0) ? "" : "the disk could not be filled";
       },
       -1,
       256 * 1024},
  };
  runScripted(std::vector<ScriptedRow>(std::begin(rows), std::end(rows)));
}

// A file that another hand replaces, or cuts short, while its run writes:
// not every byte that came is at the path, and the run fails with a write
// error instead of ending well, its log line saying why; it reports what
// the path's file holds. The bodies take 2 s.
TEST_F(HttpTransfersTest, AFileReplacedOrCutShortWhileItsRunWritesFailsTheRun) {
  constexpr size_t kSize = 150000;
  writeFile(root() + "/slow-edition.bin", randomBytes(kSize, 26));
  HttpResponse slow = standin::HttpFile("/slow-edition.bin");
  slow.set_bytes_per_second(75000);
  standin().control().Respond(standin::kHttpRequest, slow, {{"method", "GET"}});
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> act;
    std::string line;  // the log line's start
  } cases[] = {
      {"replaced by another file",
       [](const std::string& path) {
         writeFile(path + ".other", "another file");
         return ::rename((path + ".other").c_str(), path.c_str()) == 0;
       },
       "the path no longer names the file that was written: the run fails"},
      {"cut short", [](const std::string& path) { return ::truncate(path.c_str(), 0) == 0; },
       "the file holds "},
  };
  std::list<RecordingSink> sinks;  // outlive the transfers, whose worker calls them
  LogLines log;
  HttpTransfers transfers(/*ownThread=*/true, log.function());
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    HeadResult head;
    paths.push_back(target(std::string("while-written-") + c.name));
    ASSERT_TRUE(transfers.start(transfers.prepare(url("/slow-edition.bin"), paths.back(), &head),
                                &sinks.emplace_back()))
        << head.error;
  }
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return fileSize(paths[0]) > 10000 && fileSize(paths[1]) > 10000; }));
  for (size_t i = 0; i < paths.size(); ++i) ASSERT_TRUE(cases[i].act(paths[i])) << cases[i].name;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    for (RecordingSink& sink : sinks) {
      if (sink.ends().empty()) return false;
    }
    return true;
  }));
  const std::vector<std::string> lines = log.take();
  auto sink = sinks.begin();
  for (size_t i = 0; i < paths.size(); ++i, ++sink) {
    SCOPED_TRACE(cases[i].name);
    const TransferEnd end = sink->ends().back();
    EXPECT_FALSE(end.ok);
    EXPECT_EQ(end.curlCode, 23 /* CURLE_WRITE_ERROR */);
    EXPECT_EQ(end.fileBytes, static_cast<double>(fileSize(paths[i])));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.compare(0, cases[i].line.size(), cases[i].line) == 0;
                            }),
              1);
  }
  EXPECT_EQ(readFile(paths[0]), "another file");
  EXPECT_EQ(lines.size(), 2u);
}

// The stall time-out ends a run that receives nothing, and only such a run,
// on one engine with a short time-out, at once: a connection that does not
// open (a server whose queue of connections is full drops the request's
// first packet, again and again) ends broken with nothing written; a
// transfer paused for longer than the time-out waits for nothing and its
// resume has the whole time-out again; a body whose bytes keep coming for
// longer than the time-out ends well.
TEST_F(HttpTransfersTest, TheStallTimeOutEndsOnlyARunThatReceivesNothing) {
  // A listener that takes one connection into its queue and no more; its
  // first answers the HEAD request.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::thread headAnswer([listener] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char request[4096];
    std::string got;
    for (ssize_t n; got.find("\r\n\r\n") == std::string::npos &&
                    (n = ::recv(fd, request, sizeof request, 0)) > 0;)
      got.append(request, static_cast<size_t>(n));
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  // The paused one's first body, and a slow one that takes 3 s.
  standin().control().Respond(standin::kHttpRequest, slowFile(8 * 1000),
                              {{"method", "GET"}, {"path", "/data.bin"}}, /*times=*/1);
  const std::string slowBytes = randomBytes(150000, 27);
  writeFile(root() + "/slow-but-steady.bin", slowBytes);
  HttpResponse slow = standin::HttpFile("/slow-but-steady.bin");
  slow.set_bytes_per_second(50000);
  standin().control().Respond(standin::kHttpRequest, slow, {{"path", "/slow-but-steady.bin"}});

  std::list<RecordingSink> sinks;  // outlive the transfers, whose worker calls them
  LogLines log;
  HttpTransfers transfers(/*ownThread=*/true, log.function(), kTestStallMs);
  HeadResult head;
  const std::string neverPath = target("never-connected.bin");
  PreparedTransfer never = transfers.prepare(
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/file", neverPath, &head);
  headAnswer.join();
  ASSERT_TRUE(never) << head.error;
  // The queue's one place taken.
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  RecordingSink& neverSink = sinks.emplace_back();
  transfers.start(std::move(never), &neverSink);
  const std::string pausedPath = target("paused-past-the-stall.bin");
  RecordingSink& pausedSink = sinks.emplace_back();
  Transfer* paused =
      transfers.start(transfers.prepare(url("/data.bin"), pausedPath, &head), &pausedSink);
  ASSERT_TRUE(paused) << head.error;
  const std::string slowPath = target("slow-but-steady.bin");
  RecordingSink& slowSink = sinks.emplace_back();
  Transfer* slowTransfer =
      transfers.start(transfers.prepare(url("/slow-but-steady.bin"), slowPath, &head), &slowSink);
  ASSERT_TRUE(slowTransfer) << head.error;

  ASSERT_TRUE(testsupport::WaitFor([&] { return fileSize(pausedPath) > 4000; }));
  transfers.pause(paused);
  ASSERT_TRUE(testsupport::WaitFor([&] { return transfers.pendingCommand(paused) == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(kTestStallMs + 500));
  EXPECT_TRUE(pausedSink.ends().empty()) << "the paused transfer ended";
  transfers.resume(paused);
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return !pausedSink.ends().empty() && !slowSink.ends().empty(); }));
  // The run that never connected is judged by the slow one, not by the
  // test's event wait: its stall time-out came at least a second before the
  // slow body ended (the body takes 3 s and began after it), and the worker
  // ends stalled runs in each pass after the runs that curl ended, so once a
  // pass after the slow one's end has run (it takes the command below at its
  // end; a pause of an ended transfer does nothing), the never connected run
  // has ended.
  transfers.pause(slowTransfer);
  ASSERT_TRUE(testsupport::WaitFor([&] { return transfers.pendingCommand(slowTransfer) == 0; }));
  ASSERT_FALSE(neverSink.ends().empty()) << "no stall time-out ended the run that never connected";

  const TransferEnd neverEnd = neverSink.ends().back();
  EXPECT_FALSE(neverEnd.ok);
  EXPECT_EQ(neverEnd.curlCode, 28 /* CURLE_OPERATION_TIMEDOUT */);
  EXPECT_EQ(neverEnd.status, 0);
  EXPECT_EQ(neverEnd.fileBytes, 0);
  EXPECT_EQ(fileSize(neverPath), 0);
  EXPECT_TRUE(pausedSink.ends().back().ok) << pausedSink.ends().back().curlCode;
  EXPECT_TRUE(readFile(pausedPath) == served_) << "the paused one's file holds other bytes";
  EXPECT_TRUE(slowSink.ends().back().ok) << slowSink.ends().back().curlCode;
  EXPECT_TRUE(readFile(slowPath) == slowBytes) << "the slow one's file holds other bytes";
  EXPECT_EQ(log.take(), std::vector<std::string>{stalledLine(kTestStallMs)});
  ::close(waiting);
  ::close(listener);
}

// A download paused while its first body arrives, then resumed after the
// server's file took another edition: the download starts over (on the
// whole new file, or on a 206 of the new edition) while its file is still
// open where the held bytes ended, not for appending. The new edition is
// written from the file's start: the file ends exactly the new edition.
TEST_F(HttpTransfersTest, AStartOverAfterAPauseWritesTheNewEditionFromTheFilesStart) {
  constexpr size_t kSize = 200000;
  const std::string first = randomBytes(kSize, 4), second = randomBytes(kSize, 5);
  const std::string tag1 = "\"p1\"", tag2 = "\"p2\"";
  const std::string file = "/paused-edition.bin";
  // The first body would take 25 s: the pause comes long before its end,
  // also on a loaded machine.
  HttpResponse slowFirst = fileWith(file, {"ETag", tag1});
  slowFirst.set_bytes_per_second(8 * 1000);
  struct Case {
    const char* name;
    HttpResponse after;  // every GET's answer after the pause
    size_t gets;
    std::string logged;
  } cases[] = {
      {"the whole new file, If-Range honoured", fileWith(file, {"ETag", tag2}), 2,
       kStartedOverOnAWholeFile},
      {"a 206 of the new edition, If-Range ignored",
       ignoringIfRange(fileWith(file, {"ETag", tag2})), 3, kStartedOverOnAnotherEdition},
  };
  std::list<RecordingSink> sinks;  // outlive the transfers, whose worker calls them
  LogLines log;
  HttpTransfers transfers(/*ownThread=*/true, log.function());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(root() + file, first);
    startCase(&log);
    standin().control().Respond(standin::kHttpRequest, slowFirst, {{"method", "GET"}},
                                /*times=*/1);
    RecordingSink& sink = sinks.emplace_back();
    HeadResult head;
    const std::string path = target(std::string("paused-") + c.name);
    Transfer* transfer = transfers.start(transfers.prepare(url(file), path, &head), &sink);
    ASSERT_TRUE(transfer) << head.error;
    ASSERT_TRUE(testsupport::WaitFor([&] { return fileSize(path) > 4000; }));
    transfers.pause(transfer);
    ASSERT_TRUE(testsupport::WaitFor([&] { return transfers.pendingCommand(transfer) == 0; }));

    writeFile(root() + file, second);
    standin().control().Respond(standin::kHttpRequest, c.after, {{"method", "GET"}});
    transfers.resume(transfer);
    ASSERT_TRUE(testsupport::WaitFor([&] { return !sink.ends().empty(); }));
    const TransferEnd end = sink.ends()[0];
    EXPECT_TRUE(end.ok) << end.curlCode;
    EXPECT_EQ(end.fileBytes, kSize);
    const std::string saved = readFile(path);
    EXPECT_EQ(saved.size(), kSize);
    EXPECT_TRUE(saved == second) << "the file holds other bytes";
    const auto got = gets();
    ASSERT_EQ(got.size(), c.gets);
    EXPECT_NE(got[1].range(), "") << "the pause came before the first body's end";
    EXPECT_EQ(headerOf(got[1], "If-Range"), tag1);
    EXPECT_EQ(log.take(), linesOf(c.logged));
  }
}

TEST_F(HttpTransfersTest, PauseAndResumeContinueTheFileFromItsEndWithARangeRequest) {
  standin().control().Respond(standin::kHttpRequest, slowFile(1500 * 1000), {{"method", "GET"}});
  RecordingSink sink;  // outlives the transfers, whose worker calls it
  HttpTransfers transfers;
  HeadResult head;
  const std::string path = target("paused.bin");
  Transfer* transfer = transfers.start(transfers.prepare(url("/data.bin"), path, &head), &sink);
  ASSERT_TRUE(transfer) << head.error;
  ASSERT_TRUE(testsupport::WaitFor([&] { return fileSize(path) > 300 * 1000; }));

  // The pause takes the transfer out at the worker's next pass, with the data
  // still flowing meanwhile: the file, not the last report, is the truth.
  transfers.pause(transfer);
  ASSERT_TRUE(testsupport::WaitFor([&] { return transfers.pendingCommand(transfer) == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long long held = fileSize(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(fileSize(path), held) << "a paused transfer writes nothing";
  ASSERT_LT(held, static_cast<long long>(kFileSize));

  const size_t reportsBefore = sink.count();
  transfers.resume(transfer);
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return fileSize(path) == static_cast<long long>(kFileSize); }));
  ASSERT_TRUE(testsupport::WaitFor([&] { return ended(sink); }));
  EXPECT_EQ(readFile(path), served_);

  auto got = gets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].range(), "");
  EXPECT_EQ(got[1].range(), "bytes=" + std::to_string(held) + "-");
  // After the resume libcurl counts from the resume point: its total is what
  // was left.
  auto reports = sink.reports();
  EXPECT_EQ(reports.back().total, static_cast<double>(kFileSize - held));
  EXPECT_GT(reports.size(), reportsBefore);
}

TEST_F(HttpTransfersTest, PauseAndStartBeforeTheNextPassApplyOnlyTheResume) {
  standin().control().Respond(standin::kHttpRequest, slowFile(4 * 1000 * 1000),
                              {{"method", "GET"}});
  RecordingSink sink;
  HttpTransfers transfers(/*ownThread=*/false);
  HeadResult head;
  const std::string path = target("replaced.bin");
  Transfer* transfer = transfers.start(transfers.prepare(url("/data.bin"), path, &head), &sink);
  ASSERT_TRUE(transfer) << head.error;
  while (fileSize(path) < 100 * 1000) transfers.runPass();

  transfers.pause(transfer);
  EXPECT_EQ(transfers.pendingCommand(transfer), static_cast<int>(HttpTransfers::Command::Pause));
  transfers.resume(transfer);
  EXPECT_EQ(transfers.pendingCommand(transfer), static_cast<int>(HttpTransfers::Command::Resume));
  transfers.runPass();
  EXPECT_EQ(transfers.pendingCommand(transfer), 0);

  testsupport::PollUntil([&] { return ended(sink); }, 30000, [&] { transfers.runPass(); });
  EXPECT_EQ(readFile(path), served_);
  EXPECT_EQ(gets().size(), 1u) << "the transfer went on in one request";
}

TEST_F(HttpTransfersTest, ACancelledTransferReportsNothingMoreAndKeepsItsPartialFile) {
  standin().control().Respond(standin::kHttpRequest, slowFile(1000 * 1000),
                              {{"path", "/slow.bin"}});
  const int descriptorsBefore = openDescriptors();
  {
    HttpTransfers transfers;
    RecordingSink running, finished;
    HeadResult head;
    Transfer* cut =
        transfers.start(transfers.prepare(url("/slow.bin"), target("cut.bin"), &head), &running);
    ASSERT_TRUE(cut) << head.error;
    Transfer* whole =
        transfers.start(transfers.prepare(url("/data.bin"), target("whole.bin"), &head), &finished);
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return fileSize(target("cut.bin")) > 100 * 1000 && ended(finished); }));

    transfers.cancel(cut);
    const size_t reports = running.count();
    // A transfer that ended has closed its file; its cancel must not again.
    transfers.cancel(whole);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(running.count(), reports);
    const long long partial = fileSize(target("cut.bin"));
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, static_cast<long long>(kFileSize));
    EXPECT_EQ(readFile(target("cut.bin")), served_.substr(0, static_cast<size_t>(partial)));
    EXPECT_EQ(readFile(target("whole.bin")), served_);
  }
  EXPECT_LE(openDescriptors(), descriptorsBefore) << "every file and socket closed";
}

// A program that the desktop starts (a browser, through Qt, which closes
// nothing) inherits nothing of the engine: neither the multi handle's own
// descriptors nor the connection of a transfer under way.
TEST_F(HttpTransfersTest, TheEngineHoldsNoDescriptorThatAStartedProgramWouldInherit) {
  standin().control().Respond(standin::kHttpRequest, slowFile(200 * 1000), {{"method", "GET"}});
  // What this process was handed by its parent.
  const std::vector<testsupport::Descriptor> given = testsupport::InheritableDescriptors();
  RecordingSink sink;  // outlives the transfers, whose worker calls it
  HttpTransfers transfers;
  HeadResult head;
  const std::string path = target("held.bin");
  Transfer* transfer = transfers.start(transfers.prepare(url("/data.bin"), path, &head), &sink);
  ASSERT_TRUE(transfer) << head.error;
  ASSERT_TRUE(testsupport::WaitFor([&] { return fileSize(path) > 0; }));
  const std::vector<testsupport::Descriptor> added = testsupport::InheritableBeyond(given);
  EXPECT_TRUE(added.empty()) << testsupport::Describe(added);
  transfers.cancel(transfer);
}

TEST_F(HttpTransfersTest, OnlyWebAddressesAreFetchedAndUntrustedCertificatesFail) {
  writeFile(target("local.txt"), "a local file");
  struct Case {
    std::string url;
    int curlCode;
  } cases[] = {
      {"file://" + target("local.txt"), 1 /* CURLE_UNSUPPORTED_PROTOCOL */},
      {"FILE://" + target("local.txt"), 1},
      {"ftp://127.0.0.1/data.bin", 1},
      {"gopher://127.0.0.1/", 1},
      {url("/data.bin", /*tls=*/true), 60 /* CURLE_PEER_FAILED_VERIFICATION */},
  };
  HttpTransfers transfers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HeadResult head;
    const std::string path = target("refused.bin");
    std::remove(path.c_str());
    EXPECT_FALSE(transfers.prepare(c.url, path, &head));
    EXPECT_FALSE(head.ok);
    EXPECT_EQ(head.curlCode, c.curlCode) << head.error;
    EXPECT_EQ(fileSize(path), -1) << "no file is made";
  }
  EXPECT_TRUE(requests().empty()) << "the TLS handshake ended before any request";
}

TEST_F(HttpTransfersTest, AHeadRequestWithoutAnswerEndsAtItsTimeOut) {
  standin().control().Delay(standin::kHttpRequest, 20000, {{"method", "HEAD"}});
  HttpTransfers transfers;
  HeadResult head;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      transfers.prepare(url("/data.bin"), target("late.bin"), &head, /*headTimeoutMs=*/300));
  EXPECT_EQ(head.curlCode, 28 /* CURLE_OPERATION_TIMEDOUT */);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

TEST_F(HttpTransfersTest, AFailedTransferResumesAtTheEndOfItsFileAlsoPastTwoGibibytes) {
  // A sparse file of 2 GiB and 5000 bytes whose last 5000 bytes are data.
  const long long big = (1LL << 31) + 5000;
  const std::string tail = served_.substr(0, 5000);
  {
    int fd = ::open((root() + "/big.bin").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), big - 5000), 5000);
    ::close(fd);
  }
  // The first body breaks off after 1000 bytes.
  HttpResponse cut = standin::HttpFile("/big.bin");
  cut.set_cut_after(1000);
  standin().control().Respond(standin::kHttpRequest, cut, {{"method", "GET"}}, /*times=*/1);

  RecordingSink sink;  // outlives the transfers, whose worker calls it
  HttpTransfers transfers;
  HeadResult head;
  const std::string path = target("big.bin");
  Transfer* transfer = transfers.start(transfers.prepare(url("/big.bin"), path, &head), &sink);
  ASSERT_TRUE(transfer) << head.error;
  EXPECT_EQ(head.size, static_cast<double>(big));
  ASSERT_TRUE(testsupport::WaitFor([&] { return fileSize(path) == 1000; }));
  ASSERT_TRUE(testsupport::WaitFor([&] { return gets().size() == 1; }));
  ASSERT_TRUE(testsupport::WaitFor([&] { return sink.ends().size() == 1; }));

  // The file got further than 2 GiB meanwhile (as after an earlier run).
  ASSERT_EQ(::truncate(path.c_str(), big - 3000), 0);
  transfers.resume(transfer);
  ASSERT_TRUE(testsupport::WaitFor([&] { return fileSize(path) == big; }));
  auto got = gets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].range(), "bytes=" + std::to_string(big - 3000) + "-");
  std::string end(3000, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_EQ(::pread(fd, &end[0], end.size(), big - 3000), 3000);
  ::close(fd);
  EXPECT_EQ(end, tail.substr(2000));
  std::remove(path.c_str());
  std::remove((root() + "/big.bin").c_str());
}

// A FIFO where a download's file is opened, when the transfer is prepared or
// when a failed one is resumed, is not waited for (the open would hold the
// thread, the GUI's or the worker's, until a reader came) and is not written
// to: the transfer fails with a write error at its first data, as one whose
// file cannot be opened, and the FIFO stays as it was. With its read end
// held, the open for appending no longer waits nor fails by itself: only the
// check of the file's type refuses it. A 416 naming the bytes that the file
// held as its whole length shows nothing of a FIFO: the download starts over,
// and fails the same way.
TEST_F(HttpTransfersTest, AFifoAtTheTargetIsNotWaitedForAndTheTransferFailsWithAWriteError) {
  constexpr int kWriteError = 23;  // CURLE_WRITE_ERROR
  HttpResponse cut = standin::HttpFile("/data.bin");
  cut.set_cut_after(1000);
  // A whole body of 1000 bytes without a length, taken as cut by its reset;
  // the server names it whole at the resume.
  const HttpResponse wholeButReset =
      resetAfterBody(withoutLength(cutAt(fileWith("/data.bin", {"ETag", kDataTag}), 1000)));
  const HttpResponse wholeAt416 = withHeaders(standin::HttpAnswer(416, ""),
                                              {"Content-Range", "bytes */1000", "ETag", kDataTag});
  struct Case {
    const char* name;
    bool resumed;        // put there before a failed transfer is resumed
    bool readerHeld;     // its read end open all along
    bool at416 = false;  // the first body is whole but reset; the resume gets wholeAt416
  } cases[] = {
      {"when the transfer is prepared", false, false},
      {"at the resume of a failed transfer", true, false},
      {"at the resume of a failed transfer, read end held", true, true},
      {"at the resume of a failed transfer that a 416 names whole", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool resumed = c.resumed;
    standin().control().Clear();
    const std::string path = target(std::string("fifo-") + c.name);
    std::remove(path.c_str());
    std::unique_ptr<testsupport::Fifo> fifo;
    auto makeFifo = [&] {
      fifo.reset(new testsupport::Fifo(path));
      return fifo->made();
    };
    RecordingSink sink;  // outlives the transfers, whose worker calls it
    HttpTransfers transfers;
    if (!resumed) {
      ASSERT_TRUE(makeFifo());
    }
    // prepare() opens the file on the calling thread: here a thread of its
    // own, so that an open that waits does not hold the test.
    PreparedTransfer prepared;
    HeadResult head;
    std::atomic<bool> returned{false};
    std::thread preparing([&] {
      prepared = transfers.prepare(url("/data.bin"), path, &head);
      returned = true;
    });
    const bool prompt = testsupport::WaitFor([&] { return returned.load(); });
    if (!prompt) fifo->ReleaseWriter();
    preparing.join();
    ASSERT_TRUE(prompt) << "prepare waited for a reader of the FIFO";
    ASSERT_TRUE(prepared) << head.error;

    if (resumed) {
      standin().control().Respond(standin::kHttpRequest, c.at416 ? wholeButReset : cut,
                                  {{"method", "GET"}}, /*times=*/1);
    }
    if (c.at416) {
      standin().control().Respond(standin::kHttpRequest, wholeAt416, {{"range", "bytes=1000-"}});
    }
    Transfer* transfer = transfers.start(std::move(prepared), &sink);
    if (resumed) {
      ASSERT_TRUE(testsupport::WaitFor([&] { return sink.ends().size() == 1; }));
      ASSERT_EQ(sink.ends()[0].fileBytes, 1000);
      ASSERT_EQ(std::remove(path.c_str()), 0);
      ASSERT_TRUE(makeFifo());
      if (c.readerHeld) {
        fifo->ReleaseWriter();
        ASSERT_TRUE(fifo->readerOpen());
      }
      transfers.resume(transfer);
    }
    const size_t runs = resumed ? 2 : 1;
    const bool ended = testsupport::WaitFor([&] { return sink.ends().size() == runs; });
    if (!ended) fifo->ReleaseWriter();  // the worker waits in its open
    ASSERT_TRUE(ended) << "the worker waited for a reader of the FIFO";
    const TransferEnd end = sink.ends().back();
    EXPECT_FALSE(end.ok);
    EXPECT_EQ(end.curlCode, kWriteError);
    EXPECT_TRUE(fifo->present());
    EXPECT_EQ(fifo->drained(), 0u) << "the download wrote into the FIFO";
  }
}

}  // namespace
