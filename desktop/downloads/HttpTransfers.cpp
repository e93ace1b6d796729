#include "downloads/HttpTransfers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "dvcommon/LinkSafePath.h"
#include "dvcommon/ProcStat.h"

namespace desk {

namespace {

// The validators that an answer names; empty when it names none.
struct Validators {
  std::string etag;
  std::string lastModified;
};

// What the header of an answer said, line by line as it arrives.
struct AnswerHeader {
  std::string contentRange;
  std::string contentLength;
  Validators validators;
  bool chunked = false;
  // It named ETag, Last-Modified, Content-Range or Content-Length twice, with
  // two values: it shows no edition, no range and no length; twoLengths, of
  // Content-Length.
  bool twoValues = false;
  bool twoLengths = false;

  // Reads one header line; a status line begins a new answer (an interim
  // one went before).
  void addLine(const char* data, size_t size);
};

}  // namespace

// One download. Fields below "worker" belong to the worker once the
// transfer is started.
struct Transfer {
  CURL* easy = nullptr;
  std::string url;
  std::string path;
  // The engine's log function; it outlives every transfer.
  const HttpTransfers::LogFunction* log = nullptr;

  std::mutex sinkMutex;
  TransferSink* sink = nullptr;  // under sinkMutex

  // The length that the HEAD request named (-1 when none), and the
  // validators of the edition that it named it of.
  curl_off_t headSize = -1;
  Validators headValidators;

  // worker
  enum class State { Running, Paused, Ended } state = State::Running;
  // The file, open while a run runs or is paused; -1 otherwise, and where it
  // could not be opened (openError then holds why).
  int fd = -1;
  int openError = 0;
  // The bytes in the file: those written and taken by the file, and after a
  // pause or a run's end its size as the file gives it.
  curl_off_t written = 0;

  // The held edition: the validators of the answer that began the file,
  // and the file's whole length where known (-1 otherwise), with what
  // named it. A run ends well only with the file at this length.
  Validators held;
  enum class LengthFrom { None, Head, Answer };
  curl_off_t fullSize = -1;
  LengthFrom lengthFrom = LengthFrom::None;

  // The If-Range header of a resumed run (libcurl keeps the list's address).
  curl_slist* requestHeaders = nullptr;

  // The current run: the bytes the file held when it began (its Range
  // start; 0 for a request for the whole file), the status of its answer
  // (0 until its header has been judged), its header, and what was made of
  // it.
  curl_off_t runOffset = 0;
  long status = 0;
  AnswerHeader answer;
  enum class Take {
    Pending,     // the header has not been judged yet
    Body,        // the body is written to the file
    Refused,     // the run fails; nothing of the answer is written
    StartOver,   // the download starts over with a request for the whole file
    Whole,       // a 416 showed the file whole
    Unwritable,  // the file could not be written, emptied or cut back
  } take = Take::Pending;
  // The log line of a start over.
  std::string startOverLine;
  // Of a taken answer: the file's length past which its body may not run
  // (the end of a 206's range, else the file's whole length; -1 when no
  // length is known).
  curl_off_t rangeEnd = -1;
  CURLcode result = CURLE_OK;
  char error[CURL_ERROR_SIZE] = {};
  // The times the current run went on past a range's end, and when it last
  // received a byte (or made its request).
  int goOns = 0;
  std::chrono::steady_clock::time_point lastByte;

  void note(const std::string& line) const {
    if (log && *log) (*log)(url, line);
  }

  ~Transfer() {
    if (fd >= 0) ::close(fd);
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(requestHeaders);
  }
};

void TransferDeleter::operator()(Transfer* transfer) const { delete transfer; }

TransferSink::~TransferSink() = default;

namespace {

CURLM* multiOf(void* multi) { return static_cast<CURLM*>(multi); }

// The process-wide libcurl set-up, once, before the first handle.
void initCurlOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// A success answer to a run: 206 to a Range request (a run that continues
// the file), any other 2xx otherwise (a 206 there is a part of the file, not
// the file).
bool successStatus(long status, bool ranged) {
  return ranged ? status == 206 : status >= 200 && status < 300 && status != 206;
}

// Reads the value of a Content-Range header from its start.
class ContentRangeReader {
 public:
  explicit ContentRangeReader(const std::string& value) : m_value(value) {}
  // The unit "bytes " (without case).
  bool unit() {
    for (const char* u = "bytes "; *u; ++u, ++m_pos) {
      if (m_pos >= m_value.size() || std::tolower(static_cast<unsigned char>(m_value[m_pos])) != *u)
        return false;
    }
    return true;
  }
  // Digits only, at most 18: no sign, no overflow.
  bool number(curl_off_t* out) {
    const size_t begin = m_pos;
    while (m_pos < m_value.size() && m_value[m_pos] >= '0' && m_value[m_pos] <= '9') ++m_pos;
    if (m_pos == begin || m_pos - begin > 18) return false;
    *out = 0;
    for (size_t i = begin; i < m_pos; ++i) *out = *out * 10 + (m_value[i] - '0');
    return true;
  }
  bool expect(char c) {
    if (m_pos >= m_value.size() || m_value[m_pos] != c) return false;
    ++m_pos;
    return true;
  }
  bool atEnd() const { return m_pos == m_value.size(); }

