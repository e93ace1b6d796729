#include "downloads/HttpTransfers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "dvcommon/LinkSafePath.h"
#include "dvcommon/ProcStat.h"

namespace desk {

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

  // worker
  enum class State { Running, Paused, Ended } state = State::Running;
  FILE* file = nullptr;
  curl_off_t written = 0;  // bytes in the file
  // The length that the HEAD request named, -1 when none, and from the
  // moment the download starts over (it named the length of an edition
  // whose bytes went).
  curl_off_t headSize = -1;
  // The file's whole length when known, -1 otherwise. A 200 that names a
  // length describes the whole file and sets it; the HEAD request's stands
  // until then and where the 200 names none (a body that ends when its
  // connection closes), until that body runs past it; with neither, a taken
  // 206's total. A run ends well only with the file at this length; a
  // resumed run's answer must name the same.
  curl_off_t fullSize = -1;
  // fullSize is the HEAD request's alone, for a body without a length.
  bool sizeFromHead = false;
  // fullSize was named by an answer whose bytes the file holds (a 200's
  // Content-Length, a taken 206's total), not by the HEAD request alone.
  bool sizeNamed = false;
  // The validators of the answer whose bytes the file holds; empty when it
  // named none.
  std::string heldETag;
  std::string heldLastModified;
  // The If-Range header of a resumed run (libcurl keeps the list's address).
  curl_slist* requestHeaders = nullptr;
  // The current run: the bytes the file held when it began (its Range
  // start; 0 from the moment it starts the file over), the status of its
  // answer (0 until its header has been judged) and whether that answer was
  // refused, or refused to start the download over.
  curl_off_t runOffset = 0;
  long status = 0;
  bool refused = false;
  bool startOver = false;
  // The answer of a resumed run was a 416 that named the bytes held as the
  // whole file: the run ends well with nothing of it written.
  bool heldWhole = false;
  // The run's log has named the HEAD request's and the answer's lengths.
  bool lengthsNoted = false;
  // Of the answer's header, as it arrives.
  std::string contentRange;
  std::string answerETag;
  std::string answerLastModified;
  bool chunked = false;
  // A run whose answer was taken: the file's length past which its body may
  // not run, the end of the range that a 206 names, else the file's whole
  // length; -1 when no length is known.
  curl_off_t rangeEnd = -1;
  CURLcode result = CURLE_OK;
  char error[CURL_ERROR_SIZE] = {};

  void note(const std::string& line) const {
    if (log && *log) (*log)(url, line);
  }

