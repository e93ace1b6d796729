// The web view panel against a small HTTP server on 127.0.0.1: the posted
// login form, the cookie it sets, the one automatic load of the base
// address, link delegation and the trace record of loadUrl.
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include <gtest/gtest.h>

#include "basewidgetkit/CDvBasicWebWgt.h"
#include "testsupport/gui.h"

using namespace testsupport::gui;

namespace {

// One request as the server records it; onData fills headers with lower-cased names, so look-ups
// must use lower case, and a repeated header keeps only its last value.
struct HttpRequest {
  QByteArray method;
  QByteArray path;
  QMap<QByteArray, QByteArray> headers;  // names in lower case
  QByteArray body;
};

// Answers GET and POST requests one per connection: POST /login sets the
// cookie "sid=s3cr3t"; GET /home is a page with a link to /next.
class TinyHttpServer : public QObject {
 public:
  // Each pending connection gets its own readyRead hook into onData; a socket deletes itself once
  // its peer disconnects, which happens after reply closes it.
  TinyHttpServer() {
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  // Port 0 lets the system pick a free port, so tests never collide on a fixed one; url reads the
  // chosen port back through serverPort.
  bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
  QString url(const char* path) const {
    return QString("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
  }
  // Matches the raw request target exactly, so "/home?x=1" is not counted under "/home".
  QList<HttpRequest> requests(const QByteArray& path) const {
    QList<HttpRequest> found;
    for (const HttpRequest& r : m_requests)
      if (r.path == path) found << r;
    return found;
  }
  // Requests in arrival order, without the favicon requests, which onData answers but never
  // records.
  const QList<HttpRequest>& all() const { return m_requests; }

 private:
  // Bytes pile up per socket until the blank line ending the headers and then Content-Length more
  // bytes have arrived; each early return waits for the next readyRead. Lines are split on '\n'
  // and trimmed, which drops the '\r' of each CRLF.
  void onData(QTcpSocket* socket) {
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    HttpRequest request;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
      const int colon = lines[i].indexOf(':');
      // A line without a colon, or one starting with it, is skipped.
      if (colon > 0)
        request.headers[lines[i].left(colon).trimmed().toLower()] =
            lines[i].mid(colon + 1).trimmed();
    }
    // No Content-Length means an empty body, so a GET completes as soon as its headers end.
    const int length = request.headers.value("content-length", "0").toInt();
    // For headers ending at offset 100 and a length of 7, the request is complete once 111 bytes
    // are buffered.
    if (buffer.size() < end + 4 + length) return;
    request.body = buffer.mid(end + 4, length);
    // Dropping the buffer here matters because reply closes the connection, so one socket carries
    // one request.
    m_buffers.remove(socket);
    // The browser's favicon fetch is refused without being recorded, so request counts see only
    // page loads.
    if (request.path == "/favicon.ico") {
      reply(socket, "404 Not Found", "", "");
      return;
    }
    m_requests << request;
    if (request.method == "POST" && request.path == "/login")
      reply(socket, "200 OK", "Set-Cookie: sid=s3cr3t; Path=/\r\n",
            "<html><body>登录成功</body></html>");
    else if (request.path == "/home")
      reply(socket, "200 OK", "",
            "<html><body style='margin:0'><a id='go' href='/next' "
            "style='display:block;width:200px;height:50px'>下一页</a></body></html>");
    else
      reply(socket, "404 Not Found", "", "");
  }
  // The status line, the fixed type, the caller's extra headers (each must end in CRLF itself) and
  // the byte length of the UTF-8 body, then the connection is closed so the client sees the
  // response end.
  void reply(QTcpSocket* socket, const char* status, const QByteArray& extra, const QString& html) {
    const QByteArray body = html.toUtf8();
    QByteArray answer = QByteArray("HTTP/1.1 ") + status + "\r\n" +
                        "Content-Type: text/html; charset=utf-8\r\n" + extra +
                        "Content-Length: " + QByteArray::number(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
    socket->write(answer);
    socket->disconnectFromHost();
  }

  QTcpServer m_server;
  // Partial requests, keyed by the socket they arrive on.
  QHash<QTcpSocket*, QByteArray> m_buffers;
  QList<HttpRequest> m_requests;
};

// Expected pairing of formBody: texts are taken two at a time as name and value, the first pair is
// kept even with an empty name, a later empty name or a missing value stops the list, and reserved
// characters, spaces and UTF-8 bytes are percent-encoded.
TEST(DvBasicWebWgt, FormBodyPairsAndEncoding) {
  struct Case {
    QStringList texts;
    QByteArray body;
  } cases[] = {
      {{"a", "b", "c", "d", ""}, "a=b&c=d"},
      {{"a", "b", "", "c", "d"}, "a=b"},    // an empty name ends the list
      {{"", "v", "x", "y", ""}, "=v&x=y"},  // the first pair is always taken
      {{"a", "b", "c"}, "a=b"},             // a name without its value is dropped
      {{"a"}, ""},                          // no pair
      {{}, ""},
      {{"pwd", "a+b&c=d 中"}, "pwd=a%2Bb%26c%3Dd%20%E4%B8%AD"},
  };
  // The joined texts label a failing case.
  for (const Case& c : cases)
    EXPECT_EQ(CDvBasicWebWgt::formBody(c.texts), c.body) << c.texts.join('|').toStdString();
}

// Each test gets a listening server and a shown panel of a fixed size, so rendered element
// positions can be clicked.
class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp ends the test before its body runs.
    ASSERT_TRUE(server.listen());
    panel.resize(400, 300);
    panel.show();
  }
  TinyHttpServer server;
  // Declared after the server, so it is destroyed first.
  CDvBasicWebWgt panel{nullptr};
};

// Exactly two requests are expected: the form POST, then a single GET of the base address that
// already carries the cookie the POST set.
TEST_F(WebViewTest, LoginFormIsPostedThenBaseLoadedOnceWithTheCookie) {
  panel.setBaseUrl(QUrl(server.url("/home")));
  panel.loadUser(server.url("/login"), "a", "b", "c", "d", "");
  ASSERT_TRUE(waitFor([&] { return !server.requests("/home").isEmpty(); }));
  // The pause lets a second automatic load of the base show up in the count before it is checked.
  QTest::qWait(500);  // a second automatic load would come now

  ASSERT_EQ(server.all().size(), 2);
  const HttpRequest login = server.all().at(0);
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.path, "/login");
  EXPECT_EQ(login.body, "a=b&c=d");
  EXPECT_EQ(login.headers.value("content-type"), "application/x-www-form-urlencoded");
  const HttpRequest home = server.all().at(1);
  EXPECT_EQ(home.method, "GET");
  EXPECT_TRUE(home.headers.value("cookie").contains("sid=s3cr3t"))
      << home.headers.value("cookie").constData();
  ASSERT_EQ(panel.cookieJar()->cookies().size(), 1);
  EXPECT_EQ(panel.cookieJar()->cookies().at(0).name(), "sid");
}

