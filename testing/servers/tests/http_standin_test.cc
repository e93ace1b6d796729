// The HTTP stand-in as tests use it: files with ranges, absolute addresses
// as a proxy receives them, the kit's rules failing or dropping a request,
// and a stop while a request waits out a delay; and as scripts/run's demo
// uses it: on a port named beforehand, with the work site's demo pages.
// Spoken to over a plain socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "demo_web_pages.h"
#include "standin/fixture.h"
#include "standin/http.h"
#include "testsupport/child_process.h"
#include "testsupport/net.h"
#include "testsupport/wait.h"

namespace {

// A connection to 127.0.0.1:port with request sent; -1 when either failed.
int Send(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    return fd;
  }
  ::close(fd);
  return -1;
}

// Reads what comes on fd, never waiting on one read, until `done` holds for
// all that came (in *reply); false when it did not within the event wait.
bool ReceiveUntil(int fd, std::string* reply, const std::function<bool(const std::string&)>& done) {
  char buf[4096];
  return testsupport::WaitFor([&] {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) reply->append(buf, static_cast<size_t>(n));
    return done(*reply);
  });
}

// The result of a read on fd 300 ms from now, without waiting: -1 with
// EAGAIN where nothing more came and the connection stays open.
ssize_t ReadAfterAWhile(int fd) {
  ::usleep(300 * 1000);
  char buf[4096];
  return ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
}