 private:
  const std::string& m_value;
  size_t m_pos = 0;
};

// A byte range as a 206 names it: "bytes first-last/total", total "*" when
// the server does not know it (-1 here). False for any other form, such as
// the "bytes */total" of a range that could not be served.
bool parseContentRange(const std::string& value, curl_off_t* first, curl_off_t* last,
                       curl_off_t* total) {
  ContentRangeReader in(value);
  if (!in.unit() || !in.number(first) || !in.expect('-') || !in.number(last) || !in.expect('/'))
    return false;
  if (in.expect('*')) {
    *total = -1;
  } else if (!in.number(total)) {
    return false;
  }
  return in.atEnd() && *first <= *last && (*total < 0 || *last < *total);
}

// The file's length as a 416 names it: "bytes */total". False for any
// other form.
bool parseUnsatisfiedRange(const std::string& value, curl_off_t* total) {
  ContentRangeReader in(value);
  return in.unit() && in.expect('*') && in.expect('/') && in.number(total) && in.atEnd();
}

bool startsWithNoCase(const char* data, size_t size, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (size < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(data[i])) != prefix[i]) return false;
  }
  return true;
}

// The value of a header line "name: value" (name without case), trimmed,
// when the line has that name. A value with a control character in it is
// taken as none: nothing of it is ever sent back in a request.
bool headerValue(const char* data, size_t size, const char* name, std::string* value) {
  if (!startsWithNoCase(data, size, name)) return false;
  const size_t n = std::strlen(name);
  std::string text(data + n, size - n);
  const size_t begin = text.find_first_not_of(" \t");
  const size_t end = text.find_last_not_of(" \t\r\n");
  value->clear();
  if (begin == std::string::npos) return true;
  text = text.substr(begin, end - begin + 1);
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  *value = text;
  return true;
}

// Keeps the first value of a header; a second, other one makes the answer
// name two.
void keepValue(const std::string& value, std::string* kept, bool* twoValues) {
  if (value.empty()) return;
  if (kept->empty()) {
    *kept = value;
  } else if (*kept != value) {
    *twoValues = true;
  }
}

// Keeps each value of a header that may be a list ("150000, 200000"), as
// keepValue.
void keepListValues(const std::string& list, std::string* kept, bool* twoValues) {
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find(',', begin);
    if (end == std::string::npos) end = list.size();
    const size_t first = list.find_first_not_of(" \t", begin);
    const size_t last = list.find_last_not_of(" \t", end - 1);
    if (first < end && last != std::string::npos && last >= first)
      keepValue(list.substr(first, last - first + 1), kept, twoValues);
    begin = end + 1;
  }
}

}  // namespace

void AnswerHeader::addLine(const char* data, size_t size) {
  std::string value;
  if (startsWithNoCase(data, size, "http/")) {
    *this = AnswerHeader();
  } else if (headerValue(data, size, "content-range:", &value)) {
    keepValue(value, &contentRange, &twoValues);
  } else if (headerValue(data, size, "content-length:", &value)) {
    keepListValues(value, &contentLength, &twoLengths);
    twoValues = twoValues || twoLengths;
  } else if (headerValue(data, size, "etag:", &value)) {
    keepValue(value, &validators.etag, &twoValues);
  } else if (headerValue(data, size, "last-modified:", &value)) {
    keepValue(value, &validators.lastModified, &twoValues);
  } else if (headerValue(data, size, "transfer-encoding:", &value)) {
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    chunked = value.find("chunked") != std::string::npos;
  }
}

