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
// The file. A run writes the file that its path names. Every write is
// checked, and what the file holds after a pause or a run's end is its size
// as the file gives it, never a count of bytes handed on. A run fails with
// a write error (CURLE_WRITE_ERROR) where its bytes did not all reach the
// file, or the file could not be opened, emptied, cut back or closed, or
// its path no longer names it; its log line says which. A run whose file
// cannot be opened (at the start of a prepared transfer, or at a resume of
// a failed one), and a resume of a paused one whose path no longer names
// its file (moved, removed, or replaced by a folder or another file), fail
// at once with no request, and the held edition and bytes stay as they
// were; the next resume opens what the path then holds.
//
// Evidence: a download ends well only on evidence that its file holds every
// byte of one edition of the server's file. Where an answer to a resumed run
// cannot show that and a request for the whole file could, the download
// starts over at once; where nothing can (a server that contradicts itself,
// or never sends the whole file), the run fails and may be resumed. A
// download never ends well without the evidence, but for two cells of the
// tables below where none can be had from the server: "none held" (the held
// bytes named no validator, or a weak tag alone: nothing tells editions
// apart) and a body of no known length closed cleanly (a clean close in its
// middle cannot be told from its end). It never loops within a run: it
// starts over only from a resumed run, with a request for the whole file,
// whose answer never starts it over again, and it goes on past a range's
// end a bounded number of times (kMaxGoOnsPerRun).
//
// An answer is judged at the end of its header. One whose connection
// breaks, or stalls, before that is no answer: the run is broken, nothing
// of it is judged, and the file keeps what it held. A run that receives no
// byte for the stall time-out (kStallTimeoutMs unless the engine was made
// with another), from its request on, so also a connection that does not
// open, ends broken (CURLE_OPERATION_TIMEDOUT) and keeps its bytes for a
// resume; a paused transfer waits for nothing.
//
// A run for the whole file (the first, and one that starts over) takes a
// success answer other than 206 whole, as the file's first bytes; any other
// answer fails it (a redirect, an error page, a 206 to a request without a
// range, a 416), and so does one that names ETag, Last-Modified,
// Content-Range or Content-Length twice with two values. A resumed run asks
// for the bytes past those the file holds (Range, with If-Range: the held
// bytes' strong ETag, else their Last-Modified; a weak ETag is no validator
// for a range).
//
// Editions. The held bytes' validators are those of the answer that began
// the file. An answer to a resumed run shows:
//   another   - it names another ETag (a weak tag's mark aside) or another
//               Last-Modified than the held bytes;
//   same      - else, where the held bytes named a strong ETag: it names
//               that same strong ETag (the same text marked weak does not
//               show it); where they named no strong ETag but a
//               Last-Modified: it names that Last-Modified;
//   unshown   - else, where the held bytes named a strong ETag or a
//               Last-Modified: it shows neither (it names none, the weak
//               form of the tag, or only the Last-Modified beside a held
//               strong tag);
//   none held - the held bytes named neither (no validator, or a weak tag
//               alone): nothing tells the editions apart;
//   two       - it names ETag, Last-Modified, Content-Range or
//               Content-Length twice with two values (also as one list,
//               "Content-Length: 150000, 200000"): it shows no edition, no
//               range and no length. The same value repeated is one value.
// A value with a control character counts as none.
//
// Every answer to a resumed run (judged at the end of its header):
//
//   answer \ edition shown           same      another  unshown  none held  two
//   206 of the rest                  continue  over     over     continue   over
//   206 of another range             over      over     over     over       over
//   200                              over      over     over     over       over
//   416 that shows the file whole    whole     over     over     whole      over
//   any other 416                    over      over     over     over       over
//   any other answer                 fail      fail     fail     fail       fail
//
//   continue - its body is written after the held bytes; its end is judged
//              below.
//   over     - the download starts over: the held bytes go. A 200 is the
//              whole file and is taken at once as the new first run; any
//              other answer is not read further, and a request for the
//              whole file follows at once, with no end reported between.
//   whole    - the run ends well with the file as it is; nothing of the
//              answer is written or reported as progress.
//   fail     - the run fails; nothing of the answer is written.
// "206 of the rest": one Content-Range "bytes first-last/total" (total "*"
// when unknown) whose first byte is the first one past those held, with a
// Content-Length, where it names one, of just that range, and, where an
// answer of the held edition named the file's length (a 200's
// Content-Length, an earlier 206's total), that total (or "*") and a range
// within it. Where only the HEAD request named a length (it may be wrong),
// the 206's total sets the file's length, and a range past it shows it
// wrong. "206 of another range": any other 206 (another first byte,
// another total, a Content-Length beside the range that differs from it, a
// multipart answer); a request for the whole file settles it. "416 that
// shows the file whole": one well-formed Content-Range "bytes */N" with N
// the bytes held, no answer of the held edition having named another
// length, and the file open.
//
// A body's end, for an answer whose body is written (a 200 of a run for the
// whole file, a 206 that continues the file):
//
//   its length \ how it ended          at its end  short of it  broken
//   named, at the file's end           whole       cut          cut
//   a 206's range before the file's    cut         cut          cut
//     known end
//   a 206's range, the file's length   go on       cut          cut
//     unknown
//   chunked                            whole       -            cut
//   none, a HEAD length of its edition whole       cut          cut
//   none, no HEAD length of its        whole       -            cut
//     edition
//
//   "named": a 200's Content-Length, a 206's range where the file's length
//   is known. "at its end": the body reached it (a chunked body its last
//   chunk; one without a length a clean close, at or past the HEAD length:
//   a body past it shows the HEAD wrong). "broken": the connection failed
//   (libcurl's error, a reset). A body that runs past its named length or
//   range is refused while it arrives, and what it wrote is taken back.
//   whole  - the run ends well.
//   cut    - the run fails like a broken connection (CURLE_PARTIAL_FILE
//            where libcurl saw none) and keeps what came, for a resume.
//   go on  - a range's end is no evidence of the file's end: the run goes
//            on at once with a request from the new end, with no end
//            reported between; it ends when a 206 names the total or a 416
//            shows the file whole. Each answer brings bytes. A run goes on
//            at most kMaxGoOnsPerRun times; past that it ends cut, and a
//            resume continues.
// The HEAD request's length (none where it named two) is of the edition
// that the HEAD named: it judges a body without a length unless that answer
// names another ETag or Last-Modified than the HEAD did, also after a start
// over. Where no length of the edition is known at all, a body that the
// server closes cleanly is whole, as HTTP defines it: a clean close in its
// middle cannot be told from its end. Where the HEAD's and an answer's
// lengths differ, the log function gets one line with both; a start over,
// a file found whole at a 416, a stall, a run stopped at its bound of going
// on, and a file that could not be opened or written get one line each,
// which says why.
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
// again. No thread holds both locks at once.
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
  // its known length and for a header cut before its end, 23
  // (CURLE_WRITE_ERROR) for a file that could not be opened, written,
  // emptied, cut back or closed, or whose path no longer names it, 28
  // (CURLE_OPERATION_TIMEDOUT) for a run that stalled.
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
  // the file over). Only for an answer whose body is written (and before
  // any answer, with total and now 0); a 206 of a file whose length is not
  // known names total 0.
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
  // A run that receives no byte for this long ends broken (the header's
  // comment above); tests make an engine with a shorter one.
  static constexpr long kStallTimeoutMs = 60000;
  // The most times a run goes on past a range's end at once (the body's
  // end table above).
  static constexpr int kMaxGoOnsPerRun = 32;

  enum class Command : int { Pause = 1, Cancel = 2, Resume = 3 };

  // Takes a line about a transfer (its address as given, and the line):
  // lengths that disagree, a download that starts over, a file found whole
  // at a 416, a run that stalled, a file that could not be written. Called
  // on the worker thread.
  using LogFunction = std::function<void(const std::string& url, const std::string& line)>;

  // ownThread false: no worker thread; the caller runs the passes with
  // runPass() (tests that must place commands between passes).
  // stallTimeoutMs: how long a run may receive nothing.
  explicit HttpTransfers(bool ownThread = true, LogFunction log = {},
                         long stallTimeoutMs = kStallTimeoutMs);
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
  // gives a transfer, whose run fails at once with a write error.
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
  // Starts a run of the transfer (its first, or a resume): into the multi
  // handle, or, where its file is not open, failed at once with the log
  // line cannotRun.
  void startRun(Transfer* transfer, const std::string& cannotRun);
  // The done message of a run: out of the multi handle, the run judged, and
  // it goes on or ends (endRun).
  void endTransfer(Transfer* transfer, int result);
  // Ends the run: its file's size taken and the file closed, its end
  // reported.
  void endRun(Transfer* transfer, long status, int result);
  // Ends the runs that received nothing for the stall time-out (*ended then
  // true); the time in ms until the next may stall (-1 when none runs).
  long endStalledRuns(bool* ended);

  const LogFunction m_log;
  const long m_stallTimeoutMs;
  void* m_multi = nullptr;  // CURLM*
  std::thread m_worker;
  bool m_stop = false;  // under m_mutex

  std::mutex m_mutex;  // guards m_stop and m_pending
  Pending m_pending;

  // Worker only: every transfer handed over and not yet cancelled.
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> m_transfers;
};

}  // namespace desk
