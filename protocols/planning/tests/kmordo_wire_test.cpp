// Wire bytes, required-field checks and unknown fields of the planning messages.

#include "KmOrdoMsg.pb.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

// The accessor and field-number names that callers use follow from the field
// names: lower case for accessors (a trailing underscore for `return`), upper
// camel case for the constants.
static_assert(KmOrdo::MapDataInfo::kDataNameFieldNumber == 1, "");
// Each assert stops the build, not just a test run, when a field is renumbered or its generated
// name changes. Callers that use these constants or accessors would break at that point too.
static_assert(KmOrdo::MapDataInfo::kDataDiffLevelFieldNumber == 6, "");
static_assert(KmOrdo::GcdInfo::kProjectOriLatFieldNumber == 9, "");
static_assert(KmOrdo::SaveSplitDataReq::kMapdataListFieldNumber == 1, "");
static_assert(KmOrdo::TaskCenterMsg::kNTaskIdFieldNumber == 2, "");
static_assert(KmOrdo::TaskInfo::kTaskQuotaFieldNumber == 4, "");
static_assert(KmOrdo::ClusterCfg::kAlgorithFieldNumber == 4, "");
static_assert(KmOrdo::TaskInfo::kPrcessFieldNumber == 11, "");
static_assert(KmOrdo::TaskInfo::kSolftNameFieldNumber == 12, "");
static_assert(KmOrdo::ProcessInfo::kQALevelFieldNumber == 2, "");
static_assert(KmOrdo::ProcessInfo::kHalvoNameFieldNumber == 6, "");
static_assert(KmOrdo::AddRoomReq::kNPrjIdFieldNumber == 1, "");
static_assert(KmOrdo::SetTaskInfoReq::kIsNotifyFieldNumber == 9, "");
static_assert(KmOrdo::GetSoftInfoRsp::kIsCoptFieldNumber == 11, "");
static_assert(KmOrdo::GetSoftInfoRsp::kReturnFieldNumber == 12, "");
static_assert(KmOrdo::GetSoftInfoRsp::kSoftTagFieldNumber == 13, "");
// Field 18 is one of the four fields numbered above 15, which need two-byte tags; the
// serialisation cases below check them.
static_assert(KmOrdo::GetSoftInfoRsp::kClientWorkspacePathFieldNumber == 18, "");
static_assert(KmOrdo::GetModelLabelListRsp::kMdLabelListFieldNumber == 1, "");
static_assert(KmOrdo::BindModelProcessReq::kProcessMapFieldNumber == 3, "");
static_assert(KmOrdo::GetUserRoleRsp::kReturnFieldNumber == 3, "");
static_assert(KmOrdo::GetGcdInfoRsp::kReturnFieldNumber == 1, "");
static_assert(KmOrdo::HalvoInfo::kNameUnitFieldNumber == 1, "");
static_assert(KmOrdo::GetHalvoListRsp::kBoxListFieldNumber == 1, "");
static_assert(KmOrdo::GetHalvoListReq::kCommonCodeFieldNumber == 1, "");
static_assert(KmOrdo::SetTesmoHalvoReq::kHalvoCodeFieldNumber == 4, "");

namespace {

using google::protobuf::Message;
using namespace KmOrdo;

// Each int is cast to char, so values from 0x80 to 0xff keep their bit pattern. Taking ints lets
// hex values and character literals share one list, as in bytes({0x0a, 0x01, 'm'}).
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Prints each byte as two lower-case hex digits and a space, then drops the last space. For
// example, the bytes 0x08 and 0xac give "08 ac". Comparing these strings makes gtest print
// readable differences. buf holds two digits, the space and the terminator.
std::string hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// A negative int32 or int64 goes on the wire as its 64-bit two's complement varint. That is nine
// bytes with the continuation bit set, then one final byte, ten in all.
const std::string kMinusOne = bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
// fixed32 and fixed64 values are written low byte first, so the float bit patterns appear reversed
// here.
const std::string kHalfFloat = bytes({0x00, 0x00, 0x00, 0x3f});        // 0.5f
const std::string kOneFloat = bytes({0x00, 0x00, 0x80, 0x3f});         // 1.0f
const std::string kOneDouble = bytes({0, 0, 0, 0, 0, 0, 0xf0, 0x3f});  // 1.0

using Builder = std::function<std::unique_ptr<Message>()>;

// Returns a function that builds a fresh M and fills it on every call, so a case can be built more
// than once. Returning it through Message lets one table hold cases of many message types.
template <class M, class F>
Builder build(F fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<Message>(std::move(m));
  };
}

// ---------------------------------------------------------------------------
// Serialised bytes

struct EncodeCase {
  const char* what;
  // Builds the message anew for each use, filled by the case's own lambda.
  Builder message;
  // The exact wire bytes, compared both as hex and by length against ByteSizeLong.
  std::string expected;
};