namespace {

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The HEAD request's header callback: keeps its validators.
size_t keepHeadHeader(char* data, size_t size, size_t count, void* userdata) {
  static_cast<AnswerHeader*>(userdata)->addLine(data, size * count);
  return size * count;
}

// The opaque part of an entity tag, its weak mark aside.
std::string opaqueTag(const std::string& tag) {
  return tag.compare(0, 2, "W/") == 0 ? tag.substr(2) : tag;
}

// A strong entity tag, the only kind that may validate a range: a quoted
// text without the weak mark.
bool strongTag(const std::string& tag) {
  return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"';
}

// The answer names another edition than the validators known: another ETag
// (a weak tag's mark aside) or another Last-Modified, where both name one.
bool namesAnotherEdition(const Validators& known, const Validators& answer) {
  const bool otherTag = !known.etag.empty() && !answer.etag.empty() &&
                        opaqueTag(known.etag) != opaqueTag(answer.etag);
  const bool otherTime = !known.lastModified.empty() && !answer.lastModified.empty() &&
                         known.lastModified != answer.lastModified;
  return otherTag || otherTime;
}

// The HEAD request named its length of the held edition.
bool headOfTheHeldEdition(const Transfer* transfer) {
  return transfer->headSize >= 0 && !namesAnotherEdition(transfer->headValidators, transfer->held);
}

// The HEAD request's length alone ends the body of a run for the whole
// file: its answer (a 200 without a length) named none.
bool endFromHead(const Transfer* transfer) {
  return transfer->runOffset == 0 && transfer->lengthFrom == Transfer::LengthFrom::Head;
}

// Which edition an answer to a resumed run shows against the held bytes
// (the columns of the resumed answers' table in the header).
enum class Edition { Same, Another, Unshown, NoneHeld, TwoValues };

Edition editionShown(const Validators& held, const AnswerHeader& answer) {
  if (answer.twoValues) return Edition::TwoValues;
  const Validators& named = answer.validators;
  if (namesAnotherEdition(held, named)) return Edition::Another;
  if (strongTag(held.etag)) return named.etag == held.etag ? Edition::Same : Edition::Unshown;
  if (!held.lastModified.empty())
    return named.lastModified == held.lastModified ? Edition::Same : Edition::Unshown;
  return Edition::NoneHeld;
}

// The kinds of answer to a resumed run (the rows of that table).
enum class ResumedAnswer {
  RestOfTheFile,
  OtherRange,
  WholeFile,
  ShowsTheFileWhole,
  Other416,
  Other
};
enum class Verdict { Continue, StartOver, Whole, Fail };

// The table of every answer to a resumed run, as the header gives it.
Verdict judgeResumedAnswer(ResumedAnswer answer, Edition edition) {
  constexpr Verdict go = Verdict::Continue, over = Verdict::StartOver, whole = Verdict::Whole,
                    fail = Verdict::Fail;
  // clang-format off
  static constexpr Verdict kTable[6][5] = {
      //                         same   another  unshown  none held  two values
      /* 206 of the rest      */ {go,    over,    over,    go,        over},
      /* 206 of another range */ {over,  over,    over,    over,      over},
      /* 200                  */ {over,  over,    over,    over,      over},
      /* 416, the file whole  */ {whole, over,    over,    whole,     over},
      /* any other 416        */ {over,  over,    over,    over,      over},
      /* any other answer     */ {fail,  fail,    fail,    fail,      fail},
  };
  // clang-format on
  return kTable[static_cast<int>(answer)][static_cast<int>(edition)];
}

// The kinds of a written body's length, and how it ended (the rows and
// columns of the body's end table).
enum class BodyLength { AtTheFilesEnd, BeforeTheFilesEnd, FileLengthUnknown, Chunked, Head, None };
enum class BodyEnded { AtItsEnd, Short, Broken };
enum class BodyVerdict { Whole, Cut, GoOn };

// The table of a body's end, as the header gives it. A body without a
// length, or chunked, cannot end short of it: a clean end is its end.
BodyVerdict judgeBodyEnd(BodyLength length, BodyEnded ended) {
  constexpr BodyVerdict whole = BodyVerdict::Whole, cut = BodyVerdict::Cut,
                        goOn = BodyVerdict::GoOn;
  // clang-format off
  static constexpr BodyVerdict kTable[6][3] = {
      //                                     at its end  short of it  broken
      /* named, at the file's end         */ {whole,      cut,         cut},
      /* a 206's range before the file's  */ {cut,        cut,         cut},
      /* a 206's range, length unknown    */ {goOn,       cut,         cut},
      /* chunked                          */ {whole,      cut,         cut},
      /* none, a HEAD length of its own   */ {whole,      cut,         cut},
      /* none, no HEAD length of its own  */ {whole,      cut,         cut},
  };
  // clang-format on
  return kTable[static_cast<int>(length)][static_cast<int>(ended)];
}

std::string lengthsLine(curl_off_t head, curl_off_t answer) {
  return "HEAD named " + std::to_string(head) + " bytes, the answer " + std::to_string(answer) +
         " bytes";
}

// The text of an errno value.
std::string errorText(int error) {
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);
}

// The size of the open file as it gives it; -1 when it cannot be read.
curl_off_t sizeOfFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<curl_off_t>(st.st_size) : -1;
}

