// The generated planning services and stubs: the not-implemented answer of a
// service that overrides nothing, dispatch by method index, the prototypes, and
// what a stub hands to its channel.

#include "KmOrdoMsg.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>
#include <google/protobuf/stubs/common.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include "testsupport/protocol_doubles.h"

namespace {

using google::protobuf::Closure;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::RpcChannel;
using google::protobuf::RpcController;
using google::protobuf::Service;

// Services that override nothing: every rpc takes the generated default body.
class BareServer : public KmOrdo::KmOrdoServer {};
// The two bare classes can be instantiated because every rpc of the generated bases has a default
// body. Overriding nothing leaves each rpc answering through the controller alone.
class BareServer1 : public KmOrdo::KmOrdoServer1 {};

// A server that serves only getHalvoInfo.
class HalvoInfoServer : public KmOrdo::KmOrdoServer {
 public:
  // CallMethod must reach this override by the method's index. The "ip of " prefix joined to the
  // request's code is what the dispatch test reads back, so it shows that the right request
  // arrived here.
  void getHalvoInfo(RpcController*, const KmOrdo::CommonCodeSingleReq* request,
                    KmOrdo::GetHalvoInfoRsp* response, Closure* done) override {
    response->mutable_return_()->set_result(0);
    response->mutable_boxlist()->set_ip("ip of " + request->code());
    // done runs only after the response is filled. A caller that reads the response from inside
    // its closure therefore sees the finished values.
    done->Run();
  }
};

// A channel that records each call and completes it at once.
class RecordingChannel : public testsupport::RecordingChannel {
 public:
  // With run_done set to true, the base runs each recorded call's closure at once, so a stub call
  // made with a closure raises its run count straight away. destroyed, when given, is set when the
  // channel is destroyed, which the ownership test checks.
  explicit RecordingChannel(bool* destroyed = nullptr)
      : testsupport::RecordingChannel(destroyed, /*run_done=*/true) {}
};

using testsupport::CountingClosure;
using testsupport::TestController;

// Goes over every method in the service's descriptor and calls each through CallMethod. This
// reaches every rpc by its index rather than by name, and the test fails outright if the service
// declares none.
void expectAllRpcsNotImplemented(Service& service) {
  const google::protobuf::ServiceDescriptor* sd = service.GetDescriptor();
  ASSERT_GT(sd->method_count(), 0);
  for (int i = 0; i < sd->method_count(); ++i) {
    const MethodDescriptor* m = sd->method(i);
    SCOPED_TRACE(sd->name() + "." + m->name());
    // New() on the prototype gives an owned, empty message of the method's own type. The two
    // descriptor checks below tie the prototypes to the method's input and output types.
    std::unique_ptr<Message> request(service.GetRequestPrototype(m).New());
    std::unique_ptr<Message> response(service.GetResponsePrototype(m).New());
    EXPECT_EQ(request->GetDescriptor(), m->input_type());
    EXPECT_EQ(response->GetDescriptor(), m->output_type());
    // Mark the response so that any write to it shows.
    response->GetReflection()->MutableUnknownFields(response.get())->AddVarint(1000, 42);
    // The partial serialiser is used because an empty response may lack required fields, which the
    // checking serialiser would refuse.
    const std::string before = response->SerializePartialAsString();

    TestController controller;
    CountingClosure done;
    service.CallMethod(m, &controller, request.get(), response.get(), &done);
    // The default body fails the controller once, with the method name in the text, and still runs
    // done exactly once. Callers waiting on done are therefore never left hanging.
    EXPECT_TRUE(controller.Failed());
    EXPECT_EQ(controller.ErrorText(), "Method " + m->name() + "() not implemented.");
    EXPECT_EQ(controller.setFailedCalls, 1);
    EXPECT_EQ(done.runs, 1);
    EXPECT_EQ(response->SerializePartialAsString(), before);
  }
}

// The second service is checked on its own: its rpcs are separate methods even where their names
// match rpcs of the first.
TEST(KmOrdoService, EveryRpcOfABareServiceAnswersNotImplemented) {
  BareServer server;
  expectAllRpcsNotImplemented(server);
  BareServer1 server1;
  expectAllRpcsNotImplemented(server1);
}

// The same closure is reused throughout, so its count adds up across calls. It reaches 1 after
// getHalvoList and 2 after getHalvoInfo, then 3 and 4 after the two getRobotState calls, and 5
// after killRobotService.
TEST(KmOrdoService, DirectCallsOfTheBaseMethodsAnswerNotImplemented) {
  BareServer server;
  TestController controller;
  CountingClosure done;
  KmOrdo::GetHalvoListReq listRequest;
  listRequest.set_commoncode("company");
  KmOrdo::GetHalvoListRsp listResponse;
  server.getHalvoList(&controller, &listRequest, &listResponse, &done);
  EXPECT_TRUE(controller.Failed());
  EXPECT_EQ(controller.ErrorText(), "Method getHalvoList() not implemented.");
  EXPECT_EQ(done.runs, 1);
  // A byte size of zero shows that the default body set nothing on the response, not even its
  // result record.
  EXPECT_EQ(listResponse.ByteSizeLong(), 0u);

  // Each call's answer is read on a controller reset before the call, so no text from the previous
  // call is compared.
  controller.Reset();
  KmOrdo::CommonCodeSingleReq codeRequest;
  KmOrdo::GetHalvoInfoRsp infoResponse;
  server.getHalvoInfo(&controller, &codeRequest, &infoResponse, &done);
  EXPECT_EQ(controller.ErrorText(), "Method getHalvoInfo() not implemented.");
  EXPECT_EQ(done.runs, 2);

  // The rpcs that both services declare answer with the same text in each.
  BareServer1 server1;
  KmOrdo::GetRobotStateReq robotRequest;
  KmOrdo::GetRobotStateRsp robotResponse;
  controller.Reset();
  server.getRobotState(&controller, &robotRequest, &robotResponse, &done);
  // The text is kept as a copy before the next Reset, so that the second service's answer can be
  // compared with it.
  const std::string first = controller.ErrorText();
  controller.Reset();
  server1.getRobotState(&controller, &robotRequest, &robotResponse, &done);
  EXPECT_EQ(controller.ErrorText(), first);
  EXPECT_EQ(first, "Method getRobotState() not implemented.");

  controller.Reset();
  KmOrdo::KillRobotSevReq killRequest;
  KmOrdo::CommonRsp killResponse;
  server1.killRobotService(&controller, &killRequest, &killResponse, &done);
  EXPECT_EQ(controller.ErrorText(), "Method killRobotService() not implemented.");
  EXPECT_EQ(done.runs, 5);
}

// Here CallMethod on a server that overrides a single rpc must reach that override and leave every
// other rpc on its default.
TEST(KmOrdoService, CallMethodReachesTheOverrideByIndex) {
  HalvoInfoServer server;
  const google::protobuf::ServiceDescriptor* sd = KmOrdo::KmOrdoServer::descriptor();
  const MethodDescriptor* info = sd->FindMethodByName("getHalvoInfo");
  ASSERT_NE(info, nullptr);
  // The index fixes getHalvoInfo's position among the first service's rpcs. CallMethod dispatches
  // on this number, so moving the rpc within the schema changes which body a given index reaches.
  EXPECT_EQ(info->index(), 55);

  TestController controller;
  CountingClosure done;
  KmOrdo::CommonCodeSingleReq request;
  request.set_code("box-7");
  KmOrdo::GetHalvoInfoRsp response;
  // The controller is not reset after this call. The failure seen below therefore comes from the
  // second call on the same controller.
  server.CallMethod(info, &controller, &request, &response, &done);
  EXPECT_FALSE(controller.Failed());
  EXPECT_EQ(response.boxlist().ip(), "ip of box-7");
  EXPECT_EQ(done.runs, 1);

  KmOrdo::GetHalvoListReq listRequest;
  KmOrdo::GetHalvoListRsp listResponse;
  // Method 52 is getHalvoList, which HalvoInfoServer does not override. The generated default
  // answers it, and has_return_() staying false shows the response was left untouched.
  server.CallMethod(sd->method(52), &controller, &listRequest, &listResponse, &done);
  EXPECT_TRUE(controller.Failed());
  EXPECT_EQ(controller.ErrorText(), "Method getHalvoList() not implemented.");
  EXPECT_FALSE(listResponse.has_return_());
  EXPECT_EQ(done.runs, 2);
}

// A prototype is the default instance of the message type, so rpcs sharing a request or response
// type return the very same object. The four rpcs named here all take Void.
TEST(KmOrdoService, RpcsOfOneTypeShareOnePrototype) {
  BareServer server;
  BareServer1 server1;
  const google::protobuf::ServiceDescriptor* sd = KmOrdo::KmOrdoServer::descriptor();
  for (const char* name :
       {"getSoftwareList", "getModelLabelList", "getSystemConfig", "getSystemProcessList"}) {
    const MethodDescriptor* m = sd->FindMethodByName(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(&server.GetRequestPrototype(m), &KmOrdo::Void::default_instance()) << name;
  }
  const MethodDescriptor* kill =
      KmOrdo::KmOrdoServer1::descriptor()->FindMethodByName("killRobotService");
  const MethodDescriptor* subscribe = sd->FindMethodByName("subscribeRoom");
  ASSERT_TRUE(kill && subscribe);
  // killRobotService of the second service and subscribeRoom of the first both answer with
  // CommonRsp. Their prototypes are one address even across the two services.
  EXPECT_EQ(&server1.GetResponsePrototype(kill), &server.GetResponsePrototype(subscribe));
  EXPECT_EQ(&server1.GetResponsePrototype(kill), &KmOrdo::CommonRsp::default_instance());
}

TEST(KmOrdoService, BadMethodIndexIsFatal) {
  // The threadsafe style re-runs the test binary in the child process for each death assertion,
  // rather than forking the running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Method 55 of the first service is outside the four of the second.
  const MethodDescriptor* outside = KmOrdo::KmOrdoServer::descriptor()->method(55);
  // protobuf's fatal log throws when the runtime is built with exceptions; end
  // the process then, as the runtime does without them.
  auto dieOnFatal = [](auto&& call) {
    // A FatalException is turned into an abort, so the child process ends the same way whether or
    // not the runtime throws. Its message is printed first because EXPECT_DEATH matches the regex
    // against the child's stderr.
    try {
      call();
    } catch (const google::protobuf::FatalException& e) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      std::abort();
    }
  };
#ifdef NDEBUG
  // EXPECT_DEATH takes a regular expression, so the full stop is escaped to match only itself.
  const char* expected = "Bad method index; this should never happen\\.";
#else
  const char* expected = "CHECK failed";  // the service check comes first in debug builds
#endif
  BareServer1 server1;
  TestController controller;
  KmOrdo::CommonCodeSingleReq request;
  KmOrdo::GetHalvoInfoRsp response;
  CountingClosure done;
  EXPECT_DEATH(
      dieOnFatal([&] { server1.CallMethod(outside, &controller, &request, &response, &done); }),
      expected);
  // The request and response prototype lookups switch on the same method index as CallMethod, so
  // each dies with the same message.
  EXPECT_DEATH(dieOnFatal([&] { server1.GetRequestPrototype(outside); }), expected);
  EXPECT_DEATH(dieOnFatal([&] { server1.GetResponsePrototype(outside); }), expected);
}

// Each rpc of a stub forwards to the channel unchanged. The recorded call must carry the stub's
// own method descriptor and the very pointers passed in.
TEST(KmOrdoStub, RpcsGoToTheChannelWithTheirOwnMethodDescriptor) {
  RecordingChannel channel;
  KmOrdo::KmOrdoServer_Stub stub(&channel);
  EXPECT_EQ(stub.channel(), &channel);

  TestController controller;
  KmOrdo::GetHalvoListReq request;
  request.set_commoncode("company");
  KmOrdo::GetHalvoListRsp response;
  // Without a closure, as the data manager calls it: passed on as null.
  stub.getHalvoList(&controller, &request, &response, nullptr);
  // The channel keeps calls in arrival order, so indices 0 to 3 below match the four stub calls of
  // this test.
  ASSERT_EQ(channel.calls.size(), 1u);
  const MethodDescriptor* list = KmOrdo::KmOrdoServer::descriptor()->method(52);
  EXPECT_EQ(channel.calls[0].method, list);
  EXPECT_EQ(channel.calls[0].method->name(), "getHalvoList");
  EXPECT_EQ(channel.calls[0].controller, &controller);
  EXPECT_EQ(channel.calls[0].request, &request);
  EXPECT_EQ(channel.calls[0].response, &response);
  EXPECT_EQ(channel.calls[0].done, nullptr);

  // CallMethod on the stub dispatches to the same forwarding method.
  CountingClosure done;
  // The stub's CallMethod switches on the method index to the same forwarding method. The record
  // therefore matches the first one except for done, and because the channel runs done, its count
  // becomes 1.
  stub.CallMethod(list, &controller, &request, &response, &done);
  ASSERT_EQ(channel.calls.size(), 2u);
  EXPECT_EQ(channel.calls[1].method, list);
  EXPECT_EQ(channel.calls[1].done, &done);
  EXPECT_EQ(done.runs, 1);

  KmOrdo::CommonCodeSingleReq code;
  KmOrdo::GetHalvoInfoRsp info;
  stub.getHalvoInfo(&controller, &code, &info, nullptr);
  ASSERT_EQ(channel.calls.size(), 3u);
  EXPECT_EQ(channel.calls[2].method, KmOrdo::KmOrdoServer::descriptor()->method(55));
  // The controller was never failed, neither by the stub nor by the recording channel.
  EXPECT_FALSE(controller.Failed());  // the stub adds nothing of its own

  // The same rpc name in the second service is a method of its own.
  KmOrdo::KmOrdoServer1_Stub stub1(&channel);
  KmOrdo::GetRobotStateReq robot;
  KmOrdo::GetRobotStateRsp state;
  // The second service's getRobotState is its method 0. It is a descriptor distinct from the first
  // service's method 25 of the same name, although both take the same request type.
  stub1.getRobotState(&controller, &robot, &state, nullptr);
  ASSERT_EQ(channel.calls.size(), 4u);
  EXPECT_EQ(channel.calls[3].method, KmOrdo::KmOrdoServer1::descriptor()->method(0));
  EXPECT_NE(channel.calls[3].method, KmOrdo::KmOrdoServer::descriptor()->method(25));
  EXPECT_EQ(channel.calls[3].method->input_type(),
            KmOrdo::KmOrdoServer::descriptor()->method(25)->input_type());
}

// With STUB_OWNS_CHANNEL the stub deletes the channel when it is destroyed, so the channel must
// come from new. Without that flag, or with the default, the channel outlives the stub.
TEST(KmOrdoStub, OwnsItsChannelOnlyWhenTold) {
  bool destroyed = false;
  auto* owned = new RecordingChannel(&destroyed);
  {
    KmOrdo::KmOrdoServer_Stub stub(owned, Service::STUB_OWNS_CHANNEL);
    EXPECT_EQ(stub.channel(), owned);
  }
  EXPECT_TRUE(destroyed);

  destroyed = false;
  RecordingChannel kept(&destroyed);
  {
    KmOrdo::KmOrdoServer1_Stub stub(&kept, Service::STUB_DOESNT_OWN_CHANNEL);
    EXPECT_EQ(stub.channel(), &kept);
  }
  { KmOrdo::KmOrdoServer_Stub stub(&kept); }
  EXPECT_FALSE(destroyed);
}

}  // namespace