// Each case serialises with the partial serialiser, since some cases lack required fields. Each
// also checks that parsing the bytes back and writing them again gives the same bytes.
TEST(KmOrdoWire, MessagesSerialiseToTheExpectedBytes) {
  const std::vector<EncodeCase> cases = {
      {"empty Void", build<Void>([](Void&) {}), ""},
      {"empty list request", build<UpdateRouteMapReq>([](UpdateRouteMapReq&) {}), ""},
      {"empty id list", build<CommonIdReq>([](CommonIdReq&) {}), ""},
      {"empty id and user lists", build<CommonIdRltUserReq>([](CommonIdRltUserReq&) {}), ""},
      {"empty code list", build<CommonCodeReq>([](CommonCodeReq&) {}), ""},
      {"repeated int32 one tag per element", build<TaskCenterMsg>([](TaskCenterMsg& m) {
         // Tag 0x10 is field 2 with wire type 0, since (2 << 3) | 0 = 16. It repeats before every
         // element because the field is written unpacked.
         m.add_ntaskid(5);
         m.add_ntaskid(7);
       }),
       bytes({0x10, 0x05, 0x10, 0x07})},
      {"repeated int64 one tag per element", build<CommonIdReq>([](CommonIdReq& m) {
         m.add_commonid(1);
         // 300 as a varint takes its low seven bits, 0x2c, plus the continuation bit to give 0xac.
         // The remaining 300 >> 7 = 2 follows as the last byte.
         m.add_commonid(300);
       }),
       bytes({0x08, 0x01, 0x08, 0xac, 0x02})},
      {"repeated int64 of AuthorityInfo unpacked", build<AuthorityInfo>([](AuthorityInfo& m) {
         m.add_authority(1);
         m.add_authority(2);
       }),
       bytes({0x10, 0x01, 0x10, 0x02})},
      {"negative int32 takes ten bytes", build<CommonRsp>([](CommonRsp& m) { m.set_result(-1); }),
       bytes({0x08}) + kMinusOne},
      {"negative int64 takes ten bytes",
       build<GetUserByPrjReq>([](GetUserByPrjReq& m) { m.set_prjid(-1); }),
       bytes({0x08}) + kMinusOne},
      {"negative appliance type", build<HalvoInfo>([](HalvoInfo& m) { m.set_type(-1); }),
       bytes({0x20}) + kMinusOne},
      {"zero appliance type is present", build<HalvoInfo>([](HalvoInfo& m) { m.set_type(0); }),
       bytes({0x20, 0x00})},
      {"float progress of TaskInfo", build<TaskInfo>([](TaskInfo& m) { m.set_progress(0.5f); }),
       bytes({0x1d}) + kHalfFloat},
      {"double dx of GcdInfo", build<GcdInfo>([](GcdInfo& m) { m.set_dx(1.0); }),
       bytes({0x71}) + kOneDouble},
      {"double dz of GcdInfo, two-byte tag", build<GcdInfo>([](GcdInfo& m) { m.set_dz(1.0); }),
       bytes({0x81, 0x01}) + kOneDouble},
      {"clusterCfg of TaskInfo, two-byte tag",
       build<TaskInfo>([](TaskInfo& m) { m.mutable_clustercfg()->set_maxdegree(1); }),
       bytes({0x82, 0x01, 0x02, 0x08, 0x01})},
      {"fields in number order whatever the order of setting", build<TaskInfo>([](TaskInfo& m) {
         // The output is in field-number order: taskId is field 1 (0x08), prcess is field 11 ((11
         // << 3) | 2 = 0x5a), and boxId is field 18, whose tag 146 needs the two varint bytes 0x92
         // 0x01.
         m.set_boxid("b");
         m.mutable_prcess()->set_name("p");
         m.set_taskid(3);
       }),
       bytes({0x08, 0x03, 0x5a, 0x03, 0x1a, 0x01, 'p', 0x92, 0x01, 0x01, 'b'})},
      {"SetTaskInfoReq with id and notify", build<SetTaskInfoReq>([](SetTaskInfoReq& m) {
         // isNotify is field 9, so its tag is (9 << 3) | 0 = 0x48. It comes after taskId even
         // though it was set first.
         m.set_isnotify(true);
         m.set_taskid(5);
       }),
       bytes({0x08, 0x05, 0x48, 0x01})},
      {"SetTaskInfoReq with progress", build<SetTaskInfoReq>([](SetTaskInfoReq& m) {
         m.set_taskid(5);
         m.set_isnotify(true);
         // progress is field 3 as fixed32, so its tag is (3 << 3) | 5 = 0x1d. By field number it
         // falls between taskId and isNotify.
         m.set_progress(0.5f);
       }),
       bytes({0x08, 0x05, 0x1d}) + kHalfFloat + bytes({0x48, 0x01})},
      {"GetUserNameRsp writes return before userName", build<GetUserNameRsp>([](GetUserNameRsp& m) {
         // return is field 1 (0x0a) and is written before userName, field 2 (0x12). Inside
         // userName, name is field 3 (0x1a), so the record is three bytes long.
         m.mutable_username()->set_name("u");
         m.mutable_return_()->set_result(0);
       }),
       bytes({0x0a, 0x02, 0x08, 0x00, 0x12, 0x03, 0x1a, 0x01, 'u'})},
      {"GetSoftInfoRsp puts return between isCopt and softTag",
       build<GetSoftInfoRsp>([](GetSoftInfoRsp& m) {
         // The tags follow the asserted numbers: isCopt at 11 gives 0x58, return at 12 gives 0x62,
         // and softTag at 13 gives 0x6a. The order of setting does not matter.
         m.add_softtag("t");
         m.mutable_return_()->set_result(0);
         m.set_iscopt(true);
       }),
       bytes({0x58, 0x01, 0x62, 0x02, 0x08, 0x00, 0x6a, 0x01, 't'})},
      {"GetSoftInfoRsp fields 16 to 19 carry two-byte tags",
       build<GetSoftInfoRsp>([](GetSoftInfoRsp& m) {
         // The four texts are set in the reverse of their field order but written as fields 16 to
         // 19. Field 16 as length-delimited is (16 << 3) | 2 = 130, written as the varint 0x82
         // 0x01. isCopt is added so that field 11 leads.
         m.set_serverworkspacepath("d");
         m.set_clientworkspacepath("c");
         m.set_serverconfigparam("b");
         m.set_clientconfigparam("a");
         m.set_iscopt(false);
       }),
       bytes({0x58, 0x00, 0x82, 0x01, 0x01, 'a', 0x8a, 0x01, 0x01, 'b', 0x92, 0x01, 0x01, 'c', 0x9a,
              0x01, 0x01, 'd'})},
      {"MapAreaInfo floats", build<MapAreaInfo>([](MapAreaInfo& m) {
         // topX to height are fields 1 to 4 as fixed32. The first tag is (1 << 3) | 5 = 0x0d, and
         // each further field adds 8 to it.
         m.set_topx(1);
         m.set_topy(1);
         m.set_width(1);
         m.set_height(1);
       }),
       bytes({0x0d}) + kOneFloat + bytes({0x15}) + kOneFloat + bytes({0x1d}) + kOneFloat +
           bytes({0x25}) + kOneFloat},
      {"ProjectInfo doubles", build<ProjectInfo>([](ProjectInfo& m) {
         // These doubles are fields 7 to 10 as fixed64. Field 7's tag is (7 << 3) | 1 = 0x39,
         // rising by 8 to 0x51.
         m.set_gridspace(1);
         m.set_continter(1);
         m.set_orthophoto(1);
         m.set_meanheight(1);
       }),
       bytes({0x39}) + kOneDouble + bytes({0x41}) + kOneDouble + bytes({0x49}) + kOneDouble +
           bytes({0x51}) + kOneDouble},
      {"TaskDataMap progress", build<TaskDataMap>([](TaskDataMap& m) { m.set_progress(1); }),
       bytes({0x15}) + kOneFloat},
      {"GetUserRoleRsp result at field 3", build<GetUserRoleRsp>([](GetUserRoleRsp& m) {
         // role is field 1 and return is field 3, whose tag is (3 << 3) | 2 = 0x1a. There is no
         // field 2 between them.
         m.mutable_return_()->set_result(0);
         m.set_role(1);
       }),
       bytes({0x08, 0x01, 0x1a, 0x02, 0x08, 0x00})},
      {"empty optional text is present", build<ModuleParam>([](ModuleParam& m) {
         m.set_module("m");
         // Setting the empty string still marks the field present. It is written as its tag and a
         // zero length, and only clear_areo removes it.
         m.set_areo("");
       }),
       bytes({0x0a, 0x01, 'm', 0x12, 0x00})},
      {"cleared optional text is absent", build<ModuleParam>([](ModuleParam& m) {
         m.set_module("m");
         m.set_areo("");
         m.clear_areo();
       }),
       bytes({0x0a, 0x01, 'm'})},
      {"CommonRsp with only desc writes only field 2",
       build<CommonRsp>([](CommonRsp& m) { m.set_desc("x"); }), bytes({0x12, 0x01, 'x'})},
      {"mutable access makes an empty sub-message present",
       build<NewModelLabelRsp>([](NewModelLabelRsp& m) { m.mutable_labelname(); }),
       bytes({0x0a, 0x00})},
      {"HalvoInfo", build<HalvoInfo>([](HalvoInfo& m) {
         // The nameUnit record is six bytes long: code (field 2) and name (field 3) each take a
         // tag, a length and one character.
         m.mutable_nameunit()->set_code("c");
         m.mutable_nameunit()->set_name("n");
         m.set_ip("i");
         m.set_description("d");
         m.set_type(4);
       }),
       bytes({0x0a, 0x06, 0x12, 0x01, 'c', 0x1a, 0x01, 'n', 0x12, 0x01, 'i', 0x1a, 0x01, 'd', 0x20,
              0x04})},
      {"SetTesmoHalvoReq", build<SetTesmoHalvoReq>([](SetTesmoHalvoReq& m) {
         m.set_halvocode("c");
         m.set_processcode("b");
         m.set_prgmcode("a");
         // prjId is set last but written first, as field 1; the three codes follow as fields 2 to
         // 4.
         m.set_prjid(1);
       }),
       bytes({0x08, 0x01, 0x12, 0x01, 'a', 0x1a, 0x01, 'b', 0x22, 0x01, 'c'})},
      {"appliance list with no appliance writes only return",
       build<GetHalvoListRsp>([](GetHalvoListRsp& m) { m.mutable_return_()->set_result(0); }),
       bytes({0x12, 0x02, 0x08, 0x00})},
      {"empty single code",
       build<CommonCodeSingleReq>([](CommonCodeSingleReq& m) { m.set_code(""); }),
       bytes({0x0a, 0x00})},
      {"empty company number",
       build<GetHalvoListReq>([](GetHalvoListReq& m) { m.set_commoncode(""); }),
       bytes({0x0a, 0x00})},
      {"empty module name",
       build<GetModuleParamReq>([](GetModuleParamReq& m) { m.set_module(""); }),
       bytes({0x0a, 0x00})},
      {"text that is not UTF-8 passes as bytes",
       build<GetBindModelStreamRsp>([](GetBindModelStreamRsp& m) {
         m.set_modelstream(bytes({0xff, 0xfe, 0xc3}));
       }),
       bytes({0x0a, 0x03, 0xff, 0xfe, 0xc3})},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Message> m = c.message();
    // The partial serialiser writes whatever is set, so cases lacking a required field, such as
    // CommonRsp with only desc, still produce bytes.
    const std::string wire = m->SerializePartialAsString();
    EXPECT_EQ(hex(wire), hex(c.expected));
    // ByteSizeLong must agree with the bytes actually written, since callers size buffers from it.
    EXPECT_EQ(m->ByteSizeLong(), c.expected.size());
    // Reading the bytes back gives a message that writes the same bytes.
    std::unique_ptr<Message> back(m->New());
    ASSERT_TRUE(back->ParsePartialFromString(wire));
    EXPECT_EQ(hex(back->SerializePartialAsString()), hex(c.expected));
    // No unknown fields after parsing shows that every byte matched a known field with its
    // declared wire type.
    EXPECT_EQ(back->GetReflection()->GetUnknownFields(*back).field_count(), 0);
  }
}

