// The test side of the HTTP stand-in ("http", services/http_standin.cc): its
// ports, the method under which it records every request it receives, and
// the answers that tests give it with the control client's rules.
//
//   standin::StandinProcess server({"http"}, {"--set", "http.root=" + folder});
//   standin::HttpPorts ports = standin::AskHttpPorts(server.address());
//   kelmora::standin::HttpResponse page;
//   page.set_body("<html>...</html>");
//   server.control().Respond(standin::kHttpRequest, page, {{"path", "/index.html"}});
//   for (const kelmora::standin::HttpRequest& r : server.control().Requests(standin::kHttpRequest))
//   ...
#pragma once

#include <string>

#include "http_standin.pb.h"
#include "standin/method.h"
#include "standinkit_export.h"

namespace standin {

inline constexpr auto kHttpRequest = Method(&kelmora::standin::HttpStandin::Request);

struct HttpPorts {
  int port = -1;      // plain HTTP; -1 when the stand-in did not answer
  int tls_port = -1;  // HTTPS with a certificate that no machine trusts
};

// Asks the stand-in at rpc_address ("host:port" of its RPC port) for the
// ports of its HTTP service.
STANDINKIT_EXPORT HttpPorts AskHttpPorts(const std::string& rpc_address);

// An HttpResponse that sends the file at path below the stand-in's root.
STANDINKIT_EXPORT kelmora::standin::HttpResponse HttpFile(const std::string& path);
// An HttpResponse with status and body, and a Location header when location
// is not empty (a redirect).
STANDINKIT_EXPORT kelmora::standin::HttpResponse HttpAnswer(int status, const std::string& body,
                                                            const std::string& location = {});

}  // namespace standin