// The transfer's path names its open file (the same device and inode).
bool pathNamesTheFile(const Transfer* transfer) {
  struct stat named {};
  struct stat open {};
  return ::stat(transfer->path.c_str(), &named) == 0 && ::fstat(transfer->fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// The bytes of the regular file that the transfer's path names; 0 where it
// names none.
curl_off_t bytesAtThePath(const Transfer* transfer) {
  struct stat named {};
  return ::stat(transfer->path.c_str(), &named) == 0 && S_ISREG(named.st_mode)
             ? static_cast<curl_off_t>(named.st_size)
             : 0;
}

// Cuts the file back to `length` bytes; false, with its log line, when it
// cannot be.
bool cutFileTo(Transfer* transfer, curl_off_t length, const char* what) {
  if (transfer->fd >= 0 && ::ftruncate(transfer->fd, static_cast<off_t>(length)) == 0) {
    transfer->written = length;
    return true;
  }
  transfer->note(std::string("the file could not be ") + what + ": " + errorText(errno));
  return false;
}

// The log line of a run whose file could not be opened; "" where it is open.
std::string cannotOpenLine(const Transfer* transfer) {
  if (transfer->fd >= 0) return std::string();
  return "the file cannot be opened for writing: " + errorText(transfer->openError);
}

// Empties the file of a download that starts over; false when it cannot be
// emptied, and then the held edition and bytes stay as they were. The held
// edition goes with its bytes.
bool emptyFile(Transfer* transfer) {
  if (!cutFileTo(transfer, 0, "emptied")) return false;
  transfer->runOffset = 0;
  transfer->held = Validators();
  transfer->fullSize = -1;
  transfer->lengthFrom = Transfer::LengthFrom::None;
  return true;
}

// The answer to a run for the whole file (or a 200 to a resumed run, which
// starts the download over with it): a success other than 206, naming one
// value of each header, is taken; its validators become the held ones and
// its length the file's: its Content-Length, else none for a chunked body
// (whole at its last chunk), else the HEAD request's where the HEAD named
// no other edition, which a body that runs past it shows wrong
// (writeToFile).
void judgeWholeFile(Transfer* transfer, long status, curl_off_t length) {
  if (!successStatus(status, false) || transfer->answer.twoValues) {
    transfer->take = Transfer::Take::Refused;
    return;
  }
  transfer->take = Transfer::Take::Body;
  transfer->held = transfer->answer.validators;
  const bool headOfItsEdition = headOfTheHeldEdition(transfer);
  transfer->fullSize = -1;
  transfer->lengthFrom = Transfer::LengthFrom::None;
  if (length >= 0) {
    if (headOfItsEdition && length != transfer->headSize)
      transfer->note(lengthsLine(transfer->headSize, length));
    transfer->fullSize = length;
    transfer->lengthFrom = Transfer::LengthFrom::Answer;
  } else if (!transfer->answer.chunked && headOfItsEdition) {
    transfer->fullSize = transfer->headSize;
    transfer->lengthFrom = Transfer::LengthFrom::Head;
  }
  transfer->rangeEnd = transfer->fullSize;
}

// The row of the resumed answers' table that an answer falls in. For a 206
// of the rest, *last and *total hold its range's last byte and its total
// (-1 for "*").
ResumedAnswer kindOfResumedAnswer(const Transfer* transfer, long status, curl_off_t length,
                                  curl_off_t* last, curl_off_t* total) {
  const AnswerHeader& answer = transfer->answer;
  const bool named = transfer->lengthFrom == Transfer::LengthFrom::Answer;
  if (status == 200) return ResumedAnswer::WholeFile;
  if (status == 206) {
    curl_off_t first = 0;
    const bool rest =
        !answer.twoValues && parseContentRange(answer.contentRange, &first, last, total) &&
        first == transfer->runOffset && (length < 0 || length == *last - first + 1) &&
        !(named && ((*total >= 0 && *total != transfer->fullSize) || *last >= transfer->fullSize));
    return rest ? ResumedAnswer::RestOfTheFile : ResumedAnswer::OtherRange;
  }
  if (status == 416) {
    curl_off_t named416 = -1;
    const bool whole = !answer.twoValues && parseUnsatisfiedRange(answer.contentRange, &named416) &&
                       named416 == transfer->runOffset &&
                       !(named && transfer->fullSize != named416) && transfer->fd >= 0;
    return whole ? ResumedAnswer::ShowsTheFileWhole : ResumedAnswer::Other416;
  }
  return ResumedAnswer::Other;
}

// Takes a 206 of the rest: its total, where it names one, is the file's
// length (the HEAD request's gives way to it); a range past the HEAD
// request's length shows that length wrong. Its body must stop at the end
// of its range.
void takeRange(Transfer* transfer, curl_off_t last, curl_off_t total) {
  if (total >= 0) {
    if (transfer->lengthFrom == Transfer::LengthFrom::Head && total != transfer->fullSize)
      transfer->note(lengthsLine(transfer->fullSize, total));
    transfer->fullSize = total;
    transfer->lengthFrom = Transfer::LengthFrom::Answer;
  } else if (transfer->lengthFrom == Transfer::LengthFrom::Head && last >= transfer->fullSize) {
    transfer->note(lengthsLine(transfer->fullSize, last + 1) + " or more");
    transfer->fullSize = -1;
    transfer->lengthFrom = Transfer::LengthFrom::None;
  }
  transfer->take = Transfer::Take::Body;
  transfer->rangeEnd = last + 1;
}

// The log line of a resumed run that starts over on an answer that is not
// the whole file.
std::string startOverLine(ResumedAnswer kind, Edition edition) {
  switch (edition) {
    case Edition::Another:
      return "the file changed on the server since its bytes held came: the download starts over";
    case Edition::Unshown:
      return "the answer did not show the edition of the bytes held: the download starts over";
    case Edition::TwoValues:
      return "the answer named two values of one header: the download starts over";
    default:
      if (kind == ResumedAnswer::OtherRange)
        return "the server sent another range than the rest of the file: the download starts over";
      return "the server could not serve the rest and did not show the file whole: the download "
             "starts over";
  }
}

// Judges the final answer of the transfer's current run once its header has
// come: a run for the whole file by judgeWholeFile, a resumed run by the
// table of every answer to a resumed run.
void judgeAnswer(Transfer* transfer, long status) {
  transfer->status = status;
  curl_off_t length = -1;
  curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // libcurl reads a chunked body to its last chunk, whatever a length beside
  // it says.
  if (transfer->answer.chunked) length = -1;
  if (transfer->runOffset == 0) {
    judgeWholeFile(transfer, status, length);
    return;
  }
  curl_off_t last = 0, total = -1;
  const ResumedAnswer kind = kindOfResumedAnswer(transfer, status, length, &last, &total);
  const Edition edition = editionShown(transfer->held, transfer->answer);
  switch (judgeResumedAnswer(kind, edition)) {
    case Verdict::Continue:
      takeRange(transfer, last, total);
      break;
    case Verdict::Whole:
      transfer->take = Transfer::Take::Whole;
      break;
    case Verdict::Fail:
      transfer->take = Transfer::Take::Refused;
      break;
    case Verdict::StartOver:
      if (kind != ResumedAnswer::WholeFile) {
        transfer->take = Transfer::Take::StartOver;
        transfer->startOverLine = startOverLine(kind, edition);
      } else if (emptyFile(transfer)) {
        transfer->note("the whole file came for a resumed run: the download starts over");
        judgeWholeFile(transfer, status, length);
      } else {
        transfer->take = Transfer::Take::Unwritable;
      }
      break;
  }
}

// Readies the transfer's next run, out of the multi handle: a Range request
// from the bytes the file holds, with the validator of the answer that they
// came from (If-Range: its strong ETag, else its Last-Modified), or a
// request for the whole file when it holds none.
void beginRun(Transfer* transfer) {
  curl_slist* headers = nullptr;
  if (transfer->written > 0) {
    const std::string range = std::to_string(transfer->written) + "-";
    curl_easy_setopt(transfer->easy, CURLOPT_RANGE, range.c_str());
    const std::string& validator =
        strongTag(transfer->held.etag) ? transfer->held.etag : transfer->held.lastModified;
    if (!validator.empty())
      headers = curl_slist_append(nullptr, ("If-Range: " + validator).c_str());
  } else {
    curl_easy_setopt(transfer->easy, CURLOPT_RANGE, nullptr);
  }
  curl_easy_setopt(transfer->easy, CURLOPT_HTTPHEADER, headers);
  curl_slist_free_all(transfer->requestHeaders);
  transfer->requestHeaders = headers;
  transfer->runOffset = transfer->written;
  transfer->status = 0;
  transfer->answer = AnswerHeader();
  transfer->take = Transfer::Take::Pending;
  transfer->startOverLine.clear();
  transfer->rangeEnd = -1;
  transfer->result = CURLE_OK;
  transfer->state = Transfer::State::Running;
  transfer->lastByte = std::chrono::steady_clock::now();
}

// libcurl's header callback, one line at a time: keeps the answer's header
// and judges the final answer at the empty line that ends it. An answer
// whose body is not to be written ends the run here, before any of it.
size_t keepHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  transfer->lastByte = std::chrono::steady_clock::now();
  if (transfer->status != 0) return n;  // judged; trailers change nothing
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      judgeAnswer(transfer, status);
      if (transfer->take != Transfer::Take::Body) return 0;
    }
    return n;
  }
  transfer->answer.addLine(data, n);
  return n;
}