// ---------------------------------------------------------------------------
// Parsing

TEST(KmOrdoWire, RepeatedNumbersReadBothUnpackedAndPackedInArrivalOrder) {
  // Here the parser must accept a repeated number field in both wire forms and keep the arrival
  // order of its elements.
  TaskCenterMsg notice;
  // 0x12 is field 2 with wire type 2, carrying a packed run of two varints.
  ASSERT_TRUE(notice.ParseFromString(bytes({0x12, 0x02, 0x05, 0x07})));
  EXPECT_EQ(std::vector<int32_t>(notice.ntaskid().begin(), notice.ntaskid().end()),
            (std::vector<int32_t>{5, 7}));
  // An unpacked element, then a packed run of two, then another unpacked element. All of them
  // append in order, giving 1, 2, 3, 4.
  ASSERT_TRUE(notice.ParseFromString(bytes({0x10, 0x01, 0x12, 0x02, 0x02, 0x03, 0x10, 0x04})));
  EXPECT_EQ(std::vector<int32_t>(notice.ntaskid().begin(), notice.ntaskid().end()),
            (std::vector<int32_t>{1, 2, 3, 4}));
  // Written back unpacked.
  EXPECT_EQ(hex(notice.SerializeAsString()),
            hex(bytes({0x10, 0x01, 0x10, 0x02, 0x10, 0x03, 0x10, 0x04})));

  CommonIdReq ids;
  // The same mix for int64 at field 1, where the packed form's tag is 0x0a.
  ASSERT_TRUE(ids.ParseFromString(bytes({0x08, 0x01, 0x0a, 0x02, 0x02, 0x03, 0x08, 0x04})));
  EXPECT_EQ(std::vector<int64_t>(ids.commonid().begin(), ids.commonid().end()),
            (std::vector<int64_t>{1, 2, 3, 4}));

  AuthorityInfo authority;
  // AuthorityInfo's authority is field 2, so its packed form reads through tag 0x12 as well.
  ASSERT_TRUE(authority.ParsePartialFromString(bytes({0x12, 0x02, 0x01, 0x02})));
  EXPECT_EQ(authority.authority_size(), 2);
  EXPECT_EQ(authority.authority(1), 2);
}