// Sends request to 127.0.0.1:port and returns all that comes back until the
// server closes the connection.
std::string Exchange(int port, const std::string& request) {
  const int fd = Send(port, request);
  std::string reply;
  if (fd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

class HttpStandin : public standin::StandinFixture {
 protected:
  std::vector<std::string> Services() const override { return {"http"}; }
  std::vector<std::string> Arguments() const override { return {"--set", "http.root=" + Root()}; }
  static std::string Root() {
    char buf[4096];
    return std::string(::getcwd(buf, sizeof(buf))) + "/http-root";
  }
  static void SetUpTestSuite() {
    ::mkdir(Root().c_str(), 0755);
    std::ofstream(Root() + "/ten.txt") << "0123456789";
  }
  void SetUp() override {
    StandinFixture::SetUp();
    port_ = standin::AskHttpPorts(standin().address()).port;
    ASSERT_GT(port_, 0);
  }
  std::string Get(const std::string& target, const std::string& headers = "",
                  const std::string& method = "GET") {
    return Exchange(port_,
                    method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
  }
  int port_ = -1;
};

TEST_F(HttpStandin, ServesFilesWithRangesAndRefusesWhatLiesOutside) {
  struct Case {
    std::string method, target, headers;
    std::string status_line;
    std::string header;  // one header line the answer carries
    std::string body;
  } cases[] = {
      {"GET", "/ten.txt", "", "HTTP/1.1 200 OK", "Content-Length: 10", "0123456789"},
      {"HEAD", "/ten.txt", "", "HTTP/1.1 200 OK", "Content-Length: 10", ""},
      {"GET", "/ten.txt", "Range: bytes=4-\r\n", "HTTP/1.1 206 Partial Content",
       "Content-Range: bytes 4-9/10", "456789"},
      {"GET", "/ten.txt", "Range: bytes=2-3\r\n", "HTTP/1.1 206 Partial Content",
       "Content-Length: 2", "23"},
      {"GET", "/ten.txt", "Range: bytes=10-\r\n", "HTTP/1.1 416 Range Not Satisfiable",
       "Content-Range: bytes */10", ""},
      {"GET", "/missing.txt", "", "HTTP/1.1 404 Not Found", "", "not found\n"},
      {"GET", "/../ten.txt", "", "HTTP/1.1 403 Forbidden", "", ""},
      {"GET", "http://any.host.example:8090/ten.txt?x=1", "", "HTTP/1.1 200 OK", "", "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.headers);
    const std::string reply = Get(c.target, c.headers, c.method);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line);
    EXPECT_NE(reply.find(c.header + "\r\n"), std::string::npos);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.body);
  }
  const auto requests = standin().control().Requests(standin::kHttpRequest);
  ASSERT_EQ(requests.size(), sizeof(cases) / sizeof(cases[0]));
  EXPECT_EQ(requests[2].range(), "bytes=4-");
  const auto& proxied = requests.back();
  EXPECT_EQ(proxied.host(), "any.host.example");
  EXPECT_EQ(proxied.port(), 8090);
  EXPECT_EQ(proxied.path(), "/ten.txt");
  EXPECT_EQ(proxied.query(), "x=1");
}

// A file goes with validators, and a range only to a request whose If-Range
// names its edition (by its strong ETag or its date exactly); rules make a
// server that ignores If-Range or Range, names no validators, or sends its
// body in chunks (a cut one without its last chunk).
TEST_F(HttpStandin, FilesCarryValidatorsAndARangeGoesOnlyToTheEditionNamed) {
  const std::string plain = Get("/ten.txt");
  auto headerOf = [](const std::string& reply, const std::string& name) {
    const size_t at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string();
    const size_t begin = at + name.size() + 4;
    return reply.substr(begin, reply.find("\r\n", begin) - begin);
  };
  const std::string etag = headerOf(plain, "ETag");
  const std::string date = headerOf(plain, "Last-Modified");
  ASSERT_EQ(etag.front(), '"');
  ASSERT_NE(date.find(" GMT"), std::string::npos);
  kelmora::standin::HttpResponse rule = standin::HttpFile("/ten.txt");
  rule.set_ignore_if_range(true);
  standin().control().Respond(standin::kHttpRequest, rule, {{"path", "/if-range-ignored"}});
  rule = standin::HttpFile("/ten.txt");
  rule.set_ignore_range(true);
  standin().control().Respond(standin::kHttpRequest, rule, {{"path", "/range-ignored"}});
  rule = standin::HttpFile("/ten.txt");
  rule.set_no_validators(true);
  standin().control().Respond(standin::kHttpRequest, rule, {{"path", "/no-validators"}});
  rule = standin::HttpAnswer(200, "hello world");
  rule.set_chunked(true);
  standin().control().Respond(standin::kHttpRequest, rule, {{"path", "/chunked"}});
  rule.set_cut_after(5);
  standin().control().Respond(standin::kHttpRequest, rule, {{"path", "/chunked-cut"}});
  const std::string range = "Range: bytes=4-\r\n";
  const struct {
    std::string target, headers;
    std::string status_line, body;
    bool validators;
  } cases[] = {
      {"/ten.txt", range + "If-Range: " + etag + "\r\n", "HTTP/1.1 206 Partial Content", "456789",
       true},
      {"/ten.txt", range + "If-Range: " + date + "\r\n", "HTTP/1.1 206 Partial Content", "456789",
       true},
      {"/ten.txt", range + "If-Range: \"another\"\r\n", "HTTP/1.1 200 OK", "0123456789", true},
      {"/ten.txt", range + "If-Range: W/" + etag + "\r\n", "HTTP/1.1 200 OK", "0123456789", true},
      {"/if-range-ignored", range + "If-Range: \"another\"\r\n", "HTTP/1.1 206 Partial Content",
       "456789", true},
      {"/range-ignored", range, "HTTP/1.1 200 OK", "0123456789", true},
      {"/no-validators", "", "HTTP/1.1 200 OK", "0123456789", false},
      {"/chunked", "", "HTTP/1.1 200 OK", "b\r\nhello world\r\n0\r\n\r\n", false},
      {"/chunked-cut", "", "HTTP/1.1 200 OK", "5\r\nhello\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.headers);
    const std::string reply = Get(c.target, c.headers);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.body);
    EXPECT_EQ(headerOf(reply, "ETag"), c.validators ? etag : "");
    EXPECT_EQ(headerOf(reply, "Last-Modified"), c.validators ? date : "");
    const bool chunked = c.target.rfind("/chunked", 0) == 0;
    EXPECT_EQ(headerOf(reply, "Transfer-Encoding"), chunked ? "chunked" : "");
    EXPECT_EQ(headerOf(reply, "Content-Length").empty(), chunked);
  }
}

// A body without a length ends where the connection ends: in order, or, by
// a rule, with a reset after the whole body has arrived (the client reads
// every byte, then gets ECONNRESET instead of the end).
TEST_F(HttpStandin, ARuleResetsTheConnectionOnceItsWholeBodyHasArrived) {
  const std::string body(100000, 'r');
  kelmora::standin::HttpResponse rule = standin::HttpAnswer(200, body);
  rule.set_no_length(true);
  standin().control().Respond(standin::kHttpRequest, rule, {{"path", "/closed"}});
  rule.set_reset_after_body(true);
  standin().control().Respond(standin::kHttpRequest, rule, {{"path", "/reset"}});
  for (const bool reset : {false, true}) {
    const std::string target = reset ? "/reset" : "/closed";
    SCOPED_TRACE(target);
    const int fd = Send(port_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_GE(fd, 0);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    const int error = errno;
    ::close(fd);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_TRUE(reply.substr(reply.find("\r\n\r\n") + 4) == body) << "the body came cut";
    EXPECT_EQ(n, reset ? -1 : 0);
    if (reset) {
      EXPECT_EQ(error, ECONNRESET);
    }
  }
}

// A rule's body may begin long after its header: the header arrives at
// once, and the body not while the client waits for it (here 300 ms of its
// ten minutes); the stand-in's stop does not wait for it. A 416 of a rule
// sends the body the rule gives, as an error page.
TEST_F(HttpStandin, ARulesBodyBeginsAfterItsHeaderWhenTheRuleSaysSo) {
  kelmora::standin::HttpResponse late = standin::HttpAnswer(416, "the error page");
  standin().control().Respond(standin::kHttpRequest, late, {{"path", "/now"}});
  late.set_body_after_ms(10 * 60 * 1000);
  standin().control().Respond(standin::kHttpRequest, late, {{"path", "/late"}});
  const std::string now = Get("/now");
  EXPECT_EQ(now.substr(0, now.find("\r\n")), "HTTP/1.1 416 Range Not Satisfiable");
  EXPECT_EQ(now.substr(now.find("\r\n\r\n") + 4), "the error page");

  const int fd = Send(port_, "GET /late HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_GE(fd, 0);
  std::string reply;
  ASSERT_TRUE(ReceiveUntil(fd, &reply, [](const std::string& r) {
    return r.find("\r\n\r\n") != std::string::npos;
  })) << "no header came";
  const ssize_t n = ReadAfterAWhile(fd);
  EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "a body came at once";
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "");
  ::close(fd);
}

// A rule may cut its answer inside the header: the status line and the
// header's lines come, then an orderly close, without the empty line that
// ends a header and without a body.
TEST_F(HttpStandin, ARulesAnswerMayEndInsideItsHeader) {
  kelmora::standin::HttpResponse cut = standin::HttpAnswer(206, "never sent");
  auto* date = cut.add_headers();
  date->set_name("Date");
  date->set_value("Mon, 07 Dec 2026 10:00:00 GMT");
  cut.set_close_in_header(true);
  standin().control().Respond(standin::kHttpRequest, cut, {{"path", "/cut"}});
  const std::string reply = Get("/cut");
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 206 Partial Content");
  EXPECT_NE(reply.find("\r\nDate: Mon, 07 Dec 2026 10:00:00 GMT\r\n"), std::string::npos);
  EXPECT_EQ(reply.find("\r\n\r\n"), std::string::npos) << "the header ended";
  EXPECT_EQ(reply.find("never sent"), std::string::npos);
  EXPECT_EQ(reply.size() - 2, reply.rfind("\r\n")) << "the header's last line is whole";
}

// A rule's body may go silent in its middle: the bytes before that come,
// then nothing, with the connection still open, until the client closes it.
TEST_F(HttpStandin, ARulesBodyMayGoSilentWithItsConnectionOpen) {
  kelmora::standin::HttpResponse silent = standin::HttpAnswer(200, "0123456789");
  silent.set_stall_after(4);
  standin().control().Respond(standin::kHttpRequest, silent, {{"path", "/silent"}});
  const int fd = Send(port_, "GET /silent HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_GE(fd, 0);
  std::string reply;
  ASSERT_TRUE(ReceiveUntil(fd, &reply, [](const std::string& r) {
    return r.size() >= 4 && r.compare(r.size() - 4, 4, "0123") == 0;
  })) << "the body's first bytes did not come";
  EXPECT_NE(reply.find("Content-Length: 10\r\n"), std::string::npos);
  const ssize_t n = ReadAfterAWhile(fd);
  EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      << "more came, or the connection closed (" << n << ")";
  ::close(fd);
}

TEST_F(HttpStandin, RulesAnswerFailOrDropRequests) {
  standin().control().Respond(standin::kHttpRequest, standin::HttpAnswer(302, "moved", "/ten.txt"),
                              {{"path", "/old"}});
  standin().control().Fail(standin::kHttpRequest, "broken on purpose", {{"path", "/fail"}});
  standin().control().Drop(standin::kHttpRequest, {{"path", "/drop"}});
  const std::string moved = Get("/old");
  EXPECT_EQ(moved.substr(0, moved.find("\r\n")), "HTTP/1.1 302 Found");
  EXPECT_NE(moved.find("Location: /ten.txt\r\n"), std::string::npos);
  const std::string failed = Get("/fail");
  EXPECT_EQ(failed.substr(0, failed.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(failed.substr(failed.find("\r\n\r\n") + 4), "broken on purpose");
  EXPECT_EQ(Get("/drop"), "");
}

// The work site's demo pages on the port asked for: the discover page
// greets the user of its address, a name that is markup stays text, the
// member page shows no password, and the demo data file has its size and
// honours ranges (the download list resumes with them).
class HttpDemoSite : public standin::StandinFixture {
 protected:
  std::vector<std::string> Services() const override { return {"http"}; }
  std::vector<std::string> Arguments() const override {
    return {"--set", "http.root=" + Root(),
            "--set", "http.demo=site",
            "--set", "http.port=" + std::to_string(port_),
            "--set", "http.demo.size=100000",
            "--set", "http.demo.rate=0"};
  }
  static std::string Root() {
    char buf[4096];
    return std::string(::getcwd(buf, sizeof(buf))) + "/demo-site";
  }
  std::string Get(const std::string& target, const std::string& headers = "") {
    return Exchange(port_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
  }
  static std::string Body(const std::string& reply) {
    return reply.substr(reply.find("\r\n\r\n") + 4);
  }
  const int port_ = testsupport::FreeLoopbackPort();
};

TEST_F(HttpDemoSite, ServesTheWorkSitesPagesAndItsDataFileOnThePortAskedFor) {
  ASSERT_EQ(standin::AskHttpPorts(standin().address()).port, port_);
  const std::string discover = Get(std::string(standin_demo::kDiscoverPath) + "?userName=demo");
  EXPECT_EQ(discover.substr(0, discover.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_NE(discover.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(Body(discover).find("demo，欢迎回来"), std::string::npos);
  EXPECT_NE(Body(discover).find(std::string("href='") + standin_demo::kDataFilePath + "'"),
            std::string::npos);

  const std::string markup =
      Body(Get(std::string(standin_demo::kDiscoverPath) + "?userName=%3Cb%3Ex%27y"));
  EXPECT_NE(markup.find("&lt;b&gt;x&#39;y，欢迎回来"), std::string::npos);
  EXPECT_EQ(markup.find("<b>x"), std::string::npos);

  const std::string member =
      Body(Get(std::string(standin_demo::kMemberInfoPath) + "?userName=demo&password=Secret-Pw-9"));
  EXPECT_NE(member.find("demo"), std::string::npos);
  EXPECT_EQ(member.find("Secret-Pw-9"), std::string::npos);

  const std::string whole = Get(standin_demo::kDataFilePath);
  EXPECT_NE(whole.find("Content-Length: 100000\r\n"), std::string::npos);
  EXPECT_EQ(Body(whole).size(), 100000u);
  const std::string tail = Get(standin_demo::kDataFilePath, "Range: bytes=99968-\r\n");
  EXPECT_EQ(tail.substr(0, tail.find("\r\n")), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(Body(tail), Body(whole).substr(99968));
}

// Stopped while a request waits out a rule's delay (its client gone), the
// stand-in ends that call and shuts down in full, its connection threads
// joined: the process ends by itself with status 0. (A call left waiting
// kept the server and its services past the end of the process: no thread
// of theirs was joined, which a sanitizer build reports, ending with a code
// of its own.)
TEST(HttpStandinStop, AStopWhileARequestWaitsOutItsDelayShutsDownInFull) {
  testsupport::ChildOptions options;
  options.argv = {standin::StandinProcess::ExecutablePath(),
                  "--host",
                  "127.0.0.1",
                  "--port",
                  "0",
                  "--services",
                  "http"};
  testsupport::ChildProcess child;
  ASSERT_TRUE(child.Start(options)) << child.error();
  const std::optional<std::string> port =
      child.ReadTagged(testsupport::Stream::kStdout, "PORT ", testsupport::kEventWaitMs);
  ASSERT_TRUE(port);
  const std::string address = "127.0.0.1:" + *port;
  {
    standin::ControlClient control(address);
    // A delay that no run outlives: only the stop ends the call.
    ASSERT_GT(control.Delay(standin::kHttpRequest, 10 * testsupport::kEventWaitMs), 0);
    const int fd =
        Send(standin::AskHttpPorts(address).port, "HEAD /late HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(
        testsupport::WaitFor([&] { return control.Calls(standin::kHttpRequest).size() == 1; }));
    ::close(fd);
  }
  const dvcommon::ExitStatus status = child.End(/*grace_ms=*/testsupport::kEventWaitMs);
  EXPECT_TRUE(status.exited) << "ended by its own stop, not killed";
  EXPECT_EQ(status.code, 0);
}

}  // namespace
