// The version and download-rate schemas as compiled into the library.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RateService.pb.h"
#include "kelmoradeskversion.pb.h"

namespace {

namespace gp = google::protobuf;
using FD = gp::FieldDescriptor;

struct Field {
  int number;
  FD::Label label;
  FD::Type type;
  const char* name;
  const char* message;       // the type of a message field
  const char* defaultValue;  // "" when none
};

// Checks a message's fields by position, so the list must follow the order in which the fields are
// declared, not their numbers. The count is asserted first so the loop never indexes past the
// descriptor's fields; a failed ASSERT here returns only from this helper, and the calling test
// goes on.
void expectFields(const gp::Descriptor* d, const std::vector<Field>& fields) {
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->field_count(), static_cast<int>(fields.size())) << d->full_name();
  for (size_t i = 0; i < fields.size(); ++i) {
    const FD* f = d->field(static_cast<int>(i));
    const Field& e = fields[i];
    SCOPED_TRACE(d->full_name() + "." + e.name);
    EXPECT_EQ(f->number(), e.number);
    EXPECT_EQ(f->label(), e.label);
    EXPECT_EQ(f->type(), e.type);
    EXPECT_EQ(f->name(), e.name);
    // Only message fields name a type; entries with a null message skip the lookup, since
    // message_type() is meaningful only for message fields.
    if (e.message) {
      EXPECT_EQ(f->message_type()->full_name(), e.message);
    }
    // An empty defaultValue means the field must have no explicit default. Any other text means it
    // must have one: fileExist with "1" requires has_default_value() to be true.
    EXPECT_EQ(f->has_default_value(), *e.defaultValue != 0);
    if (*e.defaultValue) {
      // int32 fields are read as signed and all others as uint32. Both widen to long long, so a
      // default of 1 prints as "1" either way, and a large unsigned default would not turn
      // negative.
      const long long value =
          f->cpp_type() == FD::CPPTYPE_INT32 ? f->default_value_int32() : f->default_value_uint32();
      EXPECT_EQ(std::to_string(value), e.defaultValue);
    }
  }
}

// Each inner vector holds the method name, then the full input type name, then the full output
// type name, matched to the methods in declaration order.
void expectMethods(const gp::ServiceDescriptor* s,
                   const std::vector<std::vector<std::string>>& methods) {
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->method_count(), static_cast<int>(methods.size()));
  for (size_t i = 0; i < methods.size(); ++i) {
    const gp::MethodDescriptor* m = s->method(static_cast<int>(i));
    EXPECT_EQ(m->name(), methods[i][0]);
    EXPECT_EQ(m->input_type()->full_name(), methods[i][1]);
    EXPECT_EQ(m->output_type()->full_name(), methods[i][2]);
  }
}

// Short names for the labels, so the field tables stay one line per field.
constexpr auto kReq = FD::LABEL_REQUIRED;
constexpr auto kOpt = FD::LABEL_OPTIONAL;

TEST(VersionSchema, DescriptorMatchesTheProtocol) {
  const gp::FileDescriptor* file = kelmoradesk::VersionInfo::descriptor()->file();
  EXPECT_EQ(file->name(), "kelmoradeskversion.proto");
  EXPECT_EQ(file->package(), "kelmoradesk");
  // The schema must stay proto2, because required labels and explicit defaults such as fileExist's
  // 1 are proto2 features.
  EXPECT_EQ(file->syntax(), gp::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->options().java_outer_classname(), "KelmoDeskVersionService");
  EXPECT_TRUE(file->options().cc_generic_services());
  EXPECT_TRUE(file->options().java_generic_services());
  EXPECT_EQ(file->dependency_count(), 0);

  // Messages are compared by index, so any reordering of the declarations in the schema file fails
  // here.
  const std::vector<std::string> order = {"VersionInfo", "CommonRsp", "GetVersionRsp",
                                          "GetLatestVersionByAppIDReq", "GetVersionByAppIDReq"};
  ASSERT_EQ(file->message_type_count(), static_cast<int>(order.size()));
  for (size_t i = 0; i < order.size(); ++i)
    EXPECT_EQ(file->message_type(static_cast<int>(i))->name(), order[i]);

  expectFields(kelmoradesk::VersionInfo::descriptor(),
               {{1, kReq, FD::TYPE_STRING, "logVersion", nullptr, ""},
                {2, kReq, FD::TYPE_STRING, "minVersion", nullptr, ""},
                {3, kReq, FD::TYPE_STRING, "updateDate", nullptr, ""},
                {4, kReq, FD::TYPE_STRING, "versionName", nullptr, ""},
                {5, kReq, FD::TYPE_STRING, "versionNo", nullptr, ""},
                {6, kReq, FD::TYPE_STRING, "versionPath", nullptr, ""},
                {7, kOpt, FD::TYPE_INT32, "fileExist", nullptr, "1"}});
  expectFields(kelmoradesk::CommonRsp::descriptor(),
               {{1, kReq, FD::TYPE_INT32, "result", nullptr, ""},
                {2, kOpt, FD::TYPE_STRING, "desc", nullptr, ""}});
  expectFields(kelmoradesk::GetVersionRsp::descriptor(),
               {{1, kReq, FD::TYPE_MESSAGE, "versionInfo", "kelmoradesk.VersionInfo", ""},
                {2, kReq, FD::TYPE_MESSAGE, "commonrsp", "kelmoradesk.CommonRsp", ""}});
  expectFields(kelmoradesk::GetLatestVersionByAppIDReq::descriptor(),
               {{1, kReq, FD::TYPE_STRING, "appId", nullptr, ""}});
  expectFields(kelmoradesk::GetVersionByAppIDReq::descriptor(),
               {{1, kReq, FD::TYPE_STRING, "appId", nullptr, ""},
                {2, kReq, FD::TYPE_STRING, "versionNo", nullptr, ""}});
  ASSERT_EQ(file->service_count(), 1);
  expectMethods(
      kelmoradesk::KelmoDeskService2::descriptor(),
      {{"getLatestVersionByAppID", "kelmoradesk.GetLatestVersionByAppIDReq",
        "kelmoradesk.GetVersionRsp"},
       {"getVersionByAppID", "kelmoradesk.GetVersionByAppIDReq", "kelmoradesk.GetVersionRsp"}});
}