TEST(KmOrdoWire, NumbersReadBackWithTheirSign) {
  CommonRsp rsp;
  // Reading back the ten-byte varint must restore the sign of both an int32 and an int64-sized
  // field.
  ASSERT_TRUE(rsp.ParseFromString(bytes({0x08}) + kMinusOne));
  EXPECT_EQ(rsp.result(), -1);
  HalvoInfo box;
  ASSERT_TRUE(box.ParsePartialFromString(bytes({0x20}) + kMinusOne));
  EXPECT_EQ(box.type(), -1);
  // Any non-zero varint is true.
  GetSoftInfoRsp soft;
  // isCopt is field 11 (0x58). The value 5 reads as true, and it would write back as 1.
  ASSERT_TRUE(soft.ParsePartialFromString(bytes({0x58, 0x05})));
  EXPECT_TRUE(soft.iscopt());
}

TEST(KmOrdoWire, RepeatedSingularFieldsMergeOrReplace) {
  // A scalar read twice keeps the later value.
  CopyTaskReq copy;
  // taskId arrives twice as field 1; the second value, 2, replaces the first.
  ASSERT_TRUE(copy.ParsePartialFromString(bytes({0x08, 0x01, 0x08, 0x02})));
  EXPECT_EQ(copy.taskid(), 2);

  // A singular message read twice is merged: later scalars win, sub-records merge.
  HalvoInfo first;
  first.mutable_nameunit()->set_code("c");
  first.set_ip("10.0.0.1");
  first.set_type(1);
  HalvoInfo second;
  second.mutable_nameunit()->set_name("n");
  second.set_type(2);
  const std::string a = first.SerializePartialAsString(), b = second.SerializePartialAsString();
  GetHalvoInfoRsp info;
  // boxList is field 1 of GetHalvoInfoRsp. The single-byte lengths hold only while each encoded
  // HalvoInfo stays under 128 bytes, which these small records do.
  ASSERT_TRUE(info.ParsePartialFromString(bytes({0x0a, static_cast<int>(a.size())}) + a +
                                          bytes({0x0a, static_cast<int>(b.size())}) + b));
  // The merge keeps ip from the first record, takes type 2 from the second, and merges nameUnit so
  // that code and name both survive.
  EXPECT_EQ(info.boxlist().ip(), "10.0.0.1");
  EXPECT_EQ(info.boxlist().type(), 2);
  EXPECT_EQ(info.boxlist().nameunit().code(), "c");
  EXPECT_EQ(info.boxlist().nameunit().name(), "n");
}

TEST(KmOrdoWire, ListElementsArriveInWireOrderAroundTheResult) {
  HalvoInfo one, two;
  one.mutable_nameunit()->set_code("A");
  two.mutable_nameunit()->set_code("B");
  const std::string a = one.SerializePartialAsString(), b = two.SerializePartialAsString();
  GetHalvoListRsp list;
  // The result record (field 2) arrives between the two list elements. Elements still append in
  // wire order, and the result is read as well.
  ASSERT_TRUE(list.ParsePartialFromString(bytes({0x0a, static_cast<int>(a.size())}) + a +
                                          bytes({0x12, 0x02, 0x08, 0x00}) +
                                          bytes({0x0a, static_cast<int>(b.size())}) + b));
  ASSERT_EQ(list.boxlist_size(), 2);
  EXPECT_EQ(list.boxlist(0).nameunit().code(), "A");
  EXPECT_EQ(list.boxlist(1).nameunit().code(), "B");
  EXPECT_TRUE(list.has_return_());
}

TEST(KmOrdoWire, AbsentSubRecordReadsAsTheDefaultInstance) {
  // Only the result record arrives, at field 2 (0x12).
  GetHalvoInfoRsp info;
  ASSERT_TRUE(info.ParseFromString(bytes({0x12, 0x02, 0x08, 0x00})));
  EXPECT_TRUE(info.IsInitialized());
  EXPECT_FALSE(info.has_boxlist());
  // An absent sub-record reads as a reference to the shared default instance. Reading through it
  // allocates nothing and does not mark the field present.
  EXPECT_EQ(&info.boxlist(), &HalvoInfo::default_instance());
  EXPECT_EQ(info.boxlist().ip(), "");
  EXPECT_EQ(info.boxlist().type(), 0);
  EXPECT_EQ(info.boxlist().nameunit().code(), "");
  EXPECT_EQ(info.return_().result(), 0);
}

// MergePartialFromCodedStream stops at an end-group tag and still reports success. The caller
// learns that a group ended from LastTagWas.
TEST(KmOrdoWire, EndGroupTagEndsTheMessage) {
  // Field 1 = 5, an end-group tag, then field 1 = 7, which is not read.
  const std::string wire = bytes({0x08, 0x05, 0x0c, 0x08, 0x07});
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(wire.data()),
                                            static_cast<int>(wire.size()));
  CommonRsp rsp;
  EXPECT_TRUE(rsp.MergePartialFromCodedStream(&in));
  EXPECT_TRUE(in.LastTagWas(0x0c));
  EXPECT_EQ(rsp.result(), 5);
}

TEST(KmOrdoWire, MalformedInputFailsToParse) {
  CommonRsp rsp;
  // The length byte promises five bytes of text but only one follows.
  EXPECT_FALSE(rsp.ParsePartialFromString(bytes({0x08, 0x05, 0x12, 0x05, 'a'})));  // text cut short
  // 0xff has its continuation bit set, and the input ends before the next byte.
  EXPECT_FALSE(rsp.ParsePartialFromString(bytes({0x08, 0xff})));  // varint cut short
  // A parse that lacks a required field fails the checking parser only.
  EXPECT_FALSE(rsp.ParseFromString(bytes({0x12, 0x01, 'x'})));
  EXPECT_TRUE(rsp.ParsePartialFromString(bytes({0x12, 0x01, 'x'})));
}

