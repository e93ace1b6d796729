// "http": a web server for tests. It listens for plain HTTP and for HTTPS
// (with a self-signed certificate made at start, which no machine trusts) on
// ports of its own, which HttpStandin.Info names. Each request it receives
// becomes one call of HttpStandin.Request on the stand-in's own RPC port, so
// that the kit records it and a rule can answer it (an HttpResponse: a page,
// a redirect, a file without length, a slow body), delay it, fail it (500
// with the error text) or drop it (the connection closes without an answer).
// Without a rule, the file at the request's path below the root folder is
// sent, with Range requests honoured. A file goes with validators, as common
// servers send them (an ETag of its modification time and size, and its
// Last-Modified), and a Range request whose If-Range names neither gets the
// whole file; rules may name their own validators, none, or a server that
// ignores Range or If-Range, send a body in chunks, reset the connection
// after the body instead of closing it, close it inside the header, and go
// silent in the middle of the body.
//
// Requests may name an absolute address ("GET http://host:port/path"), as a
// browser does through a proxy: a test points its HTTP proxy here to serve
// any host and port.
//
// Settings: "http.root" the root folder (default: the current directory);
// "http.port" the plain HTTP port (default 0: one chosen at start; the HTTPS
// port is always chosen at start; a port named here that cannot be listened
// on ends the program with status 1); the listeners use the stand-in's host
// ("standin.host"). "http.demo" serves scripts/run's demo pages
// (demo/demo_web_pages.h) before the files: "site" the work site's pages,
// "forum" the forum's; for the site, "http.demo.size" is the size of the
// demo data file (bytes, default 32 MiB) and "http.demo.rate" the bytes per
// second at which it is sent (default 2 MiB).
//
// Threads: one thread accepts connections, one thread per connection
// answers it; the service's destructor closes every socket and joins them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "demo_web_pages.h"
#include "http_standin.pb.h"
#include "pbrpc/pbrpc.h"
#include "standin/host.h"

namespace {

using kelmora::standin::HttpInfoReq;
using kelmora::standin::HttpInfoRsp;
using kelmora::standin::HttpRequest;
using kelmora::standin::HttpResponse;

constexpr size_t kMaxHead = 64 * 1024;
// How long a request waits for its answer from the stand-in's own rules (a
// rule may delay it on purpose).
constexpr int kAnswerTimeoutMs = 120000;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// A self-signed certificate for 127.0.0.1 and localhost, made once at start.
SSL_CTX* MakeTlsContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  bool ok = key && cert && ctx;
  if (ok) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
         SSL_CTX_use_PrivateKey(ctx, key) == 1;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    std::fprintf(stderr, "http stand-in: no TLS certificate, HTTPS is off\n");
    return nullptr;
  }
  return ctx;
}

