// A stand-in server: chosen service implementations hosted on one port, with
// answers and failures that tests set through the control service.
#pragma once

#include <google/protobuf/service.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pbrpc/pbrpc.h"
#include "standin_control.pb.h"
#include "standinkit_export.h"

namespace standin {

class RuleBook;

// A hosted service that also derives from AnswerObserver is told of each
// answer that a rule gave in its place (RESPOND), just before it is sent, so
// that the service can keep its own state in step with what the caller saw
// (a login answered by a rule still opens a session, for instance).
class STANDINKIT_EXPORT AnswerObserver {
 public:
  virtual ~AnswerObserver();
  // On the thread that answers the call.
  virtual void Answered(const google::protobuf::MethodDescriptor* method,
                        pbrpc::RpcController* controller, const google::protobuf::Message& request,
                        const google::protobuf::Message& response) = 0;
};

// Hosts services on one pbrpc server. Every hosted service is wrapped so
// that each call is recorded and checked against the rules first.
class STANDINKIT_EXPORT StandinHost {
 public:
  StandinHost();
  ~StandinHost();

  // Hosts service (taking ownership) under name, which tests use to ask for
  // it ("hub", "account", ...). Call before Start.
  void AddService(const std::string& name, google::protobuf::Service* service);
  // Listens on address ("127.0.0.1:0" picks a free port). True on success.
  bool Start(const std::string& address);
  void Run();
  void Stop();
  int port() const;

  pbrpc::RpcServer& server() { return *server_; }
  const std::vector<std::string>& service_names() const { return names_; }

  // Settings of the process, given on the command line as --set key=value
  // and stored before the services are added, so that a service factory can
  // read them (a root folder, an address, a size). Keys are free text; by
  // convention a service's own keys start with its name ("filetransfer.root").
  // The kit itself reads "standin.record": "0" stops recording calls (for
  // long benchmark runs whose requests would fill the memory). The program
  // sets "standin.host" to the host it listens on.
  void SetSetting(const std::string& key, const std::string& value);
  // The value of key, or fallback when it was not set.
  std::string Setting(const std::string& key, const std::string& fallback = std::string()) const;

 private:
  std::unique_ptr<pbrpc::RpcServer> server_;
  std::shared_ptr<RuleBook> rules_;
  std::vector<std::string> names_;
  std::map<std::string, std::string> settings_;
};

// What a service file of the stand-in executable registers: a function that
// adds its service(s) to the host.
using ServiceFactory = std::function<void(StandinHost&)>;

STANDINKIT_EXPORT std::map<std::string, ServiceFactory>& ServiceRegistry();

struct STANDINKIT_EXPORT ServiceRegistrar {
  ServiceRegistrar(const std::string& name, ServiceFactory factory) {
    ServiceRegistry()[name] = std::move(factory);
  }
};

}  // namespace standin

// In a service file of the stand-in executable:
//   KELMORA_STANDIN_SERVICE(account, [](standin::StandinHost& h) { ... });
#define KELMORA_STANDIN_SERVICE(name, ...) \
  static ::standin::ServiceRegistrar standin_registrar_##name(#name, __VA_ARGS__)
