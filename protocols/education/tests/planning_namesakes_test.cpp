// The education schema declares its own messages under the names of planning
// messages. Held against the planning schema built into the same library,
// they differ in exactly six messages, in the fields listed below, and
// nowhere else; the others write the same bytes as their namesakes.
#include "message_support.h"
#include "testsupport/schema_table.h"

#include "KmScholaMsg.pb.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using message_support::hex;
using message_support::newMessage;

const char kPlanningFile[] = "KmOrdoMsg.proto";

// Every field in which an education message differs from its planning
// namesake: "<message> field <number>: KmSchola <field or absent>, KmOrdo
// <field or absent>", a field written as "name label type".
const std::set<std::string> kKnownDifferences = {
    "GetRobotStateReq field 3: KmSchola absent, KmOrdo boxId required string",
    "TaskInfo field 18: KmSchola absent, KmOrdo boxId optional string",
    "ProcessInfo field 6: KmSchola absent, KmOrdo halvoName required CommonName",
    "CommonIdRltUserReq field 1: KmSchola commonId required int64, KmOrdo commonId repeated int64",
    "CommonIdRltUserReq field 2: KmSchola userId required string, KmOrdo userId repeated string",
    "CommonCodeReq field 1: KmSchola commonCode required string, KmOrdo commonCode repeated string",
    "GetUserRoleRsp field 2: KmSchola return required CommonRsp, KmOrdo absent",
    "GetUserRoleRsp field 3: KmSchola absent, KmOrdo return required CommonRsp",
};

const FileDescriptor* educationFile() { return KmSchola::Void::descriptor()->file(); }

const FileDescriptor* planningFile() {
  return DescriptorPool::generated_pool()->FindFileByName(kPlanningFile);
}

#define SKIP_WITHOUT_PLANNING()                                                            \
  do {                                                                                     \
    if (!planningFile())                                                                   \
      GTEST_SKIP() << "the planning schema " << kPlanningFile                              \
                   << " is not built into ForgeonProto yet: no namesakes to compare with"; \
  } while (0)

std::string describe(const FieldDescriptor* f) {
  if (!f) return "absent";
  return f->name() + " " + testsupport::LabelName(f) + " " + testsupport::TypeName(f, f->file());
}

// The field-by-field differences of two messages, keyed by field number.
std::vector<std::string> differences(const Descriptor* education, const Descriptor* planning) {
  std::set<int> numbers;
  for (int i = 0; i < education->field_count(); ++i) numbers.insert(education->field(i)->number());
  for (int i = 0; i < planning->field_count(); ++i) numbers.insert(planning->field(i)->number());
  std::vector<std::string> out;
  for (int n : numbers) {
    const std::string e = describe(education->FindFieldByNumber(n));
    const std::string p = describe(planning->FindFieldByNumber(n));
    if (e != p)
      out.push_back(education->name() + " field " + std::to_string(n) + ": KmSchola " + e +
                    ", KmOrdo " + p);
  }
  return out;
}

// The education messages that have a planning namesake, in education order.
std::vector<const Descriptor*> namesakes() {
  std::vector<const Descriptor*> out;
  for (int i = 0; i < educationFile()->message_type_count(); ++i) {
    const Descriptor* d = educationFile()->message_type(i);
    if (planningFile()->FindMessageTypeByName(d->name())) out.push_back(d);
  }
  return out;
}

TEST(EducationPlanningNamesakes, SixKnownDifferencesAndNoOthers) {
  SKIP_WITHOUT_PLANNING();
  std::set<std::string> found;
  for (const Descriptor* d : namesakes())
    for (const std::string& diff : differences(d, planningFile()->FindMessageTypeByName(d->name())))
      found.insert(diff);
  for (const std::string& diff : found) {
    if (!kKnownDifferences.count(diff)) ADD_FAILURE() << "unexpected difference: " << diff;
  }
  for (const std::string& diff : kKnownDifferences) {
    if (!found.count(diff)) ADD_FAILURE() << "known difference not found: " << diff;
  }
}

// Declaration orders 1-103 and GetUserRoleRsp (117) bear planning names, in
// the planning schema's relative order; the other 24 are the education
// schema's alone.
TEST(EducationPlanningNamesakes, NamesakesAndTheirOrder) {
  SKIP_WITHOUT_PLANNING();
  std::vector<std::string> expected;
  for (int i = 0; i < 103; ++i) expected.push_back(educationFile()->message_type(i)->name());
  expected.push_back("GetUserRoleRsp");
  std::vector<std::string> names;
  int lastIndex = -1;
  for (const Descriptor* d : namesakes()) {
    names.push_back(d->name());
    const int index = planningFile()->FindMessageTypeByName(d->name())->index();
    EXPECT_GT(index, lastIndex) << d->name() << " stands out of the planning schema's order";
    lastIndex = index;
  }
  EXPECT_EQ(names, expected);
  // Separate types: no education field refers to a planning message.
  for (int i = 0; i < educationFile()->message_type_count(); ++i) {
    const Descriptor* d = educationFile()->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      if (const Descriptor* t = d->field(j)->message_type()) {
        EXPECT_EQ(t->file(), educationFile()) << d->name() << "." << d->field(j)->name();
      }
    }
  }
}