  ~Transfer() {
    if (file) std::fclose(file);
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

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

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

// The opaque part of an entity tag: two tags name one edition of a file only
// when these match, a weak tag's mark aside.
std::string opaqueTag(const std::string& tag) {
  return tag.compare(0, 2, "W/") == 0 ? tag.substr(2) : tag;
}

// A strong entity tag, the only kind that may validate a range: a quoted
// text without the weak mark.
bool strongTag(const std::string& tag) {
  return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"';
}

// The answer is of another edition of the file than the bytes held: its
// ETag or its Last-Modified differs from the one held, where both name one.
bool anotherEdition(const Transfer* transfer) {
  const bool otherTag = !transfer->heldETag.empty() && !transfer->answerETag.empty() &&
                        opaqueTag(transfer->heldETag) != opaqueTag(transfer->answerETag);
  const bool otherTime = !transfer->heldLastModified.empty() &&
                         !transfer->answerLastModified.empty() &&
                         transfer->heldLastModified != transfer->answerLastModified;
  return otherTag || otherTime;
}

// The answer may continue the bytes held: it is of no other edition, and
// it names one of their validators, the same ETag (a weak tag's mark aside)
// or the same Last-Modified. Where the answer whose bytes the file holds
// named none, there is nothing to compare: any answer may.
bool continuesTheHeldEdition(const Transfer* transfer) {
  if (anotherEdition(transfer)) return false;
  if (transfer->heldETag.empty() && transfer->heldLastModified.empty()) return true;
  const bool sameTag = !transfer->heldETag.empty() && !transfer->answerETag.empty() &&
                       opaqueTag(transfer->heldETag) == opaqueTag(transfer->answerETag);
  const bool sameTime = !transfer->heldLastModified.empty() &&
                        transfer->heldLastModified == transfer->answerLastModified;
  return sameTag || sameTime;
}

// A 416 to a resumed run that shows the bytes held to be the whole file:
// its Content-Range names a total ("bytes */total") equal to them, and it
// names no other edition than theirs. Where an answer of their edition named
// the file's length (not the HEAD request alone, which may be wrong), the
// 416 must name that length: a file shorter now is another file. Only with
// the file open: one that could not be opened again holds nothing for sure.
bool showsTheFileWhole(const Transfer* transfer) {
  curl_off_t total = -1;
  return transfer->file && parseUnsatisfiedRange(transfer->contentRange, &total) &&
         total == transfer->runOffset && !anotherEdition(transfer) &&
         !(transfer->sizeNamed && transfer->fullSize != total);
}

// Empties the file of a download that starts over; false when it cannot be
// emptied. Without an open file there is nothing to empty (the run fails at
// its first data). The HEAD request's length was of the edition whose bytes
// went: the new answer is judged on its own.
bool emptyFile(Transfer* transfer) {
  if (transfer->file) {
    std::fflush(transfer->file);
    if (::ftruncate(::fileno(transfer->file), 0) != 0) return false;
    std::rewind(transfer->file);
  }
  transfer->headSize = -1;
  transfer->written = 0;
  transfer->runOffset = 0;
  return true;
}

std::string lengthsLine(curl_off_t head, curl_off_t answer) {
  return "HEAD named " + std::to_string(head) + " bytes, the answer " + std::to_string(answer) +
         " bytes";
}

// The answer to a run for the whole file (or to a resumed run that the
// server answered with the whole file): a success other than 206. Its
// length is the file's: a 200's Content-Length, else none for a chunked
// body (whole at its last chunk), else the HEAD request's, which a body
// that runs past it shows wrong (writeToFile). The file's bytes are of this
// answer now: its validators are the ones held.
void judgeWholeFile(Transfer* transfer, long status, curl_off_t length) {
  transfer->refused = !successStatus(status, false);
  if (transfer->refused) return;
  transfer->fullSize = transfer->headSize;
  transfer->sizeFromHead = false;
  transfer->sizeNamed = status == 200 && length >= 0;
  if (status == 200 && length >= 0) {
    if (transfer->headSize >= 0 && length != transfer->headSize) {
      transfer->note(lengthsLine(transfer->headSize, length));
      transfer->lengthsNoted = true;
    }
    transfer->fullSize = length;
  } else if (transfer->chunked) {
    transfer->fullSize = -1;
  } else {
    transfer->sizeFromHead = transfer->fullSize >= 0 && length < 0;
  }
  transfer->rangeEnd = transfer->fullSize;
  transfer->heldETag = transfer->answerETag;
  transfer->heldLastModified = transfer->answerLastModified;
}

// The answer to a resumed run, other than a 200: only a 206 that names a
// range starting at the bytes held and ending within the file's length
// where that is known (also when its total is "*"), of that length, with a
// length (when it names one) of just that range, is taken. Its body must
// stop at the end of its range.
void judgeRange(Transfer* transfer, long status, curl_off_t length) {
  curl_off_t first = 0, last = 0, total = -1;
  const curl_off_t fullSize = transfer->fullSize;
  transfer->refused =
      !successStatus(status, true) ||
      !parseContentRange(transfer->contentRange, &first, &last, &total) ||
      first != transfer->runOffset || (total >= 0 && fullSize >= 0 && total != fullSize) ||
      (fullSize >= 0 && last >= fullSize) || (length >= 0 && length != last - first + 1);
  if (transfer->refused) return;
  if (fullSize < 0) transfer->fullSize = total;
  if (total >= 0) transfer->sizeNamed = true;
  transfer->rangeEnd = last + 1;
}

// Judges the final answer of the transfer's current run once its header has
// come: refused when it is no success. A resumed run (a Range request from
// the bytes held) that gets a 206 of another edition of the file, or one
// that names no validator of the bytes held where they had one, is refused
// to start the download over; one that gets a 200 starts it over at once,
// with this answer as its first run; one that gets a 416 naming the bytes
// held as the file's length ends well (heldWhole).
void judgeAnswer(Transfer* transfer, long status) {
  transfer->status = status;
  curl_off_t length = -1;
  curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // libcurl reads a chunked body to its last chunk, whatever a length beside
  // it says.
  if (transfer->chunked) length = -1;
  if (transfer->runOffset > 0) {
    if (status == 206 && !continuesTheHeldEdition(transfer)) {
      transfer->refused = transfer->startOver = true;
      return;
    }
    if (status == 416 && showsTheFileWhole(transfer)) {
      transfer->heldWhole = true;
      return;
    }
    if (status != 200) {
      judgeRange(transfer, status, length);
      return;
    }
    if (!emptyFile(transfer)) {
      transfer->refused = true;
      return;
    }
    transfer->note("the whole file came for a resumed run: the download starts over");
  }
  judgeWholeFile(transfer, status, length);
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
        strongTag(transfer->heldETag) ? transfer->heldETag : transfer->heldLastModified;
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
  transfer->refused = false;
  transfer->startOver = false;
  transfer->heldWhole = false;
  transfer->lengthsNoted = false;
  transfer->sizeFromHead = false;
  transfer->contentRange.clear();
  transfer->answerETag.clear();
  transfer->answerLastModified.clear();
  transfer->chunked = false;
  transfer->rangeEnd = -1;
  transfer->result = CURLE_OK;
  transfer->state = Transfer::State::Running;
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

// libcurl's header callback, one line at a time: keeps what the run needs
// of the answer's header (its Content-Range, validators and chunked
// transfer) and judges the final answer at the empty line that ends its
// header. A refused answer ends the run here, before any of its body, and so
// does a 416 that shows the file whole.
size_t keepHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  if (transfer->status != 0) return n;  // judged; trailers change nothing
  std::string value;
  if (startsWithNoCase(data, n, "http/")) {
    // A new answer: an interim one went before.
    transfer->contentRange.clear();
    transfer->answerETag.clear();
    transfer->answerLastModified.clear();
    transfer->chunked = false;
  } else if (headerValue(data, n, "content-range:", &value)) {
    transfer->contentRange = value;
  } else if (headerValue(data, n, "etag:", &value)) {
    transfer->answerETag = value;
  } else if (headerValue(data, n, "last-modified:", &value)) {
    transfer->answerLastModified = value;
  } else if (headerValue(data, n, "transfer-encoding:", &value)) {
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    transfer->chunked = value.find("chunked") != std::string::npos;
  } else if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      judgeAnswer(transfer, status);
      if (transfer->refused || transfer->heldWhole) return 0;
    }
  }
  return n;
}