// ---------------------------------------------------------------------------
// Unknown fields

TEST(KmOrdoWire, UnknownFieldsAreKeptAndWrittenAfterTheKnownOnes) {
  // Everything that arrives in a Void is unknown and goes out again.
  Void empty;
  // Void declares no fields, so both of these arrive as unknown and are written back byte for
  // byte.
  const std::string voidWire = bytes({0x08, 0x01, 0x12, 0x01, 'a'});
  ASSERT_TRUE(empty.ParseFromString(voidWire));
  EXPECT_EQ(empty.unknown_fields().field_count(), 2);
  EXPECT_EQ(hex(empty.SerializeAsString()), hex(voidWire));

  // Field 99 arriving first is written after the known fields.
  CommonRsp rsp;
  // 0x98 0x06 is the tag of field 99 with wire type 0: 99 << 3 = 792, whose low seven bits 0x18
  // plus the continuation bit give 0x98, followed by 792 >> 7 = 6. The known result then follows.
  ASSERT_TRUE(rsp.ParseFromString(bytes({0x98, 0x06, 0x07, 0x08, 0x00})));
  ASSERT_EQ(rsp.unknown_fields().field_count(), 1);
  EXPECT_EQ(rsp.unknown_fields().field(0).number(), 99);
  EXPECT_EQ(hex(rsp.SerializeAsString()), hex(bytes({0x08, 0x00, 0x98, 0x06, 0x07})));

  // Unknown fields survive copying and merging.
  CommonRsp copy(rsp);
  EXPECT_EQ(hex(copy.SerializeAsString()), hex(rsp.SerializeAsString()));
  CommonRsp merged;
  merged.set_desc("d");
  // MergeFrom carries the source's unknown field over next to the field already set here.
  merged.MergeFrom(rsp);
  EXPECT_EQ(merged.unknown_fields().field_count(), 1);
}

TEST(KmOrdoWire, KnownNumberWithAnotherWireTypeIsKeptAsUnknown) {
  // taskId (varint) arriving length-delimited.
  SetTaskInfoReq req;
  // taskId is field 1 as a varint but arrives as length-delimited (0x0a), so it is stored as
  // unknown. taskId stays absent, which is why the message fails its required check.
  const std::string wire = bytes({0x0a, 0x01, 'A', 0x48, 0x01});
  ASSERT_TRUE(req.ParsePartialFromString(wire));
  EXPECT_FALSE(req.has_taskid());
  EXPECT_TRUE(req.isnotify());
  EXPECT_EQ(req.unknown_fields().field_count(), 1);
  EXPECT_FALSE(req.IsInitialized());
  // Known fields are written first, so isNotify now leads and the unknown field follows.
  EXPECT_EQ(hex(req.SerializePartialAsString()), hex(bytes({0x48, 0x01, 0x0a, 0x01, 'A'})));

  // progress (fixed32) arriving as a varint.
  TaskDataMap map;
  // progress is field 2 as fixed32 (0x15) but arrives as a varint (0x10). taskId is present, so
  // the checking parser still succeeds.
  ASSERT_TRUE(map.ParseFromString(bytes({0x08, 0x01, 0x10, 0x05})));
  EXPECT_FALSE(map.has_progress());
  EXPECT_EQ(map.unknown_fields().field_count(), 1);

  // A record at field 2 of GetUserRoleRsp is not its result (field 3).
  GetUserRoleRsp role;
  // The record at field 2 is kept as unknown. Since role (field 1) already leads, writing back
  // reproduces the input exactly.
  ASSERT_TRUE(role.ParsePartialFromString(bytes({0x08, 0x01, 0x12, 0x02, 0x08, 0x00})));
  EXPECT_FALSE(role.has_return_());
  EXPECT_FALSE(role.IsInitialized());
  EXPECT_EQ(role.unknown_fields().field_count(), 1);
  EXPECT_EQ(hex(role.SerializePartialAsString()), hex(bytes({0x08, 0x01, 0x12, 0x02, 0x08, 0x00})));
}

// ---------------------------------------------------------------------------
// Required fields

struct InitCase {
  const char* what;
  Builder message;
  // The IsInitialized result the case must give, which also decides whether the checking parser
  // accepts the bytes.
  bool initialized;
};

// Fills TaskInfo so that, with fillCluster for its clusterCfg, it passes the required check.
// prcess needs only its name.
void fillTask(TaskInfo& t) {
  t.set_taskid(1);
  t.set_taskstate(0);
  t.set_progress(0);
  t.set_task_quota(0);
  t.set_taskname("t");
  t.set_prjname("p");
  t.set_spacename("s");
  t.mutable_prcess()->set_name("proc");
}

// Fills ClusterCfg so that it passes the required check; algorith needs only its name.
void fillCluster(ClusterCfg& c) {
  c.mutable_algorith()->set_name("alg");
  c.set_calcmodel("c");
  c.set_seqmodel("s");
}

// Fills RoomInfo so that it passes with no tasks or subscribers. The two name records need only
// their names.
void fillRoom(RoomInfo& r) {
  r.mutable_roomname()->set_name("r");
  r.mutable_processunit()->set_name("u");
  r.set_state(0);
}

// Fills HalvoInfo so that it passes without description. The cases below clear type or the name to
// make it incomplete.
void fillHalvo(HalvoInfo& h) {
  h.mutable_nameunit()->set_name("n");
  h.set_ip("10.0.0.1");
  h.set_type(1);
}

// Sets the ProjectInfo fields a complete project needs. The case that clears sensorType shows that
// at least that one is required.
void fillProject(ProjectInfo& p) {
  p.set_projectid(1);
  p.set_datasource("d");
  p.set_prjname("p");
  p.set_imgtype("i");
  p.set_mapscale("m");
  p.set_symbol("s");
  p.set_gridspace(1);
  p.set_continter(1);
  p.set_orthophoto(1);
  p.set_meanheight(1);
  p.set_state(0);
  p.set_sensortype("t");
}