// libcurl's write callback: appends a taken answer's body to the file; 0 (a
// write error that ends the run) for any other. A body that runs past the
// range its answer named, or past the file's known length, is refused, and
// what it wrote is taken back: the file holds what it held before the run.
// A body without a length that runs past the HEAD request's length alone
// shows that length wrong instead: the file's length is not known then, and
// the body ends when its connection closes. Only the bytes that the file
// took count; where it took fewer (a full disk), the run fails with a write
// error.
size_t writeToFile(char* data, size_t size, size_t count, void* stream) {
  auto* transfer = static_cast<Transfer*>(stream);
  transfer->lastByte = std::chrono::steady_clock::now();
  if (transfer->take != Transfer::Take::Body || transfer->fd < 0) return 0;
  const size_t bytes = size * count;
  const bool past = transfer->rangeEnd >= 0 &&
                    transfer->written + static_cast<curl_off_t>(bytes) > transfer->rangeEnd;
  if (past && endFromHead(transfer)) {
    transfer->fullSize = transfer->rangeEnd = -1;
    transfer->lengthFrom = Transfer::LengthFrom::None;
  } else if (past) {
    transfer->take = cutFileTo(transfer, transfer->runOffset, "cut back to its bytes held")
                         ? Transfer::Take::Refused
                         : Transfer::Take::Unwritable;
    return 0;
  }
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::write(transfer->fd, data + done, bytes - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      transfer->take = Transfer::Take::Unwritable;
      transfer->note("the file could not be written: " +
                     (n == 0 ? std::string("it took no byte") : errorText(errno)));
      break;
    }
  }
  transfer->written += static_cast<curl_off_t>(done);
  return done;
}

// libcurl's progress callback: hands the numbers of an answer whose body is
// written to the transfer's sink; before the answer, 0 and 0. Nothing of any
// other answer is progress (the header callback has ended its run). A 206
// of a file whose length is unknown names no total: its range's length is
// not what is left.
int postDownloadProgress(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t,
                         curl_off_t) {
  auto* transfer = static_cast<Transfer*>(clientp);
  switch (transfer->take) {
    case Transfer::Take::Pending:
      dltotal = dlnow = 0;
      break;
    case Transfer::Take::Body:
      if (transfer->runOffset > 0 && transfer->fullSize < 0) dltotal = 0;
      break;
    default:
      return 0;
  }
  std::lock_guard<std::mutex> lock(transfer->sinkMutex);
  if (transfer->sink) {
    transfer->sink->progress(static_cast<double>(dltotal), static_cast<double>(dlnow),
                             static_cast<double>(transfer->runOffset));
  }
  return 0;
}

// Opens the transfer's target for writing at its end, emptied or as it is;
// -1, with the errno value in *error, when it cannot be opened or is no
// regular file: a FIFO put at the path is refused at once instead of
// holding the thread until a reader comes. Every write lands at the file's
// end as the file has it, also after it was emptied or cut back, so that a
// file cut or grown by another hand shows in its size. Not inherited by
// programs that the desktop starts.
int openTarget(const std::string& path, bool empty, int* error) {
  dvcommon::UniqueFd fd;
  *error = dvcommon::openRegularFile(path, O_WRONLY | O_CREAT | O_APPEND | (empty ? O_TRUNC : 0),
                                     0666, &fd);
  return fd.release();
}

