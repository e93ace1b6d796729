// HttpTransfers: the engine of the desktop's HTTP downloads. One libcurl
// multi handle worked by one worker thread runs every transfer; the thread
// that starts downloads (the GUI thread) hands new transfers and the commands
// pause, cancel and resume to the worker through one table under a lock, and
// receives progress and each run's end through each transfer's sink.
//
// A transfer (Transfer*, its identity everywhere) lives from prepare() until
// the worker applies its cancel. Its states:
//   running  - in the multi handle, file open
//   paused   - out of the multi handle, file open at its end
//   ended    - the transfer finished or failed; file closed
// A resume continues the file at its end with a Range request from the
// bytes that the file holds (64-bit), whatever the caller last saw of the
// progress. A resume of a transfer that failed opens its file again and
// continues it the same way; a resume of one that finished, and a pause of
// one that has ended, do nothing.
//
// Answers: a run succeeds only when the server answers with a success
// status (206 for a run that continues a file with a Range request, any
// other 2xx for one without) and the file then holds its whole length,
// where that is known: a 200's Content-Length (the HEAD request's length
// may be wrong and gives way to it), else the HEAD request's, else the
// first total that a 206 named. A 206 must name its range
// (Content-Range "bytes first-last/total", total "*" when unknown): first
// the bytes the file holds, last within the file's known length, total
// that length, and a Content-Length, when it names one, of just that range.
// A 416 to a resumed run whose Content-Range names the bytes the file holds
// as the file's whole length ("bytes */total"), and no other edition than
// theirs (below), nor another length than an answer of theirs named (a
// 200's Content-Length, a 206's total; not the HEAD request's, which may be
// wrong), ends the run well with the file as it is: the run before
// got the whole file but could not tell (a body without a length ended by
// a reset, or short of a HEAD length that was wrong); nothing of the 416 is
// written, and the log function gets a line. Any other answer (a
// redirect, an error page, any other 416, a 206 to a request without a
// range, a 206 of another range or of none) ends the run as failed at
// once: nothing of it is written to the file and its numbers are not
// reported as progress. A body that runs past its range or the file's
// known length fails the same way, and what it wrote is taken back; one
// that leaves the file short of its range or its known length fails like a
// broken connection (CURLE_PARTIAL_FILE) and keeps what came, for a resume.
// With no length known at all, a body that ends cleanly is the whole file.
// The HEAD request's length gives way to what the answer shows: a chunked
// 200 is whole at its last chunk (libcurl fails one that is cut), and a 200
// without a length that runs past the HEAD request's length shows that
// length wrong, so that the run is whole when the connection closes; one
// that ends short of it is cut. Where the two lengths differ, the log
// function gets one line with both. Once the download starts over (below)
// the HEAD request's length, of the edition whose bytes went, no longer
// holds: the new answer is judged on its own, and no line names it.
//
// Editions: a resumed run carries the validator of the answer whose bytes
// the file holds, so that it never joins two editions of the server's file:
// If-Range with that answer's strong ETag, else its Last-Modified (a weak
// ETag is no validator for a range). A 200 to a resumed run (the validator
// failed, or the server ignores ranges) starts the download over: the bytes
// held go, and the 200 is taken whole and judged as a first run. Where the
// bytes held came with a validator, a 206 is written after them only when
// it names the same one: the same ETag (a weak tag's mark aside) or the
// same Last-Modified, and neither of them differing. A 206 whose ETag or
// Last-Modified differs, or that names none of them (none at all, or one
// with a control character, which counts as none), is not written: the run
// ends unreported and the download starts over at once with a request for
// the whole file. The file is emptied and written from its start, also
// where a pause left it open at its end. Where the server named no
// validator, a resume continues the file as it is: a file changed on the
// server between runs is not noticed then.
//
// Addresses: only http and https are fetched; the server's certificate and
// host name are checked. Redirections are not followed: a redirect fails.
//
// Threads: prepare() runs its HEAD request on the calling thread and waits
// for it. start(), pause(), cancel() and resume() may be called from any one
// thread; they only fill the command table (under m_mutex) and wake the
// worker, so a call never waits longer than the worker holds the lock to
// take the table. The worker owns the multi handle, the easy handles while
// they are in it and every open file. Sinks are called on the worker thread
// under their transfer's own lock (Transfer::sinkMutex), which cancel() takes
// to detach the sink: once cancel() has returned, the sink is never called
// again. Lock order: Transfer::sinkMutex, then m_mutex (never both held by
// the worker).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace desk {

// How a run of a transfer ended.
struct TransferEnd {
  // The server answered with success and the body arrived whole.
  bool ok = false;
  // What the target file holds now.
  double fileBytes = 0;
  // The answer's HTTP status; 0 when none came.
  long status = 0;
  // libcurl's code of the run; 22 (CURLE_HTTP_RETURNED_ERROR) for an answer
  // that was no success or a body past the file's end, 18
  // (CURLE_PARTIAL_FILE) for a body that left the file short of its range or
  // its known length.
  int curlCode = 0;
};

