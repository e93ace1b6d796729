// The generated education service: the answer of rpcs a server does not
// implement, dispatch by method index, the request and response prototypes,
// and the client stub's hand-over to its channel.
#include "KmScholaMsg.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include "testsupport/protocol_doubles.h"

namespace {

using google::protobuf::Closure;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::MethodDescriptor;
using google::protobuf::RpcController;
using google::protobuf::Service;

using testsupport::CountingClosure;
using testsupport::TestController;

// A server that implements none of the rpcs.
class UnimplementedServer : public KmSchola::ScholaServer {};

// Every test reaches rpcs through this descriptor; indexes 0 to 25 are the service's 26 methods in
// declaration order.
const google::protobuf::ServiceDescriptor* service() {
  return KmSchola::ScholaServer::descriptor();
}

TEST(ScholaServer, RpcsNotOverriddenAnswerNotImplemented) {
  UnimplementedServer server;
  // Pins the count, so adding or removing an rpc fails here before the loop visits the others.
  ASSERT_EQ(service()->method_count(), 26);
  for (int i = 0; i < service()->method_count(); ++i) {
    const MethodDescriptor* method = service()->method(i);
    SCOPED_TRACE(method->name());
    // New() on each prototype gives an empty object of exactly the request and response types the
    // method declares, which is what CallMethod hands on to the rpc.
    std::unique_ptr<Message> request(server.GetRequestPrototype(method).New());
    std::unique_ptr<Message> response(server.GetResponsePrototype(method).New());
    // Something in the response that the service must leave alone.
    response->GetReflection()->MutableUnknownFields(response.get())->AddVarint(99, 7);
    // The bytes before the call include the unknown field 99 with value 7; comparing them
    // afterwards shows the default body writes nothing to the response.
    const std::string before = response->SerializePartialAsString();

    TestController controller;
    CountingClosure done;
    server.CallMethod(method, &controller, request.get(), response.get(), &done);

    EXPECT_TRUE(controller.Failed());
    // One SetFailed call and one run of done: the default body fails the controller once and still
    // completes the call.
    EXPECT_EQ(controller.setFailedCalls, 1);
    EXPECT_EQ(controller.ErrorText(), "Method " + method->name() + "() not implemented.");
    EXPECT_EQ(done.runs, 1);
    EXPECT_EQ(response->SerializePartialAsString(), before);
  }
}

TEST(ScholaServer, NotImplementedTextNamesTheRpc) {
  UnimplementedServer server;
  // Indexes 0, 12, 23 and 25 sample the first, a middle and the last rpcs; the text carries the
  // method's own name, so index 12 gives getUserRole.
  const struct {
    int index;
    const char* text;
  } cases[] = {
      {0, "Method getUnitNodeInfo() not implemented."},
      {12, "Method getUserRole() not implemented."},
      {23, "Method getUserExerDetailList() not implemented."},
      {25, "Method addMyExerData() not implemented."},
  };
  for (const auto& c : cases) {
    const MethodDescriptor* method = service()->method(c.index);
    std::unique_ptr<Message> request(server.GetRequestPrototype(method).New());
    std::unique_ptr<Message> response(server.GetResponsePrototype(method).New());
    TestController controller;
    CountingClosure done;
    server.CallMethod(method, &controller, request.get(), response.get(), &done);
    EXPECT_EQ(controller.ErrorText(), c.text);
  }
  // Called directly, too.
  KmSchola::CommonCodeReq request;
  KmSchola::GetUserRoleRsp response;
  TestController controller;
  CountingClosure done;
  // The virtual rpc called without CallMethod reaches the same default body and runs done once.
  server.getUserRole(&controller, &request, &response, &done);
  EXPECT_EQ(controller.ErrorText(), "Method getUserRole() not implemented.");
  EXPECT_EQ(done.runs, 1);
}

// A server that implements one of the bound rpcs, which come in the order
// unit, flow, train, learning material, course.
class CourseRangeServer : public KmSchola::ScholaServer {
 public:
  // Index 22 of the service; overriding this one method leaves the other 25 on the not-implemented
  // default.
  void getCourseNodeInfoVal(RpcController*, const KmSchola::GetMetaNodeValReq* request,
                            KmSchola::GetMetaNodeRsp* response, Closure* done) override {
    // The address is kept, not a copy, so the test can see that CallMethod handed over the
    // caller's own request.
    lastRequest = request;
    // maxcount is echoed into learnCnt of one new list entry, so the test can tell that this body
    // saw the request's value.
    response->add_nodelist()->set_learncnt(request->maxcount());
    response->mutable_return_()->set_result(0);
    // Completion is this override's duty; done.runs of 1 in the test depends on this call.
    done->Run();
  }
  const KmSchola::GetMetaNodeValReq* lastRequest = nullptr;
};

TEST(ScholaServer, CallMethodRunsTheRpcOfTheIndex) {
  CourseRangeServer server;
  // The name check guards the index before dispatch by index is tested.
  const MethodDescriptor* method = service()->method(22);
  EXPECT_EQ(method->name(), "getCourseNodeInfoVal");
  KmSchola::GetMetaNodeValReq request;
  request.set_maxcount(40);
  KmSchola::GetMetaNodeRsp response;
  TestController controller;
  CountingClosure done;
  server.CallMethod(method, &controller, &request, &response, &done);
  EXPECT_FALSE(controller.Failed());
  EXPECT_EQ(server.lastRequest, &request);
  ASSERT_EQ(response.nodelist_size(), 1);
  EXPECT_EQ(response.nodelist(0).learncnt(), 40);
  EXPECT_EQ(done.runs, 1);

  // The neighbours are still unimplemented.
  for (int index : {18, 20}) {
    TestController other;
    CountingClosure otherDone;
    KmSchola::GetMetaNodeRsp otherResponse;
    // Indexes 18 and 20 are other rpcs of the same bound series; they keep the default answer, so
    // the override changes index 22 alone.
    server.CallMethod(service()->method(index), &other, &request, &otherResponse, &otherDone);
    EXPECT_EQ(other.ErrorText(),
              "Method " + service()->method(index)->name() + "() not implemented.");
  }
}

TEST(ScholaServer, PrototypesAreTheDefaultInstancesOfTheRpcTypes) {
  UnimplementedServer server;
  for (int i = 0; i < service()->method_count(); ++i) {
    const MethodDescriptor* method = service()->method(i);
    SCOPED_TRACE(method->name());
    // Prototypes are compared by address with the generated factory's instance for each method's
    // input and output type.
    EXPECT_EQ(&server.GetRequestPrototype(method),
              MessageFactory::generated_factory()->GetPrototype(method->input_type()));
    EXPECT_EQ(&server.GetResponsePrototype(method),
              MessageFactory::generated_factory()->GetPrototype(method->output_type()));
  }
  // Spot checks: index 17 is setScore with a SetScoreReq request, and indexes 8, 10, 11, 14, 17
  // and 24 answer with a plain CommonRsp.
  EXPECT_EQ(&server.GetRequestPrototype(service()->method(17)),
            &KmSchola::SetScoreReq::default_instance());
  for (int index : {8, 10, 11, 14, 17, 24})
    EXPECT_EQ(&server.GetResponsePrototype(service()->method(index)),
              &KmSchola::CommonRsp::default_instance())
        << index;
}

// A method index beyond the service's 26 is a programming error that ends
// the process with the runtime's fatal log.
TEST(ScholaServerDeathTest, BadMethodIndexIsFatal) {
  // A method at index 26 of a service of another schema, in a pool of its own.
  google::protobuf::FileDescriptorProto proto;
  // A file in a pool of its own provides a MethodDescriptor with index 26, one past the last
  // method of ScholaServer.
  proto.set_name("wider_service.proto");
  proto.set_package("wider");
  proto.add_message_type()->set_name("Empty");
  auto* wide = proto.add_service();
  wide->set_name("Wide");
  // i runs from 0 through 26, 27 methods, so method(26) exists in this service.
  for (int i = 0; i <= 26; ++i) {
    auto* m = wide->add_method();
    m->set_name("m" + std::to_string(i));
    m->set_input_type(".wider.Empty");
    m->set_output_type(".wider.Empty");
  }
  google::protobuf::DescriptorPool pool;
  // BuildFile returns null when the proto does not resolve, for example a misspelled input type.
  const auto* file = pool.BuildFile(proto);
  ASSERT_NE(file, nullptr);
  const MethodDescriptor* method = file->service(0)->method(26);

#ifdef NDEBUG
  // Dots are escaped because EXPECT_DEATH matches a regular expression.
  const char* const pattern = "Bad method index; this should never happen\\.";
#else
  // Debug builds of the generated code check the method's service first.
  const char* const pattern = "CHECK failed";
#endif
  // The runtime logs, then aborts or throws; a throw is turned into the abort.
  auto fatal = [](auto&& call) {
    try {
      call();
    } catch (...) {
      std::abort();
    }
  };
  UnimplementedServer server;
  EXPECT_DEATH(fatal([&] {
                 TestController controller;
                 CountingClosure done;
                 KmSchola::Void nothing;
                 // One Void object serves as both request and response; the index check stops the
                 // call before either is used.
                 server.CallMethod(method, &controller, &nothing, &nothing, &done);
               }),
               pattern);
  // The two prototype lookups switch on the same index and die the same way.
  EXPECT_DEATH(fatal([&] { server.GetRequestPrototype(method); }), pattern);
  EXPECT_DEATH(fatal([&] { server.GetResponsePrototype(method); }), pattern);
}

// ---------------------------------------------------------------------------
// The stub hands every call to its channel unchanged.

class RecordingChannel : public google::protobuf::RpcChannel {
 public:
  // destroyed_ may be null; when given, the destructor sets it, which lets a test see whether the
  // stub deleted the channel.
  explicit RecordingChannel(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~RecordingChannel() override {
    if (destroyed_) *destroyed_ = true;
  }
  void CallMethod(const MethodDescriptor* m, RpcController* c, const Message* req, Message* rsp,
                  Closure* d) override {
    // Counts calls and keeps only the last call's arguments; it never runs d, so completion stays
    // with whoever owns done.
    ++calls;
    method = m;
    controller = c;
    request = req;
    response = rsp;
    done = d;
  }

  int calls = 0;
  const MethodDescriptor* method = nullptr;
  RpcController* controller = nullptr;
  const Message* request = nullptr;
  Message* response = nullptr;
  Closure* done = nullptr;

 private:
  bool* destroyed_;
};

TEST(ScholaServerStub, EveryRpcGoesToTheChannelWithItsMethod) {
  RecordingChannel channel;
  KmSchola::ScholaServer_Stub stub(&channel);
  EXPECT_EQ(stub.channel(), &channel);
  for (int i = 0; i < service()->method_count(); ++i) {
    const MethodDescriptor* method = service()->method(i);
    SCOPED_TRACE(method->name());
    std::unique_ptr<Message> request(stub.GetRequestPrototype(method).New());
    std::unique_ptr<Message> response(stub.GetResponsePrototype(method).New());
    TestController controller;
    CountingClosure done;
    // Through the service's dispatch into the stub's rpc of that index.
    stub.CallMethod(method, &controller, request.get(), response.get(), &done);
    // calls grows by exactly one per rpc, so each stub method forwards once.
    EXPECT_EQ(channel.calls, i + 1);
    EXPECT_EQ(channel.method, method);
    EXPECT_EQ(channel.controller, &controller);
    EXPECT_EQ(channel.request, request.get());
    EXPECT_EQ(channel.response, response.get());
    EXPECT_EQ(channel.done, &done);
    EXPECT_EQ(done.runs, 0) << "completion is the channel's";
  }

  KmSchola::SetScoreReq request;
  KmSchola::CommonRsp response;
  TestController controller;
  // A null done is forwarded unchanged.
  stub.setScore(&controller, &request, &response, nullptr);
  // setScore is index 17: the stub sends its own method descriptor for the rpc that was called.
  EXPECT_EQ(channel.method, service()->method(17));
  EXPECT_EQ(channel.done, nullptr);
}

TEST(ScholaServerStub, DeletesTheChannelOnlyWhenItOwnsIt) {
  bool destroyed = false;
  auto* shared = new RecordingChannel(&destroyed);
  { KmSchola::ScholaServer_Stub stub(shared); }
  EXPECT_FALSE(destroyed);
  { KmSchola::ScholaServer_Stub stub(shared, Service::STUB_DOESNT_OWN_CHANNEL); }
  EXPECT_FALSE(destroyed);
  { KmSchola::ScholaServer_Stub stub(shared, Service::STUB_OWNS_CHANNEL); }
  EXPECT_TRUE(destroyed);
}

}  // namespace