bool isWebAddress(const std::string& url) {
  auto startsWith = [&url](const char* scheme) {
    const size_t n = std::strlen(scheme);
    if (url.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
  };
  return startsWith("http://") || startsWith("https://");
}

// libcurl's sockets for connections, close-on-exec from the start: the
// programs the desktop starts (a browser, an app) inherit none of them,
// also of the connections that the multi handle keeps for later requests.
curl_socket_t openCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Only http and https; certificates and host names checked (the defaults,
// set here so that no other default can turn them off). Connections on
// close-on-exec sockets.
void restrictToWeb(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExecSocket);
}

// The descriptors the process holds, each with what it is (its /proc link).
std::set<std::pair<int, std::string>> heldDescriptors() {
  std::set<std::pair<int, std::string>> held;
  for (dvcommon::ProcDescriptor& d : dvcommon::readProcDescriptors())
    held.emplace(d.fd, std::move(d.target));
  return held;
}

// Runs f and makes the descriptors that it added to the process
// close-on-exec. For the descriptors that libcurl makes without the flag
// and hands out nowhere: the pair with which a multi handle wakes its poll,
// made by curl_multi_init and by curl_easy_perform (whose own multi handle
// stays with the easy handle until its cleanup). One that another thread
// opened meanwhile may get the flag too, which every descriptor of the
// desktop has anyway.
template <typename F>
auto closeOnExecAfter(F f) {
  const std::set<std::pair<int, std::string>> before = heldDescriptors();
  auto result = f();
  for (const auto& held : heldDescriptors()) {
    if (before.count(held) == 0) ::fcntl(held.first, F_SETFD, FD_CLOEXEC);
  }
  return result;
}

}  // namespace

HttpTransfers::HttpTransfers(bool ownThread, LogFunction log, long stallTimeoutMs)
    : m_log(std::move(log)), m_stallTimeoutMs(stallTimeoutMs) {
  initCurlOnce();
  m_multi = closeOnExecAfter([] { return curl_multi_init(); });
  if (m_multi && ownThread) m_worker = std::thread([this] { workerLoop(); });
}

HttpTransfers::~HttpTransfers() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  wake();
  if (m_worker.joinable()) m_worker.join();
  // Transfers handed over but never taken by the worker.
  for (auto& added : m_pending.added) m_transfers[added.first].reset(added.first);
  for (auto& entry : m_transfers) {
    if (m_multi) curl_multi_remove_handle(multiOf(m_multi), entry.second->easy);
  }
  m_transfers.clear();
  if (m_multi) curl_multi_cleanup(multiOf(m_multi));
}

PreparedTransfer HttpTransfers::prepare(const std::string& url, const std::string& path,
                                        HeadResult* head, long headTimeoutMs) {
  *head = HeadResult();
  if (!m_multi) {
    head->error = "no multi handle";
    return nullptr;
  }
  if (!isWebAddress(url)) {
    head->curlCode = CURLE_UNSUPPORTED_PROTOCOL;
    head->error = "only http and https addresses are fetched";
    return nullptr;
  }
  PreparedTransfer transfer(new Transfer);
  transfer->url = url;
  transfer->path = path;
  transfer->easy = curl_easy_init();
  if (!transfer->easy) {
    head->error = "no easy handle";
    return nullptr;
  }
  CURL* easy = transfer->easy;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  restrictToWeb(easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
  // The HEAD request: the header only, not kept.
  curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  AnswerHeader headHeader;
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, keepHeadHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &headHeader);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, headTimeoutMs);
  const CURLcode rc = closeOnExecAfter([easy] { return curl_easy_perform(easy); });
  head->curlCode = rc;
  if (rc != CURLE_OK) {
    head->error = transfer->error[0] ? transfer->error : curl_easy_strerror(rc);
    return nullptr;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head->status);
  // The length of an error page or a redirect is not the file's; the GET
  // judges the answer itself.
  head->size = successStatus(head->status, false) ? static_cast<double>(length) : -1;
  head->ok = true;
  transfer->headSize = head->size >= 0 ? length : -1;
  // One that named two lengths named none. The edition that the HEAD
  // request named its length of; one that named two values of a validator
  // named none.
  if (headHeader.twoLengths) {
    head->size = -1;
    transfer->headSize = -1;
  }
  if (transfer->headSize >= 0 && !headHeader.twoValues)
    transfer->headValidators = headHeader.validators;

  // The target, emptied.
  transfer->fd = openTarget(path, true, &transfer->openError);
  transfer->error[0] = '\0';

  // The GET on the same handle, with no time-out of its own.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeToFile);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, keepHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, postDownloadProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  return transfer;
}

Transfer* HttpTransfers::start(PreparedTransfer transfer, TransferSink* sink) {
  Transfer* raw = transfer.release();
  if (!raw) return nullptr;
  raw->log = &m_log;
  {
    std::lock_guard<std::mutex> lock(raw->sinkMutex);
    raw->sink = sink;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.added.emplace_back(raw, sink);
  }
  wake();
  return raw;
}

void HttpTransfers::pause(Transfer* transfer) { apply(transfer, Command::Pause); }
void HttpTransfers::resume(Transfer* transfer) { apply(transfer, Command::Resume); }

void HttpTransfers::cancel(Transfer* transfer) {
  if (!transfer) return;
  {
    std::lock_guard<std::mutex> lock(transfer->sinkMutex);
    transfer->sink = nullptr;
  }
  apply(transfer, Command::Cancel);
}