// What a transfer reports while it runs. Called on the worker thread.
class TransferSink {
 public:
  virtual ~TransferSink();
  // libcurl's progress of the transfer's current run: total, the bytes it
  // expects (0 while unknown; after a resume the bytes left), and now, the
  // bytes received since the run began; offset, the bytes of the file ahead
  // of them (0 for the first run, and from the moment a resumed run starts
  // the file over). Only for a successful answer (and before any answer,
  // with total and now 0).
  virtual void progress(double total, double now, double offset) = 0;
  // A run has ended, well or not; a failed transfer may be resumed.
  virtual void ended(const TransferEnd& end) = 0;
};

struct Transfer;
// Frees a transfer that was prepared but never started.
struct TransferDeleter {
  void operator()(Transfer* transfer) const;
};
using PreparedTransfer = std::unique_ptr<Transfer, TransferDeleter>;

// Result of the HEAD request that prepare() runs.
struct HeadResult {
  bool ok = false;
  // Content-Length of a success answer; -1 when the server named none or
  // the answer was no success (its length is not the file's).
  double size = -1;
  // The answer's HTTP status.
  long status = 0;
  // libcurl's code (0 on success) and its words.
  int curlCode = 0;
  std::string error;
};

class HttpTransfers {
 public:
  // What a pass waits when nothing runs, and when curl names no time-out.
  static constexpr int kIdleWaitMs = 5000;
  static constexpr int kNoTimeoutWaitMs = 980;
  // The longest the HEAD request of prepare() may take.
  static constexpr long kHeadTimeoutMs = 30000;

  enum class Command : int { Pause = 1, Cancel = 2, Resume = 3 };

  // Takes a line about a transfer (its address as given, and the line):
  // lengths that disagree, a download that starts over, a file found whole
  // at a 416. Called on the worker thread.
  using LogFunction = std::function<void(const std::string& url, const std::string& line)>;

  // ownThread false: no worker thread; the caller runs the passes with
  // runPass() (tests that must place commands between passes).
  explicit HttpTransfers(bool ownThread = true, LogFunction log = {});
  // Stops the worker, ends every transfer and closes its file.
  ~HttpTransfers();
  HttpTransfers(const HttpTransfers&) = delete;
  HttpTransfers& operator=(const HttpTransfers&) = delete;

  // True when the multi handle exists.
  bool usable() const { return m_multi != nullptr; }

  // Asks the server for the address's size with a HEAD request (on the
  // calling thread), opens the target file (emptied) and prepares the
  // download. Null (head->ok false) when the address is not http or https
  // or the request failed; no file is made then. A file that cannot be
  // opened, or is no regular file (a FIFO there is not waited for), still
  // gives a transfer, which ends with a write error at its first data.
  PreparedTransfer prepare(const std::string& url, const std::string& path, HeadResult* head,
                           long headTimeoutMs = kHeadTimeoutMs);
  // Hands a prepared transfer to the worker, which owns it from now on;
  // sink may be null. Returns the transfer's identity.
  Transfer* start(PreparedTransfer transfer, TransferSink* sink);

  // Commands, applied at the worker's next pass; each replaces the command
  // still pending for the transfer, except that a pending cancel stays.
  void pause(Transfer* transfer);
  void resume(Transfer* transfer);
  // Also detaches the transfer's sink at once. The transfer must not be used
  // after this call.
  void cancel(Transfer* transfer);

  // The command pending for the transfer, 0 when none (tests).
  int pendingCommand(Transfer* transfer);

  // One pass of the worker: run the transfers, close the files of those that
  // ended, apply the handed-over transfers and commands, and, when none of
  // this happened, wait for the transfers' sockets (up to the time-out above)
  // or a wake-up. Only without an own thread.
  void runPass();

 private:
  struct Pending {
    std::vector<std::pair<Transfer*, TransferSink*>> added;
    std::vector<std::pair<Transfer*, Command>> commands;  // in order given
  };

  void workerLoop();
  // Applies the handed-over transfers and commands; false when there were none.
  bool applyPending();
  void wake();
  void apply(Transfer* transfer, Command command);
  void closeFile(Transfer* transfer);
  // The done message of a run: out of the multi handle, file closed, the
  // run judged and its end reported.
  void endTransfer(Transfer* transfer, int result);

  const LogFunction m_log;
  void* m_multi = nullptr;  // CURLM*
  std::thread m_worker;
  bool m_stop = false;  // under m_mutex

  std::mutex m_mutex;  // guards m_stop and m_pending
  Pending m_pending;

  // Worker only: every transfer handed over and not yet cancelled.
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> m_transfers;
};

}  // namespace desk