TEST(RateSchema, DescriptorMatchesTheProtocol) {
  const gp::FileDescriptor* file = rateinfoserver::RateInfoMsgReq::descriptor()->file();
  EXPECT_EQ(file->name(), "RateService.proto");
  EXPECT_EQ(file->package(), "rateinfoserver");
  EXPECT_TRUE(file->options().cc_generic_services());
  EXPECT_TRUE(file->options().java_generic_services());
  EXPECT_FALSE(file->options().has_java_outer_classname());
  ASSERT_EQ(file->message_type_count(), 2);
  expectFields(rateinfoserver::RateInfoMsgReq::descriptor(),
               {{1, kReq, FD::TYPE_BYTES, "appId", nullptr, ""}});
  expectFields(rateinfoserver::RateInfoMsgRsp::descriptor(),
               {{1, kReq, FD::TYPE_UINT32, "state", nullptr, ""},
                {2, kReq, FD::TYPE_UINT32, "persent", nullptr, ""},
                {3, kReq, FD::TYPE_BYTES, "appId", nullptr, ""},
                {4, kOpt, FD::TYPE_UINT32, "unzip_state", nullptr, "1"}});
  ASSERT_EQ(file->service_count(), 1);
  expectMethods(
      rateinfoserver::RateInfoServerService::descriptor(),
      {{"GetRateInfo", "rateinfoserver.RateInfoMsgReq", "rateinfoserver.RateInfoMsgRsp"}});
}

// All six string fields are required, so IsInitialized() stays false until the last one,
// versionPath, is set.
TEST(VersionSchema, MissingRequiredFieldsLeaveMessagesUninitialisedAndDefaultsRead) {
  kelmoradesk::VersionInfo info;
  info.set_logversion("notes");
  info.set_minversion("1.0.0.0");
  info.set_updatedate("2024-01-01");
  info.set_versionname("Tool");
  info.set_versionno("1.0.0.1");
  EXPECT_FALSE(info.IsInitialized());  // versionPath missing
  info.set_versionpath("/apps/tool.pkg");
  EXPECT_TRUE(info.IsInitialized());
  // An unset optional field reports has_ as false, yet its getter still returns the declared
  // default of 1.
  EXPECT_FALSE(info.has_fileexist());
  EXPECT_EQ(info.fileexist(), 1);

  kelmoradesk::GetVersionRsp rsp;
  *rsp.mutable_versioninfo() = info;
  // Reading an unset sub-message gives its default instance, so result reads 0. A required
  // sub-message must still be set for the outer message to count as initialised.
  EXPECT_FALSE(rsp.IsInitialized());  // commonrsp missing
  EXPECT_EQ(rsp.commonrsp().result(), 0);
  // A default-constructed request lacks its required appId.
  EXPECT_FALSE(kelmoradesk::GetLatestVersionByAppIDReq().IsInitialized());
}

TEST(RateSchema, MinusOneTravelsAsAllBitsAndAMissingUnzipStateReadsOne) {
  rateinfoserver::RateInfoMsgRsp rsp;
  rsp.set_state(0);
  rsp.set_persent(40);
  rsp.set_appid("app");
  EXPECT_TRUE(rsp.IsInitialized());  // unzip_state is optional
  // unzip_state is unset here, so its getter returns the declared default of 1, not 0.
  EXPECT_EQ(rsp.unzip_state(), 1u);
  // Casting -1 to uint32 gives 4294967295, which needs five varint bytes: four of 0xff carry 28
  // one-bits, and 0x0f carries the last four.
  rsp.set_unzip_state(static_cast<uint32_t>(-1));
  const std::string wire = rsp.SerializeAsString();
  // Field 4, varint: tag 0x20 and the five bytes of 4294967295.
  EXPECT_NE(wire.find(std::string("\x20\xff\xff\xff\xff\x0f", 6)), std::string::npos);
  rateinfoserver::RateInfoMsgRsp back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.unzip_state(), 4294967295u);
  // Casting back to int32 recovers -1, the value a reader taking the field as signed would see.
  EXPECT_EQ(static_cast<int32_t>(back.unzip_state()), -1);

  // persent is left out here, and it is required.
  rateinfoserver::RateInfoMsgRsp partial;
  partial.set_state(0);
  partial.set_appid("app");
  EXPECT_FALSE(partial.IsInitialized());  // persent missing
}

}  // namespace