TEST_F(WebViewTest, LoadUrlTracesAndLoadsBaseTwiceAtFirst) {
  // The trace file lives in the working directory; removing it first makes the counts below cover
  // only this test.
  QFile::remove("QtLog.txt");
  panel.setBaseUrl(QUrl(server.url("/home")));
  panel.loadUrl();
  // The first loadUrl is expected to fetch the base twice.
  ASSERT_TRUE(waitFor([&] { return server.requests("/home").size() >= 2; }));
  QTest::qWait(500);
  EXPECT_EQ(server.requests("/home").size(), 2);

  panel.loadUrl();  // later calls load once and trace once each
  ASSERT_TRUE(waitFor([&] { return server.requests("/home").size() >= 3; }));
  QTest::qWait(300);
  EXPECT_EQ(server.requests("/home").size(), 3);

  QFile log("QtLog.txt");
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QByteArray text = log.readAll();
  // Both trace records must contain this exact text, running from the end of the bracketed prefix
  // through the address to the start of the file field.
  const QByteArray line =
      "] =======>>] Request Url is " + server.url("/home").toUtf8() + "\n File : ";
  EXPECT_EQ(text.count(line), 2) << text.constData();
  EXPECT_TRUE(text.startsWith("[")) << text.constData();
  EXPECT_EQ(text.count("FUNC : CDvBasicWebWgt::loadUrl, Line: "), 2);
  EXPECT_EQ(text.count("[ BaseWidgetKit ] =======>>"), 2);
}

// With every link delegated, a click raises linkClicked with the target instead of loading it.
TEST_F(WebViewTest, LinkClicksAreHandedToTheOwner) {
  panel.setBaseUrl(QUrl(server.url("/home")));
  QSignalSpy loaded(panel.getWebView(), &QWebView::loadFinished);
  panel.loadUrl();
  // Two finished loads, matching the two fetches of a first loadUrl, so the link exists in the
  // final page; the spy on linkClicked is made only afterwards.
  ASSERT_TRUE(waitFor([&] { return loaded.count() >= 2; }));
  QSignalSpy links(&panel, &CDvBasicWebWgt::linkClicked);

  const QWebElement link = panel.getWebView()->page()->mainFrame()->findFirstElement("#go");
  ASSERT_FALSE(link.isNull());
  // Clicks the centre of the link's rendered box, which the page's styling makes 200 by 50 pixels.
  QTest::mouseClick(panel.getWebView(), Qt::LeftButton, Qt::NoModifier, link.geometry().center());
  ASSERT_TRUE(waitFor([&] { return links.count() == 1; }));
  EXPECT_EQ(links.at(0).at(0).toUrl(), QUrl(server.url("/next")));
  QTest::qWait(300);
  EXPECT_TRUE(server.requests("/next").isEmpty());  // the page did not follow it
  EXPECT_EQ(panel.getWebView()->url(), QUrl(server.url("/home")));
}

// A lone empty text gives no pair, and then neither the login nor the base address is requested.
TEST_F(WebViewTest, LoadUserWithoutPairPostsNothing) {
  panel.setBaseUrl(QUrl(server.url("/home")));
  panel.loadUser(server.url("/login"), "");
  QTest::qWait(300);
  EXPECT_TRUE(server.all().isEmpty());
}

// Needs no server: only the view's settings, the shared cookie jar and the panel's look are
// checked.
TEST(DvBasicWebWgt, ViewSettingsAndLook) {
  CDvBasicWebWgt panel(nullptr);
  QWebView* view = panel.getWebView();
  EXPECT_TRUE(view->settings()->testAttribute(QWebSettings::JavascriptEnabled));
  EXPECT_TRUE(view->settings()->testAttribute(QWebSettings::PluginsEnabled));
  EXPECT_EQ(view->settings()->defaultTextEncoding(), "GBK");
  EXPECT_EQ(view->page()->linkDelegationPolicy(), QWebPage::DelegateAllLinks);
  EXPECT_EQ(view->page()->networkAccessManager()->cookieJar(), panel.cookieJar());
  EXPECT_EQ(panel.shadeFlags(), DvType::DV_SHADE_BOTTOM);
  EXPECT_EQ(panel.styleSheet(), "QLabel { color: black; }");
}

}  // namespace
