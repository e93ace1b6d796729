// The account protocol as generated into ForgeonProto: the schema's shape,
// the stub's method indices, the service's default answers, unknown fields
// and required fields.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/callback.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "UserManageService.pb.h"
#include "testsupport/protocol_doubles.h"
#include "testsupport/schema_table.h"

namespace {

namespace pb = google::protobuf;

// ---- the schema against the table -------------------------------------------

TEST(AccountSchema, MatchesTheTable) {
  // The table path comes from the ACCOUNT_SCHEMA_TABLE macro, and an empty error means the load
  // succeeded. The counts pin the schema at 37 messages and one service with 15 rpcs.
  const testsupport::SchemaTable table = testsupport::LoadSchemaTable(ACCOUNT_SCHEMA_TABLE);
  ASSERT_TRUE(table.error.empty()) << table.error;
  ASSERT_EQ(table.messages.size(), 37u);
  ASSERT_EQ(table.services.size(), 1u);
  ASSERT_EQ(table.services[0].rpcs.size(), 15u);

  // The generated pool knows the file as soon as the library is loaded.
  const pb::FileDescriptor* file =
      pb::DescriptorPool::generated_pool()->FindFileByName("UserManageService.proto");
  // The lookup uses the file name without a directory, so the proto must be compiled under exactly
  // that name.
  ASSERT_NE(file, nullptr);
  // Each difference is reported through ADD_FAILURE, so the test goes on and lists every mismatch
  // instead of stopping at the first.
  for (const std::string& difference : testsupport::CompareSchema(table, file))
    ADD_FAILURE() << difference;
  for (const std::string& fault : testsupport::PlainSchemaFaults(file)) ADD_FAILURE() << fault;
  ASSERT_EQ(file->service_count(), 1);
  // Pointer equality: the file's service is the same descriptor object that the generated class
  // returns.
  EXPECT_EQ(file->service(0), authserver::UserService::descriptor());
}

// ---- stub and service -----------------------------------------------------------

// A channel that records what the stub hands it.
using testsupport::CountingClosure;
using testsupport::RecordingChannel;
using testsupport::TestController;

TEST(AccountStub, HandsTheChannelTheMethodOfEachRpcPosition) {
  RecordingChannel channel;
  authserver::UserService_Stub stub(&channel);
  EXPECT_EQ(stub.channel(), &channel);
  EXPECT_EQ(stub.GetDescriptor(), authserver::UserService::descriptor());

  // The four rpcs that the member manager and the desktop call, by name.
  TestController controller;
  CountingClosure done;
  authserver::searchUserNoReq noReq;
  authserver::searchUserNoRsp noRsp;
  authserver::setCurrentOrgReq orgReq;
  authserver::setCurrentOrgRsp orgRsp;
  authserver::getBoxInfoReq boxReq;
  authserver::getBoxInfoRsp boxRsp;
  authserver::getBoxUserReq userReq;
  authserver::getBoxUserRsp userRsp;
  // Only setCurrentOrg gets a done closure and the others get null, so the recording shows that
  // each done pointer is passed through unchanged, null included.
  stub.searchUserNo(&controller, &noReq, &noRsp, nullptr);
  stub.setCurrentOrg(&controller, &orgReq, &orgRsp, &done);
  stub.getBoxInfo(&controller, &boxReq, &boxRsp, nullptr);
  stub.getBoxUser(&controller, &userReq, &userRsp, nullptr);

  struct Expected {
    int index;
    const char* name;
    const pb::Message* request;
    pb::Message* response;
    pb::Closure* done;
  };
  // The indices are positions in the service definition. The stub selects its method by index, so
  // reordering rpcs in the proto changes them.
  const Expected expected[] = {
      {2, "searchUserNo", &noReq, &noRsp, nullptr},
      {8, "setCurrentOrg", &orgReq, &orgRsp, &done},
      {13, "getBoxInfo", &boxReq, &boxRsp, nullptr},
      {14, "getBoxUser", &userReq, &userRsp, nullptr},
  };
  ASSERT_EQ(channel.calls.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const RecordingChannel::Call& call = channel.calls[i];
    EXPECT_EQ(call.method->index(), expected[i].index);
    EXPECT_EQ(call.method->name(), expected[i].name);
    EXPECT_EQ(call.method->service(), authserver::UserService::descriptor());
    EXPECT_EQ(call.controller, &controller);
    EXPECT_EQ(call.request, expected[i].request);
    EXPECT_EQ(call.response, expected[i].response);
    EXPECT_EQ(call.done, expected[i].done);
  }
  EXPECT_EQ(done.runs, 0);  // the channel, not the stub, runs done

  // Every position: the generic dispatch reaches the stub's rpc of that index.
  channel.calls.clear();
  const pb::ServiceDescriptor* service = authserver::UserService::descriptor();
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    std::unique_ptr<pb::Message> request(stub.GetRequestPrototype(method).New());
    std::unique_ptr<pb::Message> response(stub.GetResponsePrototype(method).New());
    // The prototypes must yield messages of the method's input and output types, or CallMethod
    // would hand the channel mistyped messages.
    EXPECT_EQ(request->GetDescriptor(), method->input_type());
    EXPECT_EQ(response->GetDescriptor(), method->output_type());
    stub.CallMethod(method, &controller, request.get(), response.get(), nullptr);
    ASSERT_EQ(channel.calls.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(channel.calls.back().method, method);
    EXPECT_EQ(channel.calls.back().request, request.get());
  }
  // The prototypes are the default instances themselves, compared by address. Methods 13 and 14
  // are getBoxInfo and getBoxUser, as in the table above.
  EXPECT_EQ(&stub.GetRequestPrototype(service->method(13)),
            &authserver::getBoxInfoReq::default_instance());
  EXPECT_EQ(&stub.GetResponsePrototype(service->method(14)),
            &authserver::getBoxUserRsp::default_instance());
}

// The one-argument constructor and an explicit STUB_DOESNT_OWN_CHANNEL both leave the channel
// alive. Only STUB_OWNS_CHANNEL deletes it when the stub dies at the end of the inner scope.
TEST(AccountStub, DeletesTheChannelOnlyWhenItOwnsIt) {
  struct Case {
    bool ownershipGiven;
    pb::Service::ChannelOwnership ownership;
    bool deleted;
  };
  const Case cases[] = {
      {false, pb::Service::STUB_DOESNT_OWN_CHANNEL, false},
      {true, pb::Service::STUB_DOESNT_OWN_CHANNEL, false},
      {true, pb::Service::STUB_OWNS_CHANNEL, true},
  };
  for (const Case& c : cases) {
    bool deleted = false;
    // The test reads the flag passed here as its record that the channel was destroyed.
    auto* channel = new RecordingChannel(&deleted);
    {
      std::unique_ptr<authserver::UserService_Stub> stub(
          c.ownershipGiven ? new authserver::UserService_Stub(channel, c.ownership)
                           : new authserver::UserService_Stub(channel));
    }
    EXPECT_EQ(deleted, c.deleted) << c.ownershipGiven << " " << c.ownership;
    // When the stub did not delete the channel, the test deletes it so that no case leaks.
    if (!deleted) delete channel;
  }
}

// A server that serves searchUserNo only.
class SearchOnlyService : public authserver::UserService {
 public:
  // Copies the request's no into the user's uid, sets result 0 and runs done. Every other rpc is
  // left to the generated base class.
  void searchUserNo(pb::RpcController*, const authserver::searchUserNoReq* request,
                    authserver::searchUserNoRsp* response, pb::Closure* done) override {
    response->set_result(0);
    response->mutable_user()->set_uid(request->no());
    done->Run();
  }
};

TEST(AccountService, RpcsNotOverriddenFailWithTheirNotImplementedText) {
  SearchOnlyService service;
  const pb::ServiceDescriptor* descriptor = service.GetDescriptor();
  for (int i = 0; i < descriptor->method_count(); ++i) {
    const pb::MethodDescriptor* method = descriptor->method(i);
    SCOPED_TRACE(method->name());
    std::unique_ptr<pb::Message> request(service.GetRequestPrototype(method).New());
    std::unique_ptr<pb::Message> response(service.GetResponsePrototype(method).New());
    // Only searchUserNo gets a value, so that its copy into uid can be checked.
    if (method->name() == "searchUserNo")
      static_cast<authserver::searchUserNoReq*>(request.get())->set_no("zhang.san");
    TestController controller;
    CountingClosure done;
    service.CallMethod(method, &controller, request.get(), response.get(), &done);
    // done must run exactly once for every rpc, the overridden one and the unimplemented ones
    // alike.
    EXPECT_EQ(done.runs, 1);
    if (method->name() == "searchUserNo") {
      EXPECT_FALSE(controller.Failed());
      EXPECT_EQ(static_cast<authserver::searchUserNoRsp*>(response.get())->user().uid(),
                "zhang.san");
    } else {
      EXPECT_TRUE(controller.Failed());
      EXPECT_EQ(controller.ErrorText(), "Method " + method->name() + "() not implemented.");
      EXPECT_EQ(response->ByteSizeLong(), 0u);  // the response is not touched
    }
  }
}

// ---- messages ----------------------------------------------------------------------

std::string lengthDelimited(int number, const std::string& bytes) {
  // The streams live in an inner scope because destroying the coded stream flushes its buffer into
  // out. Returning before that would lose bytes.
  std::string out;
  {
    pb::io::StringOutputStream raw(&out);
    pb::io::CodedOutputStream coded(&raw);
    // The tag is (number << 3) | 2, followed by the length as a varint and then the bytes. For
    // example, field 2 holding "ok" gives 0x12 0x02 'o' 'k'.
    coded.WriteTag(pb::internal::WireFormatLite::MakeTag(
        number, pb::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    coded.WriteVarint32(static_cast<uint32_t>(bytes.size()));
    coded.WriteString(bytes);
  }
  return out;
}

std::string varintField(int number, uint64_t value) {
  std::string out;
  {
    pb::io::StringOutputStream raw(&out);
    pb::io::CodedOutputStream coded(&raw);
    // Wire type 0: field 1 with value 0 gives the bytes 0x08 0x00.
    coded.WriteTag(pb::internal::WireFormatLite::MakeTag(
        number, pb::internal::WireFormatLite::WIRETYPE_VARINT));
    coded.WriteVarint64(value);
  }
  return out;
}

TEST(AccountMessages, UnknownFieldsAreKeptAndWrittenBack) {
  // A response with a field number the schema does not name.
  const std::string unknown = lengthDelimited(99, "later edition");
  // The bytes go in number order 1, 2, 99. Known fields are written in number order and unknown
  // fields are appended after them, so serializing reproduces the input exactly.
  const std::string wire = varintField(1, 0) + lengthDelimited(2, "ok") + unknown;
  authserver::setCurrentOrgRsp rsp;
  ASSERT_TRUE(rsp.ParseFromString(wire));
  EXPECT_EQ(rsp.result(), 0);
  EXPECT_EQ(rsp.errormessage(), "ok");
  ASSERT_EQ(rsp.GetReflection()->GetUnknownFields(rsp).field_count(), 1);
  EXPECT_EQ(rsp.GetReflection()->GetUnknownFields(rsp).field(0).number(), 99);
  EXPECT_EQ(rsp.SerializeAsString(), wire);  // after the known fields

  // A known number with another wire type lands among the unknown fields too.
  authserver::UserUnit user;
  // A varint under number 1 does not match uid's length-delimited type, so it stays unknown. The
  // partial parse is needed because the required name is absent.
  ASSERT_TRUE(user.ParsePartialFromString(varintField(1, 7)));
  EXPECT_FALSE(user.has_uid());
  EXPECT_EQ(user.GetReflection()->GetUnknownFields(user).field_count(), 1);

  // Swapping carries the unknown fields along.
  authserver::setCurrentOrgRsp other;
  other.Swap(&rsp);
  EXPECT_EQ(other.GetReflection()->GetUnknownFields(other).field_count(), 1);
  // After the swap, rsp holds other's former empty state.
  EXPECT_EQ(rsp.GetReflection()->GetUnknownFields(rsp).field_count(), 0);
}

TEST(AccountMessages, MissingRequiredFieldsMakeAMessageIncomplete) {
  struct Case {
    const char* what;
    std::string wire;
    std::function<std::unique_ptr<pb::Message>()> make;
    bool complete;
  };
  // A required field missing inside a nested message, such as user's name, makes the outer message
  // incomplete too. The empty messages that count as complete need no field to be present.
  const Case cases[] = {
      {"UserUnit with uid, without name", lengthDelimited(1, "u1"),
       [] { return std::make_unique<authserver::UserUnit>(); }, false},
      {"UserUnit with uid and name", lengthDelimited(1, "u1") + lengthDelimited(2, "Zhang"),
       [] { return std::make_unique<authserver::UserUnit>(); }, true},
      {"searchUserNoRsp whose user lacks name",
       varintField(1, 0) + lengthDelimited(3, lengthDelimited(1, "u1")),
       [] { return std::make_unique<authserver::searchUserNoRsp>(); }, false},
      {"orgInfo without comU",
       lengthDelimited(2, lengthDelimited(1, "d") + lengthDelimited(2, "D")) + varintField(5, 1) +
           lengthDelimited(6, "t"),
       [] { return std::make_unique<authserver::orgInfo>(); }, false},
      {"getCurrentOrgRsp with result only", varintField(1, 0),
       [] { return std::make_unique<authserver::getCurrentOrgRsp>(); }, false},
      {"getBoxUserRsp empty", "", [] { return std::make_unique<authserver::getBoxUserRsp>(); },
       true},
      {"searchAllCompaniesReq empty", "",
       [] { return std::make_unique<authserver::searchAllCompaniesReq>(); }, true},
      {"fuzzySearchOrgAndUsersReq empty", "",
       [] { return std::make_unique<authserver::fuzzySearchOrgAndUsersReq>(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<pb::Message> partial = c.make();
    // A partial parse accepts missing required fields, and IsInitialized then reports whether the
    // message is complete.
    ASSERT_TRUE(partial->ParsePartialFromString(c.wire));  // the receiver judges what is missing
    EXPECT_EQ(partial->IsInitialized(), c.complete);
    std::unique_ptr<pb::Message> strict = c.make();
    // A strict parse of the same bytes fails exactly when the message is incomplete.
    EXPECT_EQ(strict->ParseFromString(c.wire), c.complete);
  }
}

TEST(AccountMessages, FieldsAreWrittenInNumberOrder) {
  authserver::orgInfo org;
  org.set_jobno("J7");
  org.set_title("T");
  org.set_orgtype(1);
  org.set_extrainfo("X");
  org.mutable_depu()->set_departmentid("d");
  org.mutable_depu()->set_department("D");
  org.mutable_comu()->set_companyid("c");
  org.mutable_comu()->set_company("C");
  // The expected bytes follow field numbers 1, 2, 3, 5, 6 and 7 whatever the setter order, so
  // jobno, set first, comes last. Field 4 is never set, so it is absent.
  const std::string expected =
      lengthDelimited(1, lengthDelimited(1, "c") + lengthDelimited(2, "C")) +
      lengthDelimited(2, lengthDelimited(1, "d") + lengthDelimited(2, "D")) +
      lengthDelimited(3, "X") + varintField(5, 1) + lengthDelimited(6, "T") +
      lengthDelimited(7, "J7");
  EXPECT_EQ(org.SerializePartialAsString(), expected);

  // errorMessage is field 4 of getCurrentOrgRsp and field 3 of searchAllCompaniesRsp.
  authserver::getCurrentOrgRsp current;
  current.set_errormessage("e");
  EXPECT_EQ(current.SerializePartialAsString(), lengthDelimited(4, "e"));
  authserver::searchAllCompaniesRsp companies;
  companies.set_errormessage("e");
  EXPECT_EQ(companies.SerializePartialAsString(), lengthDelimited(3, "e"));
  EXPECT_EQ(authserver::getBoxUserReq().SerializeAsString(), "");

  // An absent sub-message reads as its default instance.
  authserver::searchUserNoRsp rsp;
  rsp.set_result(0);
  EXPECT_FALSE(rsp.has_user());
  // The getter returns the shared default instance rather than allocating one, so reading it
  // leaves has_user false.
  EXPECT_EQ(&rsp.user(), &authserver::UserUnit::default_instance());
  EXPECT_EQ(rsp.user().uid(), "");
  EXPECT_EQ(rsp.user().orgs_size(), 0);
}

}  // namespace