// Relies on GcdInfo holding only int32 and double fields. Every field that is not int32 is set
// through SetDouble.
void fillGcd(GcdInfo& g) {
  // All twenty fields, set through reflection.
  const google::protobuf::Reflection* r = g.GetReflection();
  const google::protobuf::Descriptor* d = g.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT32)
      r->SetInt32(&g, f, 1);
    else
      r->SetDouble(&g, f, 1.0);
  }
}

// Sets all four area floats. The case that clears height shows the area then fails its check.
void fillArea(MapAreaInfo& a) {
  a.set_topx(0);
  a.set_topy(0);
  a.set_width(1);
  a.set_height(1);
}

// Each case builds a message and checks its completeness as a whole, including sub-records and
// list elements at any depth.
TEST(KmOrdoInitialized, RequiredFieldsAreCheckedAtEveryLevel) {
  const std::vector<InitCase> cases = {
      {"empty Void", build<Void>([](Void&) {}), true},
      {"empty TaskCenterMsg", build<TaskCenterMsg>([](TaskCenterMsg&) {}), true},
      {"empty id list", build<CommonIdReq>([](CommonIdReq&) {}), true},
      {"empty id and user lists", build<CommonIdRltUserReq>([](CommonIdRltUserReq&) {}), true},
      {"empty code list", build<CommonCodeReq>([](CommonCodeReq&) {}), true},
      {"CommonRsp with result", build<CommonRsp>([](CommonRsp& m) { m.set_result(0); }), true},
      {"CommonRsp with only desc", build<CommonRsp>([](CommonRsp& m) { m.set_desc("d"); }), false},
      {"CommonName with id and code only", build<CommonName>([](CommonName& m) {
         m.set_id(1);
         m.set_code("c");
       }),
       false},
      {"CommonName with name only", build<CommonName>([](CommonName& m) { m.set_name("n"); }),
       true},
      {"MapDataInfo without split_type", build<MapDataInfo>([](MapDataInfo& m) {
         m.set_data_name("n");
         m.set_data_type(1);
         m.set_data_description("d");
       }),
       false},
      {"empty split data list", build<SaveSplitDataReq>([](SaveSplitDataReq&) {}), true},
      {"split data list with an incomplete element",
       build<SaveSplitDataReq>(
           [](SaveSplitDataReq& m) { m.add_mapdatalist()->set_data_name("n"); }),
       false},
      {"GcdInfo with all twenty fields", build<GcdInfo>([](GcdInfo& m) { fillGcd(m); }), true},
      {"GcdInfo without scale", build<GcdInfo>([](GcdInfo& m) {
         fillGcd(m);
         m.clear_scale();
       }),
       false},
      {"GetGcdInfoRsp with only return",
       build<GetGcdInfoRsp>([](GetGcdInfoRsp& m) { m.set_return_(0); }), true},
      {"GetGcdInfoRsp with incomplete gcdInfo", build<GetGcdInfoRsp>([](GetGcdInfoRsp& m) {
         m.set_return_(0);
         m.mutable_gcdinfo()->set_dx(1);
       }),
       false},
      {"GetRobotStateRsp whose return lacks result",
       build<GetRobotStateRsp>([](GetRobotStateRsp& m) {
         m.set_state(1);
         m.mutable_return_();
       }),
       false},
      {"GetRobotStateRsp complete", build<GetRobotStateRsp>([](GetRobotStateRsp& m) {
         m.set_state(1);
         m.mutable_return_()->set_result(0);
       }),
       true},
      {"ClusterCfg whose algorith lacks name", build<ClusterCfg>([](ClusterCfg& m) {
         fillCluster(m);
         m.mutable_algorith()->clear_name();
       }),
       false},
      {"room, task and cluster complete", build<RoomInfo>([](RoomInfo& m) {
         fillRoom(m);
         TaskInfo* t = m.add_tasks();
         fillTask(*t);
         fillCluster(*t->mutable_clustercfg());
       }),
       true},
      {"room whose task's cluster algorith lacks name (three levels down)",
       build<RoomInfo>([](RoomInfo& m) {
         fillRoom(m);
         TaskInfo* t = m.add_tasks();
         fillTask(*t);
         fillCluster(*t->mutable_clustercfg());
         // Clearing the name three levels down must still make the outer room fail its check.
         t->mutable_clustercfg()->mutable_algorith()->clear_name();
       }),
       false},
      {"room with a subscriber without name", build<RoomInfo>([](RoomInfo& m) {
         fillRoom(m);
         // A list element holding only a code fails because CommonName needs its name.
         m.add_subscriber()->set_code("c");
       }),
       false},
      {"TaskInfo whose present solftName lacks name", build<TaskInfo>([](TaskInfo& m) {
         fillTask(m);
         // An absent optional sub-record is fine, but a present one must meet its own required
         // fields.
         m.mutable_solftname()->set_id(1);
       }),
       false},
      {"SetTaskInfoReq with id and notify only", build<SetTaskInfoReq>([](SetTaskInfoReq& m) {
         m.set_taskid(1);
         m.set_isnotify(false);
       }),
       true},
      {"CreateTaskReq without mapId", build<CreateTaskReq>([](CreateTaskReq& m) {
         m.set_roomcode("r");
         m.set_taskname("t");
       }),
       true},
      {"StartRobotReq without paramStream", build<StartRobotReq>([](StartRobotReq& m) {
         m.set_robotname("r");
         m.set_nprjid(1);
         m.set_prgmname("p");
         m.set_processcode("c");
         m.set_softcode("s");
         m.set_msgroom("m");
       }),
       false},
      {"resource program whose process has an incomplete room",
       build<GetResourceAlcaPrgmRsp>([](GetResourceAlcaPrgmRsp& m) {
         m.mutable_return_()->set_result(0);
         ProcessInfo* p = m.add_processunit();
         p->mutable_processname()->set_name("p");
         p->set_state(0);
         p->mutable_halvoname()->set_name("h");
         // The workspace element holds only its state, which leaves the whole response incomplete.
         p->add_workspace()->set_state(0);
       }),
       false},
      {"GetUserNameRsp whose userName lacks name", build<GetUserNameRsp>([](GetUserNameRsp& m) {
         m.mutable_return_()->set_result(0);
         m.mutable_username()->set_code("c");
       }),
       false},
      {"CopyTaskRsp with an incomplete taskInfo", build<CopyTaskRsp>([](CopyTaskRsp& m) {
         m.mutable_return_()->set_result(0);
         m.mutable_taskinfo()->set_taskid(1);
       }),
       false},
      {"GetSoftInfoRsp with its required fields", build<GetSoftInfoRsp>([](GetSoftInfoRsp& m) {
         m.set_softtype(1);
         m.mutable_softname()->set_name("s");
         m.set_softversion("1");
         m.set_iscopt(false);
         m.mutable_return_()->set_result(0);
       }),
       true},
      {"GetSoftInfoRsp with a process without name", build<GetSoftInfoRsp>([](GetSoftInfoRsp& m) {
         m.set_softtype(1);
         m.mutable_softname()->set_name("s");
         m.set_softversion("1");
         m.set_iscopt(false);
         m.mutable_return_()->set_result(0);
         // add_processlist appends an empty element, which lacks the name a process needs.
         m.add_processlist();
       }),
       false},
      {"BindModelProcessReq without process map",
       build<BindModelProcessReq>([](BindModelProcessReq& m) {
         m.set_prjid(1);
         m.set_modelstream("s");
       }),
       true},
      {"BindModelProcessReq with a pair lacking child",
       build<BindModelProcessReq>([](BindModelProcessReq& m) {
         m.set_prjid(1);
         m.set_modelstream("s");
         m.add_processmap()->set_parent("p");
       }),
       false},
      {"NewModelLabelRsp without label",
       build<NewModelLabelRsp>([](NewModelLabelRsp& m) { m.mutable_return_()->set_result(0); }),
       true},
      {"NewModelLabelRsp with an empty label record",
       build<NewModelLabelRsp>([](NewModelLabelRsp& m) {
         m.mutable_return_()->set_result(0);
         // The record becomes present without its required fields, unlike the previous case, where
         // it is absent.
         m.mutable_labelname();
       }),
       false},
      {"GetModelListRsp with empty list",
       build<GetModelListRsp>([](GetModelListRsp& m) { m.mutable_return_()->set_result(0); }),
       true},
      {"GetPrjListReq with only type",
       build<GetPrjListReq>([](GetPrjListReq& m) { m.set_type(1); }), true},
      {"GetPrjListReq with only userId",
       build<GetPrjListReq>([](GetPrjListReq& m) { m.set_userid("u"); }), false},
      {"BlockInfo with its three required fields", build<BlockInfo>([](BlockInfo& m) {
         m.set_blockname("b");
         m.set_pointx(1);
         m.set_pointy(2);
       }),
       true},
      {"BlockInfo without pointY", build<BlockInfo>([](BlockInfo& m) {
         m.set_blockid(1);
         m.set_width(1);
         m.set_height(1);
         m.set_row(1);
         m.set_column(1);
         m.set_blockname("b");
         m.set_pointx(1);
       }),
       false},
      {"GetPrjInfoRsp with a complete project", build<GetPrjInfoRsp>([](GetPrjInfoRsp& m) {
         m.mutable_return_()->set_result(0);
         fillProject(*m.mutable_prjinfo());
       }),
       true},
      {"GetPrjInfoRsp whose project lacks sensorType", build<GetPrjInfoRsp>([](GetPrjInfoRsp& m) {
         m.mutable_return_()->set_result(0);
         fillProject(*m.mutable_prjinfo());
         m.mutable_prjinfo()->clear_sensortype();
       }),
       false},
      {"GetMapAreaRsp whose area lacks height", build<GetMapAreaRsp>([](GetMapAreaRsp& m) {
         m.mutable_return_()->set_result(0);
         fillArea(*m.mutable_area());
         m.mutable_area()->clear_height();
       }),
       false},
      {"SaveMapAreaReq without area",
       build<SaveMapAreaReq>([](SaveMapAreaReq& m) { m.set_prjid(1); }), false},
      {"SaveMapAreaReq complete", build<SaveMapAreaReq>([](SaveMapAreaReq& m) {
         m.set_prjid(1);
         fillArea(*m.mutable_area());
       }),
       true},
      {"TaskDataMap with only taskId", build<TaskDataMap>([](TaskDataMap& m) { m.set_taskid(1); }),
       true},
      {"TaskCtrNotifyMsg with a task map whose acUser lacks name",
       build<TaskCtrNotifyMsg>([](TaskCtrNotifyMsg& m) {
         m.set_msgtype(1);
         m.set_prjid(1);
         TaskDataMap* t = m.add_taskmaps();
         t->set_taskid(1);
         // mutable_acuser makes an empty acUser present, and it lacks its name.
         t->mutable_acuser();
       }),
       false},
      {"response without return", build<GetStateRsp>([](GetStateRsp& m) { m.set_nstate(1); }),
       false},
      {"GetStoreDataIdRsp with return only",
       build<GetStoreDataIdRsp>([](GetStoreDataIdRsp& m) { m.mutable_return_()->set_result(0); }),
       true},
      {"GetSystemConfigRsp with an entry lacking key",
       build<GetSystemConfigRsp>([](GetSystemConfigRsp& m) {
         m.mutable_return_()->set_result(0);
         m.add_syscfg()->set_value("v");
       }),
       false},
      {"GetProgramListRsp with a program whose name record lacks name",
       build<GetProgramListRsp>([](GetProgramListRsp& m) {
         m.mutable_return_()->set_result(0);
         ProgramInfo* p = m.add_programlist();
         p->set_state(0);
         p->mutable_prgname()->set_code("c");
       }),
       false},
      {"GetSysProcessCfgRsp whose unit lacks processCode",
       build<GetSysProcessCfgRsp>([](GetSysProcessCfgRsp& m) {
         m.mutable_return_()->set_result(0);
         m.mutable_procfgunit()->add_softlist()->set_name("s");
       }),
       false},
      {"ReceiveTaskReq without userId",
       build<ReceiveTaskReq>([](ReceiveTaskReq& m) { m.set_ntaskid(1); }), false},
      {"GetUserRoleRsp without field 3",
       build<GetUserRoleRsp>([](GetUserRoleRsp& m) { m.set_role(1); }), false},
      {"ModuleParam with only module",
       build<ModuleParam>([](ModuleParam& m) { m.set_module("m"); }), true},
      {"GetModuleParamRsp whose record lacks module",
       build<GetModuleParamRsp>([](GetModuleParamRsp& m) {
         m.mutable_return_()->set_result(0);
         m.mutable_module()->set_areo("a");
       }),
       false},
      {"HalvoInfo without description", build<HalvoInfo>([](HalvoInfo& m) { fillHalvo(m); }), true},
      {"HalvoInfo without type", build<HalvoInfo>([](HalvoInfo& m) {
         fillHalvo(m);
         m.clear_type();
       }),
       false},
      {"HalvoInfo whose nameUnit lacks name", build<HalvoInfo>([](HalvoInfo& m) {
         fillHalvo(m);
         m.mutable_nameunit()->clear_name();
       }),
       false},
      {"appliance list with an incomplete appliance",
       build<GetHalvoListRsp>([](GetHalvoListRsp& m) {
         m.mutable_return_()->set_result(0);
         fillHalvo(*m.add_boxlist());
         // The second element holds only ip, so the list fails even though the first element is
         // complete.
         m.add_boxlist()->set_ip("10.0.0.2");
       }),
       false},
      {"appliance list whose return lacks result", build<GetHalvoListRsp>([](GetHalvoListRsp& m) {
         m.mutable_return_();
         fillHalvo(*m.add_boxlist());
       }),
       false},
      {"GetHalvoInfoRsp with return and no appliance",
       build<GetHalvoInfoRsp>([](GetHalvoInfoRsp& m) { m.mutable_return_()->set_result(0); }),
       true},
      {"SetTesmoHalvoReq without halvoCode", build<SetTesmoHalvoReq>([](SetTesmoHalvoReq& m) {
         m.set_prjid(1);
         m.set_prgmcode("p");
         m.set_processcode("c");
       }),
       false},
      {"CommonCodeSingleReq with empty code",
       build<CommonCodeSingleReq>([](CommonCodeSingleReq& m) { m.set_code(""); }), true},
      {"CommonCodeSingleReq without code", build<CommonCodeSingleReq>([](CommonCodeSingleReq&) {}),
       false},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Message> m = c.message();
    // On a mismatch, InitializationErrorString names the paths of the missing fields.
    EXPECT_EQ(m->IsInitialized(), c.initialized) << m->InitializationErrorString();
    // The partial serialiser writes it either way; the checking parser takes it
    // back only when complete, the partial parser always.
    std::string wire;
    EXPECT_TRUE(m->SerializePartialToString(&wire));
    std::unique_ptr<Message> back(m->New());
    // The checking parser succeeds exactly when the message is complete; the partial parser below
    // always succeeds.
    EXPECT_EQ(back->ParseFromString(wire), c.initialized);
    EXPECT_TRUE(back->ParsePartialFromString(wire));
    EXPECT_EQ(back->IsInitialized(), c.initialized);
  }
}