// Sets every field of `m` (two elements in each list) to a value derived
// from its number, sub-messages to `depth` levels.
void fill(Message* m, int depth) {
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const int count = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      const int v = f->number() * 3 + k - 7;
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          f->is_repeated() ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          f->is_repeated() ? r->AddInt64(m, f, -1000003LL * v) : r->SetInt64(m, f, -1000003LL * v);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          f->is_repeated() ? r->AddFloat(m, f, v + 0.5f) : r->SetFloat(m, f, v + 0.5f);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          f->is_repeated() ? r->AddDouble(m, f, v * 0.25) : r->SetDouble(m, f, v * 0.25);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(m, f, v % 2 == 0) : r->SetBool(m, f, v % 2 == 0);
          break;
        case FieldDescriptor::CPPTYPE_STRING:
          f->is_repeated() ? r->AddString(m, f, "s" + std::to_string(v))
                           : r->SetString(m, f, "s" + std::to_string(v));
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          Message* sub = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
          if (depth > 0) fill(sub, depth - 1);
          break;
        }
        default:
          ADD_FAILURE() << "unexpected field type of " << f->full_name();
      }
    }
  }
}

// The namesakes that agree write the same bytes as their planning
// counterparts, and read the counterparts' bytes without leftovers.
TEST(EducationPlanningNamesakes, AgreeingNamesakesWriteTheSameBytes) {
  SKIP_WITHOUT_PLANNING();
  std::set<std::string> differing;
  for (const std::string& diff : kKnownDifferences)
    differing.insert(diff.substr(0, diff.find(' ')));
  for (const Descriptor* d : namesakes()) {
    if (differing.count(d->name())) continue;
    SCOPED_TRACE(d->name());
    auto education = newMessage(d->full_name());
    auto planning = newMessage(planningFile()->package() + "." + d->name());
    ASSERT_TRUE(education && planning);
    fill(education.get(), 3);
    std::string bytes;
    ASSERT_TRUE(education->SerializePartialToString(&bytes));
    ASSERT_TRUE(planning->ParsePartialFromString(bytes));
    std::string again;
    ASSERT_TRUE(planning->SerializePartialToString(&again));
    EXPECT_EQ(hex(again), hex(bytes));
    // Nothing of the education bytes was left unread by the planning message.
    EXPECT_TRUE(planning->GetReflection()->GetUnknownFields(*planning).empty());

    // The other way round. Bytes of a planning TaskInfo or ProcessInfo
    // nested in the message keep their extra field inside the nested record,
    // written again in place, so the bytes still match.
    planning->Clear();
    fill(planning.get(), 3);
    ASSERT_TRUE(planning->SerializePartialToString(&bytes));
    education->Clear();
    ASSERT_TRUE(education->ParsePartialFromString(bytes));
    EXPECT_TRUE(education->GetReflection()->GetUnknownFields(*education).empty());
    ASSERT_TRUE(education->SerializePartialToString(&again));
    EXPECT_EQ(hex(again), hex(bytes));
  }
}

// Messages written by the planning classes themselves, read as education.
TEST(EducationPlanningNamesakes, PlanningBytesReadAsEducation) {
  SKIP_WITHOUT_PLANNING();
  struct Case {
    const char* type;
    const char* planningText;
    const char* educationContents;  // ShortDebugString after the parse
    bool initialized;
  } const cases[] = {
      {"GetRobotStateReq", "robotName: \"r\" msgRoom: \"m\" boxId: \"b\"",
       "robotName: \"r\" msgRoom: \"m\" 3: \"b\"", true},
      {"ProcessInfo", "processName { name: \"p\" } state: 1 halvoName { name: \"h\" }",
       "processName { name: \"p\" } state: 1 6 { 3: \"h\" }", true},
      {"CommonIdRltUserReq", "commonId: 1 commonId: 2 userId: \"a\" userId: \"b\"",
       "commonId: 2 userId: \"b\"", true},
      {"CommonCodeReq", "commonCode: \"a\" commonCode: \"b\"", "commonCode: \"b\"", true},
      {"GetUserRoleRsp", "role: 1 return { result: 0 }", "role: 1 3 { 1: 0 }", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto planning = newMessage(planningFile()->package() + "." + c.type);
    auto education = newMessage(std::string("KmSchola.") + c.type);
    ASSERT_TRUE(planning && education);
    ASSERT_TRUE(message_support::fromText(c.planningText, planning.get()));
    std::string bytes;
    ASSERT_TRUE(planning->SerializePartialToString(&bytes));
    ASSERT_TRUE(education->ParsePartialFromString(bytes));
    EXPECT_EQ(education->ShortDebugString(), c.educationContents);
    EXPECT_EQ(education->IsInitialized(), c.initialized);
  }
}

}  // namespace