// Listens on host at *port (0: a port chosen by the system, which *port
// then names).
int Listen(const std::string& host, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// One accepted connection, plain or TLS.
class Connection {
 public:
  Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
    }
  }
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  bool tls() const { return ssl_ != nullptr; }
  // False when the TLS handshake failed (a client that does not trust the
  // certificate ends it).
  bool Handshake() { return !ssl_ || SSL_accept(ssl_) == 1; }
  long Read(char* buf, size_t n) {
    if (ssl_) return SSL_read(ssl_, buf, static_cast<int>(n));
    return ::recv(fd_, buf, n, 0);
  }
  bool Write(const char* data, size_t n) {
    while (n > 0) {
      long w =
          ssl_ ? SSL_write(ssl_, data, static_cast<int>(n)) : ::send(fd_, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool Write(const std::string& s) { return Write(s.data(), s.size()); }
  void Finish() {
    if (reset_) return;
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }
  // Sends nothing more and waits until the peer closes the connection (what
  // it sends meanwhile is read and dropped), or until the service stops.
  void WaitForPeerToClose(const std::atomic<bool>& stopping) {
    char buf[4096];
    while (!stopping) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    }
  }
  // Makes the close a reset instead of an orderly end, once the peer has
  // acknowledged every byte sent (up to a minute, or until the service
  // stops): a reset with bytes still on their way would drop them.
  void Reset(const std::atomic<bool>& stopping) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int queued = 0;
    while (!stopping && ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    reset_ = true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool reset_ = false;
};

class HttpService : public kelmora::standin::HttpStandin {
 public:
  explicit HttpService(standin::StandinHost& host)
      : host_(host), root_(host.Setting("http.root", ".")), tls_(MakeTlsContext()) {
    const std::string address = host.Setting("standin.host", "127.0.0.1");
    plain_port_ = std::atoi(host.Setting("http.port", "0").c_str());
    const bool fixedPort = plain_port_ != 0;
    plain_fd_ = Listen(address, &plain_port_);
    if (plain_fd_ < 0) {
      std::fprintf(stderr, "http stand-in: cannot listen on %s:%d\n", address.c_str(), plain_port_);
      // A port asked for by name is what the caller relies on: no server
      // rather than one elsewhere.
      if (fixedPort) std::exit(1);
    }
    if (tls_) tls_fd_ = Listen(address, &tls_port_);
    demo_.site = standin_demo::demoSiteNamed(host.Setting("http.demo"));
    demo_.root = root_;
    demo_.dataBytes =
        std::atoll(host.Setting("http.demo.size", std::to_string(demo_.dataBytes)).c_str());
    demo_.dataRate =
        std::atoi(host.Setting("http.demo.rate", std::to_string(demo_.dataRate)).c_str());
    if (!standin_demo::prepareDemoWeb(demo_))
      std::fprintf(stderr, "http stand-in: cannot write the demo data below %s\n", root_.c_str());
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    rpc_address_ = address;
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~HttpService() override {
    stopping_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : workers_) w.thread.join();
    if (plain_fd_ >= 0) ::close(plain_fd_);
    if (tls_fd_ >= 0) ::close(tls_fd_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
    SSL_CTX_free(tls_);
  }

  void Request(google::protobuf::RpcController*, const HttpRequest* req, HttpResponse* rsp,
               google::protobuf::Closure* done) override {
    // Without a rule: a demo page, else the file at the path below the
    // root folder.
    if (auto page = standin_demo::demoWebAnswer(demo_, *req)) {
      *rsp = *page;
      done->Run();
      return;
    }
    std::string path = req->path();
    if (path.find("..") != std::string::npos || path.empty() || path[0] != '/') {
      rsp->set_status(403);
    } else {
      struct stat st {};
      if (::stat((root_ + path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        rsp->set_file(path);
      } else {
        rsp->set_status(404);
        rsp->set_body("not found\n");
      }
    }
    done->Run();
  }

  void Info(google::protobuf::RpcController*, const HttpInfoReq*, HttpInfoRsp* rsp,
            google::protobuf::Closure* done) override {
    rsp->set_port(plain_port_);
    rsp->set_tls_port(tls_port_);
    done->Run();
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      pollfd fds[3] = {{plain_fd_, POLLIN, 0}, {tls_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, 1000) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) {
          ::close(fd);
          continue;
        }
        ReapFinished();
        open_fds_.insert(fd);
        SSL_CTX* tls = i == 1 ? tls_ : nullptr;
        workers_.emplace_back();
        Worker* worker = &workers_.back();
        worker->thread = std::thread([this, fd, tls, worker] {
          Serve(fd, tls);
          worker->done = true;
        });
      }
    }
  }

  // Joins the threads of answered connections. Under mu_.
  void ReapFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Serve(int fd, SSL_CTX* tls) {
    {
      Connection conn(fd, tls);
      if (conn.Handshake()) Answer(conn);
      conn.Finish();
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.erase(fd);
    }  // closes fd after it left open_fds_, so no shutdown reaches a reused number
  }

  // Reads the request head; false when the connection ended before it.
  static bool ReadHead(Connection& conn, std::string* head) {
    char buf[4096];
    while (head->find("\r\n\r\n") == std::string::npos) {
      if (head->size() > kMaxHead) return false;
      long n = conn.Read(buf, sizeof(buf));
      if (n <= 0) return false;
      head->append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  static bool Parse(const std::string& head, bool tls, HttpRequest* req) {
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    req->set_method(line.substr(0, sp1));
    req->set_target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    req->set_tls(tls);
    std::string host_header;
    size_t pos = line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos || end == pos) break;
      std::string h = head.substr(pos, end - pos);
      pos = end + 2;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon);
      std::string value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      auto* header = req->add_headers();
      header->set_name(name);
      header->set_value(value);
      const std::string key = Lower(name);
      if (key == "host") host_header = value;
      if (key == "range") req->set_range(value);
    }
    std::string target = req->target();
    std::string authority = host_header;
    for (const char* scheme : {"http://", "https://"}) {
      if (Lower(target.substr(0, std::strlen(scheme))) == scheme) {
        std::string rest = target.substr(std::strlen(scheme));
        size_t slash = rest.find('/');
        authority = rest.substr(0, slash);
        target = slash == std::string::npos ? "/" : rest.substr(slash);
      }
    }
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
      req->set_host(authority.substr(0, colon));
      req->set_port(std::atoi(authority.c_str() + colon + 1));
    } else {
      req->set_host(authority);
      req->set_port(tls ? 443 : 80);
    }
    size_t q = target.find('?');
    req->set_path(target.substr(0, q));
    if (q != std::string::npos) req->set_query(target.substr(q + 1));
    return true;
  }

  // The answer of the stand-in's rules (or of Request above). False when the
  // call was dropped or went unanswered: the connection then closes.
  bool Ask(const HttpRequest& req, HttpResponse* rsp) {
    pbrpc::RpcChannel* channel = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!client_) {
        pbrpc::RpcClientOptions options;
        options.io_threads = 1;
        options.callback_threads = 1;
        client_.reset(new pbrpc::RpcClient(options));
        channel_.reset(new pbrpc::RpcChannel(client_.get(),
                                             rpc_address_ + ":" + std::to_string(host_.port())));
      }
      channel = channel_.get();
    }
    kelmora::standin::HttpStandin_Stub stub(channel);
    pbrpc::RpcController cntl;
    cntl.SetTimeout(kAnswerTimeoutMs);
    stub.Request(&cntl, &req, rsp, nullptr);
    if (!cntl.Failed()) return true;
    if (cntl.ErrorCode() != pbrpc::RPC_ERROR_FROM_SERVICE) return false;
    rsp->Clear();
    rsp->set_status(500);
    rsp->set_body(cntl.ErrorText());
    return true;
  }

  // The byte range [first, last] of a file of size bytes that the Range
  // header asks for; false when it asks for none (then the whole file).
  static bool RangeOf(const std::string& range, long long size, long long* first, long long* last,
                      bool* unsatisfiable) {
    *unsatisfiable = false;
    if (range.rfind("bytes=", 0) != 0) return false;
    std::string bounds = range.substr(6);
    size_t dash = bounds.find('-');
    if (dash == std::string::npos || bounds.find(',') != std::string::npos) return false;
    std::string a = bounds.substr(0, dash), b = bounds.substr(dash + 1);
    if (a.empty()) {  // the last b bytes
      long long n = std::atoll(b.c_str());
      *first = std::max(0LL, size - n);
      *last = size - 1;
    } else {
      *first = std::atoll(a.c_str());
      *last = b.empty() ? size - 1 : std::min(size - 1, std::atoll(b.c_str()));
    }
    if (*first >= size || *first > *last) *unsatisfiable = true;
    return true;
  }

  // Sleeps until due, or until the stand-in stops (checked every 50 ms);
  // false when it stopped.
  static bool SleepUntil(std::chrono::steady_clock::time_point due,
                         const std::atomic<bool>& stopping) {
    while (!stopping && std::chrono::steady_clock::now() < due) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          due - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
    }
    return !stopping;
  }

  // Paces a slow body: the bytes sent so far never run ahead of the rate.
  class Pacer {
   public:
    explicit Pacer(int rate) : rate_(rate), start_(std::chrono::steady_clock::now()) {}
    // How many of n bytes may go now, after waiting for their time.
    size_t Next(size_t n, const std::atomic<bool>& stopping) {
      if (rate_ <= 0) return n;
      const size_t slice = std::min(n, std::max<size_t>(1, static_cast<size_t>(rate_) / 20));
      SleepUntil(
          start_ + std::chrono::microseconds(static_cast<long long>(sent_) * 1000000 / rate_),
          stopping);
      sent_ += slice;
      return slice;
    }

   private:
    const int rate_;
    const std::chrono::steady_clock::time_point start_;
    long long sent_ = 0;
  };

  // Sends n bytes of the body, paced; in chunked form, each slice a chunk.
  bool SendBody(Connection& conn, const char* data, size_t n, Pacer& pacer, bool chunked) {
    while (n > 0 && !stopping_) {
      const size_t k = pacer.Next(n, stopping_);
      if (chunked) {
        char size[32];
        std::snprintf(size, sizeof(size), "%zx\r\n", k);
        if (!conn.Write(size, std::strlen(size)) || !conn.Write(data, k) || !conn.Write("\r\n", 2))
          return false;
      } else if (!conn.Write(data, k)) {
        return false;
      }
      data += k;
      n -= k;
    }
    return n == 0;
  }

  // The value of the header name (lower case) among headers, empty when
  // none names it.
  template <typename Headers>
  static std::string HeaderOf(const Headers& headers, const std::string& name) {
    for (const auto& h : headers) {
      if (Lower(h.name()) == name) return h.value();
    }
    return std::string();
  }

  // The validators that common servers send for a file: an ETag of its
  // modification time (to the nanosecond) and size, and its Last-Modified.
  static std::string FileETag(const struct stat& st) {
    char tag[64];
    std::snprintf(
        tag, sizeof(tag), "\"%llx.%lx-%llx\"", static_cast<unsigned long long>(st.st_mtim.tv_sec),
        static_cast<long>(st.st_mtim.tv_nsec), static_cast<unsigned long long>(st.st_size));
    return tag;
  }
  static std::string HttpDate(time_t when) {
    struct tm tm {};
    ::gmtime_r(&when, &tm);
    char date[64];
    std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return date;
  }

  void Answer(Connection& conn) {
    std::string head;
    if (!ReadHead(conn, &head)) return;
    HttpRequest req;
    if (!Parse(head, conn.tls(), &req)) {
      conn.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    HttpResponse rsp;
    if (!Ask(req, &rsp)) return;

    int status = rsp.status();
    std::string body;
    FILE* file = nullptr;
    long long first = 0, length = 0, size = 0;
    std::string content_range;
    std::string validators;  // header lines the file adds to the answer
    if (rsp.has_file()) {
      file = std::fopen((root_ + rsp.file()).c_str(), "rb");
      struct stat st {};
      if (!file || ::fstat(::fileno(file), &st) != 0) {
        status = 404;
      } else {
        std::fseek(file, 0, SEEK_END);
        size = std::ftell(file);
        length = size;
        std::string etag = HeaderOf(rsp.headers(), "etag");
        std::string modified = HeaderOf(rsp.headers(), "last-modified");
        if (etag.empty() && modified.empty() && !rsp.no_validators()) {
          etag = FileETag(st);
          modified = HttpDate(st.st_mtime);
          validators = "ETag: " + etag + "\r\nLast-Modified: " + modified + "\r\n";
        }
        // If-Range: the range only for the edition that the request names,
        // by a strong ETag or by the date exactly; else the whole file.
        const std::string if_range = HeaderOf(req.headers(), "if-range");
        const bool strong = etag.size() >= 2 && etag.front() == '"';
        const bool same_edition = rsp.ignore_if_range() || if_range.empty() ||
                                  (strong && if_range == etag) ||
                                  (!modified.empty() && if_range == modified);
        long long last = 0;
        bool unsatisfiable = false;
        if (!rsp.ignore_range() && same_edition &&
            RangeOf(req.range(), size, &first, &last, &unsatisfiable)) {
          if (unsatisfiable) {
            status = 416;
            length = 0;
            content_range = "bytes */" + std::to_string(size);
          } else {
            status = 206;
            length = last - first + 1;
            content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                            std::to_string(size);
          }
        }
        std::fseek(file, first, SEEK_SET);
      }
    } else {
      body = rsp.body();
      length = static_cast<long long>(body.size());
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(file,
                                                 [](FILE* f) { return f ? std::fclose(f) : 0; });

    std::string type = rsp.content_type();
    if (type.empty()) {
      const std::string name = rsp.has_file() ? rsp.file() : req.path();
      const std::string ext =
          Lower(name.substr(name.rfind('.') == std::string::npos ? name.size() : name.rfind('.')));
      type = ext == ".html" || ext == ".htm" || !rsp.has_file() ? "text/html; charset=utf-8"
                                                                : "application/octet-stream";
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    out += "Content-Type: " + type + "\r\n";
    if (rsp.chunked()) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (!rsp.no_length()) {
      out += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (rsp.has_file() && !rsp.ignore_range()) out += "Accept-Ranges: bytes\r\n";
    if (!content_range.empty()) out += "Content-Range: " + content_range + "\r\n";
    out += validators;
    for (const auto& h : rsp.headers()) out += h.name() + ": " + h.value() + "\r\n";
    if (rsp.close_in_header()) {
      conn.Write(out);
      return;
    }
    out += "Connection: close\r\n\r\n";
    if (!conn.Write(out) || req.method() == "HEAD" || (file && status == 416)) return;
    const auto body_due =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(rsp.body_after_ms());
    if (!SleepUntil(body_due, stopping_)) return;

    const bool cut = rsp.cut_after() >= 0 && rsp.cut_after() < length;
    if (cut) length = rsp.cut_after();
    const bool silent = rsp.stall_after() >= 0 && rsp.stall_after() < length;
    if (silent) length = rsp.stall_after();
    Pacer pacer(rsp.bytes_per_second());
    const bool chunked = rsp.chunked();
    if (!file) {
      if (!SendBody(conn, body.data(), static_cast<size_t>(length), pacer, chunked)) return;
    } else {
      std::string chunk(64 * 1024, '\0');
      while (length > 0 && !stopping_) {
        size_t want =
            static_cast<size_t>(std::min<long long>(length, static_cast<long long>(chunk.size())));
        size_t got = std::fread(&chunk[0], 1, want, file);
        if (got == 0 || !SendBody(conn, chunk.data(), got, pacer, chunked)) return;
        length -= static_cast<long long>(got);
      }
      if (length > 0) return;
    }
    if (silent) {
      conn.WaitForPeerToClose(stopping_);
      return;
    }
    // The last chunk ends a whole chunked body; a cut one ends without it.
    if (chunked && !cut && !conn.Write("0\r\n\r\n")) return;
    if (rsp.reset_after_body()) conn.Reset(stopping_);
  }

  standin::StandinHost& host_;
  const std::string root_;
  standin_demo::DemoWeb demo_;
  SSL_CTX* tls_;
  std::string rpc_address_;
  int plain_fd_ = -1;
  int tls_fd_ = -1;
  int plain_port_ = 0;
  int tls_port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mu_;  // guards everything below
  std::set<int> open_fds_;
  std::list<Worker> workers_;
  std::unique_ptr<pbrpc::RpcClient> client_;
  std::unique_ptr<pbrpc::RpcChannel> channel_;
};

}  // namespace

KELMORA_STANDIN_SERVICE(http, [](standin::StandinHost& host) {
  host.AddService("http", new HttpService(host));
});