// The checking serialiser: false, or with a runtime built with its debug checks
// (Debian's is) protobuf's fatal error, which throws.
bool serialiseChecked(const Message& m, std::string* out) {
  // Returns the serialiser's result, or false when the runtime raises a fatal error instead.
  try {
    return m.SerializeToString(out);
  } catch (const google::protobuf::FatalException&) {
    return false;
  }
}

// A single missing name deep inside a room stops the checking serialiser, but not the partial
// serialiser or the partial parser.
TEST(KmOrdoInitialized, OnlyThePartialSerialiserWritesAMessageIncompleteDeepDown) {
  RoomInfo room;
  fillRoom(room);
  TaskInfo* task = room.add_tasks();
  fillTask(*task);
  fillCluster(*task->mutable_clustercfg());
  std::string wire;
  ASSERT_TRUE(serialiseChecked(room, &wire));

  task->mutable_clustercfg()->mutable_algorith()->clear_name();
  // The error path joins field names with dots and gives list elements their index in brackets.
  EXPECT_EQ(room.InitializationErrorString(), "tasks[0].clusterCfg.algorith.name");
  EXPECT_FALSE(serialiseChecked(room, &wire));
  EXPECT_TRUE(room.SerializePartialToString(&wire));
  RoomInfo back;
  EXPECT_FALSE(back.ParseFromString(wire));
  EXPECT_TRUE(back.ParsePartialFromString(wire));
  // The partial parse keeps the data that sits next to the missing field.
  EXPECT_EQ(back.tasks(0).clustercfg().calcmodel(), "c");
}