// libcurl's write callback: appends to the transfer's file. 0 (a write error
// that ends the transfer) when the file could not be opened, and when the
// answer is no success: an error page or redirect is never saved as the file.
// A body that runs past the range its answer named, or past the file's known
// length, is refused as well, and what it wrote is taken back: the file holds
// what it held before the run. A body without a length that runs past the
// HEAD request's length alone shows that length wrong instead: the file's
// length is not known then, and the body ends when its connection closes.
size_t writeToFile(char* data, size_t size, size_t count, void* stream) {
  auto* transfer = static_cast<Transfer*>(stream);
  if (transfer->status == 0 || transfer->refused || transfer->heldWhole || !transfer->file)
    return 0;
  const size_t bytes = size * count;
  const bool past = transfer->rangeEnd >= 0 &&
                    transfer->written + static_cast<curl_off_t>(bytes) > transfer->rangeEnd;
  if (past && transfer->sizeFromHead) {
    transfer->sizeFromHead = false;
    transfer->fullSize = transfer->rangeEnd = -1;
  } else if (past) {
    transfer->refused = true;
    std::fflush(transfer->file);
    if (::ftruncate(::fileno(transfer->file), static_cast<off_t>(transfer->runOffset)) == 0)
      transfer->written = transfer->runOffset;
    return 0;
  }
  const size_t written = std::fwrite(data, size, count, transfer->file);
  transfer->written += static_cast<curl_off_t>(written * size);
  return written * size;
}

// libcurl's progress callback: hands the numbers to the transfer's sink.
// An answer that is no success ends the run here (its length is not the
// file's); its numbers are not handed on.
int postDownloadProgress(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t,
                         curl_off_t) {
  auto* transfer = static_cast<Transfer*>(clientp);
  if (transfer->refused) return 1;
  // Until the answer is judged its numbers are not the file's.
  if (transfer->status == 0) dltotal = dlnow = 0;
  std::lock_guard<std::mutex> lock(transfer->sinkMutex);
  if (transfer->sink) {
    transfer->sink->progress(static_cast<double>(dltotal), static_cast<double>(dlnow),
                             static_cast<double>(transfer->runOffset));
  }
  return 0;
}