void HttpTransfers::apply(Transfer* transfer, Command command) {
  if (!transfer) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& commands = m_pending.commands;
    auto it = std::find_if(commands.begin(), commands.end(),
                           [transfer](const auto& c) { return c.first == transfer; });
    if (it == commands.end()) {
      commands.emplace_back(transfer, command);
    } else if (it->second != Command::Cancel) {
      it->second = command;
    }
  }
  wake();
}

int HttpTransfers::pendingCommand(Transfer* transfer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& c : m_pending.commands) {
    if (c.first == transfer) return static_cast<int>(c.second);
  }
  return 0;
}

void HttpTransfers::wake() {
  if (m_multi) curl_multi_wakeup(multiOf(m_multi));
}

void HttpTransfers::workerLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stop) return;
    }
    runPass();
  }
}

void HttpTransfers::startRun(Transfer* transfer, const std::string& cannotRun) {
  transfer->goOns = 0;
  if (transfer->fd >= 0) {
    beginRun(transfer);
    curl_multi_add_handle(multiOf(m_multi), transfer->easy);
    return;
  }
  // Nothing could be written: no request. The held edition stays, and the
  // bytes held are what the path holds: those the file kept, or those that
  // replaced it.
  transfer->written = bytesAtThePath(transfer);
  transfer->note(cannotRun);
  transfer->take = Transfer::Take::Unwritable;
  endRun(transfer, 0, CURLE_WRITE_ERROR);
}

void HttpTransfers::endTransfer(Transfer* transfer, int result) {
  CURLM* multi = multiOf(m_multi);
  curl_multi_remove_handle(multi, transfer->easy);
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);

  // The run goes on at once, with no end reported: a start over with a
  // request for the whole file (unless the file cannot be emptied), or the
  // next range of a file of unknown length (at most kMaxGoOnsPerRun times).
  // A header that did not come to its end (still pending) is judged by
  // nothing: the run is broken.
  bool goOn = false;
  if (transfer->take == Transfer::Take::StartOver) {
    if (emptyFile(transfer)) {
      transfer->note(transfer->startOverLine);
      goOn = true;
    } else {
      transfer->take = Transfer::Take::Unwritable;
    }
  } else if (transfer->take == Transfer::Take::Body) {
    BodyLength length = BodyLength::None;
    if (transfer->runOffset > 0) {
      length = transfer->fullSize < 0                     ? BodyLength::FileLengthUnknown
               : transfer->rangeEnd == transfer->fullSize ? BodyLength::AtTheFilesEnd
                                                          : BodyLength::BeforeTheFilesEnd;
    } else if (transfer->lengthFrom == Transfer::LengthFrom::Answer) {
      length = BodyLength::AtTheFilesEnd;
    } else if (transfer->answer.chunked) {
      length = BodyLength::Chunked;
    } else if (endFromHead(transfer)) {
      length = BodyLength::Head;
    }
    const BodyEnded ended = result != CURLE_OK ? BodyEnded::Broken
                            : transfer->rangeEnd >= 0 && transfer->written < transfer->rangeEnd
                                ? BodyEnded::Short
                                : BodyEnded::AtItsEnd;
    switch (judgeBodyEnd(length, ended)) {
      case BodyVerdict::Whole:
        result = CURLE_OK;
        break;
      case BodyVerdict::Cut:
        if (result == CURLE_OK) result = CURLE_PARTIAL_FILE;
        break;
      case BodyVerdict::GoOn:
        if (transfer->goOns < kMaxGoOnsPerRun) {
          ++transfer->goOns;
          goOn = true;
        } else {
          transfer->note("the run went on " + std::to_string(kMaxGoOnsPerRun) +
                         " times past a range's end: it stops, and a resume continues it");
          result = CURLE_PARTIAL_FILE;
        }
        break;
    }
  }
  if (goOn) {
    beginRun(transfer);
    curl_multi_add_handle(multi, transfer->easy);
    return;
  }
  endRun(transfer, status, result);
}

void HttpTransfers::endRun(Transfer* transfer, long status, int result) {
  switch (transfer->take) {
    case Transfer::Take::Whole:
      // The header callback ended the run at the 416's header.
      result = CURLE_OK;
      break;
    case Transfer::Take::StartOver:  // (taken as unwritable before)
    case Transfer::Take::Unwritable:
      result = CURLE_WRITE_ERROR;
      break;
    case Transfer::Take::Refused:
      result = CURLE_HTTP_RETURNED_ERROR;
      break;
    case Transfer::Take::Pending:
      // No answer came, or one whose header broke off: cut, where libcurl
      // saw no error.
      if (result == CURLE_OK) result = CURLE_PARTIAL_FILE;
      break;
    case Transfer::Take::Body:
      break;
  }

  // What the file holds, as it gives it; a run ends well only where the file
  // holds what was written, its path still names it, and it closes cleanly.
  if (transfer->fd >= 0) {
    curl_off_t size = sizeOfFile(transfer->fd);
    if (!pathNamesTheFile(transfer)) {
      // What the path holds now is what a resume continues.
      size = bytesAtThePath(transfer);
      if (result == CURLE_OK) {
        transfer->note("the path no longer names the file that was written: the run fails");
        result = CURLE_WRITE_ERROR;
      }
    } else if (result == CURLE_OK && size != transfer->written) {
      transfer->note("the file holds " + std::to_string(size) + " bytes, not the " +
                     std::to_string(transfer->written) + " written: the run fails");
      result = CURLE_WRITE_ERROR;
    }
    if (size >= 0) transfer->written = size;
    const int closed = ::close(transfer->fd);
    const int closeError = errno;
    transfer->fd = -1;
    if (closed != 0 && result == CURLE_OK) {
      transfer->note("the file could not be closed: " + errorText(closeError));
      result = CURLE_WRITE_ERROR;
    }
  }
  transfer->state = Transfer::State::Ended;
  transfer->status = status;
  transfer->result = static_cast<CURLcode>(result);
  if (transfer->result == CURLE_OK && transfer->take == Transfer::Take::Whole) {
    transfer->note("the file is whole: the server named its " + std::to_string(transfer->written) +
                   " bytes");
  }
  // A whole file of a length that no answer named, other than the HEAD
  // request's of its edition. (One that an answer named was judged, and its
  // line written, when the answer came.)
  if (transfer->result == CURLE_OK && transfer->take == Transfer::Take::Body &&
      transfer->runOffset == 0 && transfer->lengthFrom != Transfer::LengthFrom::Answer &&
      headOfTheHeldEdition(transfer) && transfer->written != transfer->headSize)
    transfer->note(lengthsLine(transfer->headSize, transfer->written));

  TransferEnd end;
  end.ok = transfer->result == CURLE_OK;
  end.fileBytes = static_cast<double>(transfer->written);
  end.status = status;
  end.curlCode = transfer->result;
  std::lock_guard<std::mutex> lock(transfer->sinkMutex);
  if (transfer->sink) transfer->sink->ended(end);
}