// ---------------------------------------------------------------------------
// Object behaviour the callers lean on

TEST(KmOrdoMessages, SwapExchangesListsAndResults) {
  GetHalvoListRsp a, b;
  fillHalvo(*a.add_boxlist());
  a.mutable_boxlist(0)->mutable_nameunit()->set_code("A");
  a.mutable_return_()->set_result(0);
  fillHalvo(*b.add_boxlist());
  fillHalvo(*b.add_boxlist());
  b.mutable_return_()->set_result(7);
  b.mutable_return_()->set_desc("failed");
  // Swap exchanges the whole contents, the list with its length as well as the result record.
  a.Swap(&b);
  EXPECT_EQ(a.boxlist_size(), 2);
  EXPECT_EQ(a.return_().result(), 7);
  EXPECT_EQ(a.return_().desc(), "failed");
  ASSERT_EQ(b.boxlist_size(), 1);
  EXPECT_EQ(b.boxlist(0).nameunit().code(), "A");
  EXPECT_EQ(b.return_().result(), 0);
}

TEST(KmOrdoMessages, ClearKeepsNothingAndCopyFromReplaces) {
  TaskInfo t;
  fillTask(t);
  fillCluster(*t.mutable_clustercfg());
  // Field 99 is appended as an unknown varint, so that Clear's removal of unknown fields can be
  // seen.
  ASSERT_TRUE(t.ParsePartialFromString(t.SerializePartialAsString() + bytes({0x98, 0x06, 0x01})));
  t.Clear();
  EXPECT_FALSE(t.has_taskid());
  EXPECT_FALSE(t.has_clustercfg());
  EXPECT_EQ(t.unknown_fields().field_count(), 0);
  EXPECT_EQ(t.ByteSizeLong(), 0u);

  TaskInfo source;
  source.set_boxid("b");
  t.set_taskname("old");
  // CopyFrom clears the target before copying, so taskname, set before the call, is gone. A merge
  // would have kept it.
  t.CopyFrom(source);
  EXPECT_FALSE(t.has_taskname());
  EXPECT_EQ(t.boxid(), "b");
}

}  // namespace