// Opens the transfer's target for writing, emptied or (append) at its end;
// null when it cannot be opened or is no regular file: a FIFO put at the
// path is refused at once instead of holding the thread until a reader
// comes. Not inherited by programs that the desktop starts.
FILE* openTarget(const std::string& path, bool append) {
  dvcommon::UniqueFd fd;
  const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  if (dvcommon::openRegularFile(path, flags, 0666, &fd) != 0) return nullptr;
  FILE* file = ::fdopen(fd.get(), append ? "ab" : "wb");
  if (file) fd.release();
  return file;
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

HttpTransfers::HttpTransfers(bool ownThread, LogFunction log) : m_log(std::move(log)) {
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
  transfer->headSize = transfer->fullSize = head->size >= 0 ? length : -1;

  // The target, emptied.
  transfer->file = openTarget(path, false);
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

void HttpTransfers::closeFile(Transfer* transfer) {
  if (transfer->file) {
    std::fclose(transfer->file);
    transfer->file = nullptr;
  }
}

void HttpTransfers::endTransfer(Transfer* transfer, int result) {
  CURLM* multi = multiOf(m_multi);
  curl_multi_remove_handle(multi, transfer->easy);

  // A run that libcurl ended well may still have had no success answer that
  // the header judged: a body-less error, say.
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  if (transfer->status == 0 && status >= 200) judgeAnswer(transfer, status);

  // A resumed run that met another edition of the file: the download starts
  // over at once, with no end reported, unless its file cannot be emptied.
  if (transfer->startOver && emptyFile(transfer)) {
    transfer->note(
        "the file changed on the server since its bytes held came: the download starts over");
    beginRun(transfer);
    curl_multi_add_handle(multi, transfer->easy);
    return;
  }

  closeFile(transfer);
  transfer->state = Transfer::State::Ended;
  const bool ranged = transfer->runOffset > 0;
  const bool answered = successStatus(status, ranged) && !transfer->refused;
  transfer->status = status;
  transfer->result = static_cast<CURLcode>(result);
  if (transfer->heldWhole) {
    // The header callback ended the run at the 416's header.
    transfer->result = CURLE_OK;
    transfer->note("the file is whole: the server named its " + std::to_string(transfer->written) +
                   " bytes");
  } else if (transfer->startOver) {
    transfer->result = CURLE_WRITE_ERROR;
  } else if (!answered && (result == CURLE_OK || transfer->refused)) {
    transfer->result = CURLE_HTTP_RETURNED_ERROR;
  }
  // A body that ended before its range or the file's known length did (a
  // server that named no length and closed early), or a range that stops
  // short of the file's end: cut short, like a broken connection; what came
  // is kept for a resume. With no length known at all, a clean end is the
  // file's end.
  if (answered && transfer->result == CURLE_OK &&
      ((transfer->rangeEnd >= 0 && transfer->written != transfer->rangeEnd) ||
       (transfer->fullSize >= 0 && transfer->written != transfer->fullSize)))
    transfer->result = CURLE_PARTIAL_FILE;
  // A whole file of a length that no answer named, other than the HEAD
  // request's.
  if (transfer->result == CURLE_OK && !ranged && !transfer->lengthsNoted &&
      transfer->headSize >= 0 && transfer->written != transfer->headSize)
    transfer->note(lengthsLine(transfer->headSize, transfer->written));

  TransferEnd end;
  end.ok = transfer->result == CURLE_OK;
  end.fileBytes = static_cast<double>(transfer->written);
  end.status = status;
  end.curlCode = transfer->result;
  std::lock_guard<std::mutex> lock(transfer->sinkMutex);
  if (transfer->sink) transfer->sink->ended(end);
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

  if (applyPending() || ended) return;  // the next pass runs what changed at once

  int waitMs = kIdleWaitMs;
  if (running > 0) {
    long timeout = -1;
    curl_multi_timeout(multi, &timeout);
    waitMs = timeout < 0 ? kNoTimeoutWaitMs : static_cast<int>(timeout);
  }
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
    curl_multi_add_handle(multi, transfer->easy);
  }
  for (auto& command : pending.commands) {
    auto found = m_transfers.find(command.first);
    if (found == m_transfers.end()) continue;
    Transfer* transfer = command.first;
    switch (command.second) {
      case Command::Pause:
        if (transfer->state == Transfer::State::Running) {
          curl_multi_remove_handle(multi, transfer->easy);
          // What arrived is on disk while the transfer waits.
          if (transfer->file) std::fflush(transfer->file);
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
        if (failed) {
          // Continue what the file holds.
          transfer->file = openTarget(transfer->path, true);
          if (transfer->file) {
            std::fseek(transfer->file, 0, SEEK_END);
            transfer->written = static_cast<curl_off_t>(std::ftell(transfer->file));
          }
        }
        beginRun(transfer);
        curl_multi_add_handle(multi, transfer->easy);
        break;
      }
    }
  }
  return !pending.added.empty() || !pending.commands.empty();
}

}  // namespace desk