long HttpTransfers::endStalledRuns(bool* ended) {
  const auto now = std::chrono::steady_clock::now();
  const auto stall = std::chrono::milliseconds(m_stallTimeoutMs);
  long nextMs = -1;
  for (auto& entry : m_transfers) {
    Transfer* transfer = entry.first;
    if (transfer->state != Transfer::State::Running) continue;
    const auto due = transfer->lastByte + stall;
    if (now >= due) {
      transfer->note("no byte came for " + std::to_string(m_stallTimeoutMs) +
                     " ms: the run stops, and the bytes held stay for a resume");
      endTransfer(transfer, CURLE_OPERATION_TIMEDOUT);
      *ended = true;
      continue;
    }
    const long left =
        static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
    if (nextMs < 0 || left < nextMs) nextMs = left;
  }
  return nextMs;
}

void HttpTransfers::runPass() {
  CURLM* multi = multiOf(m_multi);
  int running = 0;
  curl_multi_perform(multi, &running);

  // Ended transfers close their files at once.
  bool ended = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    ended = true;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
    const CURLcode result = msg->data.result;
    endTransfer(transfer, result);  // msg is invalid from here on
  }
  const long stallMs = endStalledRuns(&ended);

  if (applyPending() || ended) return;  // the next pass runs what changed at once

  int waitMs = kIdleWaitMs;
  if (running > 0) {
    long timeout = -1;
    curl_multi_timeout(multi, &timeout);
    waitMs = timeout < 0 ? kNoTimeoutWaitMs : static_cast<int>(timeout);
  }
  if (stallMs >= 0 && stallMs < waitMs) waitMs = static_cast<int>(stallMs);
  // Waits on the transfers' sockets, or the time, or a wake-up by a new
  // transfer or command.
  curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
}

bool HttpTransfers::applyPending() {
  CURLM* multi = multiOf(m_multi);
  Pending pending;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::swap(pending, m_pending);
  }
  for (auto& added : pending.added) {
    Transfer* transfer = added.first;
    m_transfers[transfer].reset(transfer);
    transfer->state = Transfer::State::Running;
    startRun(transfer, cannotOpenLine(transfer));
  }
  for (auto& command : pending.commands) {
    auto found = m_transfers.find(command.first);
    if (found == m_transfers.end()) continue;
    Transfer* transfer = command.first;
    switch (command.second) {
      case Command::Pause:
        if (transfer->state == Transfer::State::Running) {
          curl_multi_remove_handle(multi, transfer->easy);
          // What the file holds while the transfer waits.
          const curl_off_t size = sizeOfFile(transfer->fd);
          if (size >= 0) transfer->written = size;
          transfer->state = Transfer::State::Paused;
        }
        break;
      case Command::Cancel:
        if (transfer->state == Transfer::State::Running) {
          curl_multi_remove_handle(multi, transfer->easy);
        }
        m_transfers.erase(found);  // closes the file, if still open, once
        break;
      case Command::Resume: {
        const bool failed =
            transfer->state == Transfer::State::Ended && transfer->result != CURLE_OK;
        if (transfer->state != Transfer::State::Paused && !failed) break;
        std::string cannotRun;
        if (failed) {
          // Continue what the file holds.
          transfer->fd = openTarget(transfer->path, false, &transfer->openError);
          cannotRun = cannotOpenLine(transfer);
        } else if (!pathNamesTheFile(transfer)) {
          // Moved, removed or replaced while paused: the bytes held are not
          // at the path, and nothing is written elsewhere.
          ::close(transfer->fd);
          transfer->fd = -1;
          cannotRun =
              "the path no longer names the file of the download: the run fails, and the next "
              "start takes what the path holds";
        }
        if (transfer->fd >= 0) {
          const curl_off_t size = sizeOfFile(transfer->fd);
          if (size >= 0) transfer->written = size;
        }
        startRun(transfer, cannotRun);
        break;
      }
    }
  }
  return !pending.added.empty() || !pending.commands.empty();
}

}  // namespace desk
