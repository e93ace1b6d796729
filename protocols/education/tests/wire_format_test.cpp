// Wire bytes, parsing and the required-field check of the education messages,
// and bytes written by the planning schema's namesakes read as education.
#include "message_support.h"

#include "KmScholaMsg.pb.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using google::protobuf::Message;
using message_support::fromText;
using message_support::hex;
using message_support::newMessage;
using message_support::unhex;

// Builds an empty message of the named education type; an unknown name records a failure and
// returns null, which the loops below skip.
std::unique_ptr<Message> education(const std::string& type) {
  auto m = newMessage("KmSchola." + type);
  EXPECT_TRUE(m) << "no KmSchola." << type;
  return m;
}

// The partial form writes even when required fields are missing, which most cases rely on; the
// full form checks them first.
std::string serialized(const Message& m) {
  std::string bytes;
  EXPECT_TRUE(m.SerializePartialToString(&bytes));
  return bytes;
}

// ---------------------------------------------------------------------------
// Messages built from their contents encode to these bytes; the bytes parse
// back into the same contents.

struct EncodeCase {
  // Short message name; education() adds the KmSchola package.
  const char* type;
  const char* text;  // the contents, in protobuf text format
  const char* hex;   // the bytes they encode to
  bool initialized;  // whether the required-field check passes
};

// Frequently used contents.
#define RESULT_0 "return { result: 0 } "
// Sets all eight fields the required check of MetaNodeInfo asks for, which is why cases built from
// it pass the check.
#define META_NODE_A                                                                   \
  "nodeName { name: \"a\" } learnCnt: 0 titleClr: \"\" price: 0 hour: 0 nodeType: 0 " \
  "state: 0 property: 0 "
// Field 1 (0A) is nodeName with length 3, holding 1A 01 61, name "a" at field 3; then learnCnt 10,
// titleClr 1A, price 25 and hour 2D as four-byte floats, nodeType 30, state 58 and property 60.
// The total is 25 bytes, the 0A 19 seen where it is nested.
#define META_NODE_A_BYTES \
  "0A 03 1A 01 61 10 00 1A 00 25 00 00 00 00 2D 00 00 00 00 30 00 58 00 60 00"
// Without the packed list entries this covers guideType, optAuthType, parentId and one resList
// entry.
#define EXER_DETAIL "guideType: 1 optAuthType: 0 parentId: 5 resList { resInfo: 1 guidType: 2 } "
// guideType 08, optAuthType 10, parentId 20 (field 4), then resList 2A with length 4 holding
// resInfo 1 and guidType 2; 12 bytes, nested below as 0A 0C.
#define EXER_DETAIL_BYTES "08 01 10 00 20 05 2A 04 08 01 10 02"
#define COURSE_DETAIL \
  "courseType: 1 score: 90 year: 0 term: 1 startTime: \"\" endTime: \"\" parentId: 300 "
// Float 90 is 0x42B40000, written low byte first as 00 00 B4 42; parentId 300 is the varint AC 02,
// since 300 is 44 plus 2 times 128 and the first byte carries the continuation bit. The total of
// 18 bytes appears nested as 12 12.
#define COURSE_DETAIL_BYTES "08 01 15 00 00 B4 42 18 00 20 01 2A 00 32 00 38 AC 02"
// Sets taskId and the seven fields the required check of TaskInfo lists when only taskId is given.
#define TASK_1                                                                     \
  "taskId: 1 taskState: 0 progress: 0 task_quota: 0 taskName: \"\" prjName: \"\" " \
  "spaceName: \"\" prcess { name: \"\" } "
// progress (1D) and task_quota (25) are four-byte floats; prcess is field 11 written as 5A with
// length 2, holding an empty name.
#define TASK_1_BYTES "08 01 10 00 1D 00 00 00 00 25 00 00 00 00 2A 00 32 00 3A 00 5A 02 1A 00"
#define MAP_DATA_EMPTY "data_name: \"\" data_type: 0 data_description: \"\" split_type: \"\" "
// data_name 0A, data_type 10, data_description 1A, split_type 3A (field 7): 8 bytes, nested in
// TaskInfo as 8A 01 08.
#define MAP_DATA_EMPTY_BYTES "0A 00 10 00 1A 00 3A 00"
#define PROJECT_ZERO                                                                       \
  "projectId: 0 dataSource: \"\" prjName: \"\" imgType: \"\" mapScale: \"\" symbol: \"\" " \
  "gridSpace: 0 contInter: 0 orthoPhoto: 0 meanHeight: 0 state: 0 sensorType: \"\" "
// gridSpace, contInter, orthoPhoto and meanHeight, fields 7 to 10, are eight-byte doubles with
// tags 39, 41, 49 and 51; with the eight two-byte fields that makes 52 bytes, nested as 0A 34.
#define PROJECT_ZERO_BYTES                                                                     \
  "08 00 12 00 1A 00 22 00 2A 00 32 00 39 00 00 00 00 00 00 00 00 41 00 00 00 00 00 00 00 00 " \
  "49 00 00 00 00 00 00 00 00 51 00 00 00 00 00 00 00 00 58 00 62 00"
#define AREA_1234 "topX: 1 topY: 2 width: 3 height: 4 "
// Floats 1, 2, 3 and 4 are 0x3F800000, 0x40000000, 0x40400000 and 0x40800000, each written low
// byte first; 20 bytes, nested as 12 14.
#define AREA_1234_BYTES "0D 00 00 80 3F 15 00 00 00 40 1D 00 00 40 40 25 00 00 80 40"
// A negative int32 or int64 is sign-extended to 64 bits, so -1 always takes ten varint bytes.
#define NEG_1 "FF FF FF FF FF FF FF FF FF 01"

// Each case is run both ways by the test below, and one type may appear several times with
// different contents. Tags of field 16 and up take two bytes: in GcdInfo, 81 01 is 129, field 16
// with wire type 1, and A1 01 is 161, field 20, which carries scale 1 as the double 00 00 00 00 00
// 00 F0 3F.
const EncodeCase kEncodeCases[] = {
    // Shared result, name and identifier messages.
    {"Void", "", "", true},
    {"CommonRsp", "result: 0", "08 00", true},
    {"CommonRsp", "result: -1", "08 " NEG_1, true},
    {"CommonName", "name: \"\"", "1A 00", true},
    {"CommonIdReq", "", "", true},
    {"CommonIdReq", "commonId: 1 commonId: 2", "08 01 08 02", true},
    {"CommonIdRltUserReq", "commonId: 1 userId: \"u\"", "08 01 12 01 75", true},
    {"CommonCodeReq", "commonCode: \"c\"", "0A 01 63", true},

    // Node and course messages.
    {"GetMetaNodeRsp", RESULT_0, "12 02 08 00", true},
    {"GetExerNodeDetailRsp", RESULT_0, "12 02 08 00", true},
    {"GetCourseNodeDetailRsp", RESULT_0, "12 02 08 00", true},
    {"MetaNodeInfo", "price: 1.5", "25 00 00 C0 3F", false},
    {"MetaNodeInfo", "hour: 2", "2D 00 00 00 40", false},
    {"MetaNodeInfo", "discount: 0.5", "55 00 00 00 3F", false},
    {"MetaNodeInfo", "property: -1", "60 " NEG_1, false},
    {"MetaNodeInfo", META_NODE_A, META_NODE_A_BYTES, true},
    {"CourseDetail", "score: 90", "15 00 00 B4 42", false},
    {"CourseDetail", "score: 0", "15 00 00 00 00", false},
    {"NodeIdTypeComReq", "commonId: 7 type: 2", "08 07 18 02", true},
    {"NodeIdTypeComReq", "commonId: 7 userId: \"\" type: 2", "08 07 12 00 18 02", true},
    {"NodeIdTypeComReq", "commonId: 7", "08 07", false},
    {"GetMetaNodeReq", "pageCount: 20 pageIndex: 1 property: 3", "08 14 10 01 18 03", true},
    {"GetMetaNodeValReq", "minCount: 20 maxCount: 1 property: 3", "08 14 10 01 18 03", true},
    {"ExerNodeDetail", EXER_DETAIL, EXER_DETAIL_BYTES, true},
    {"GetExerNodeDetailRsp", "detail { " EXER_DETAIL "} " RESULT_0,
     "0A 0C " EXER_DETAIL_BYTES " 12 02 08 00", true},
    {"CourseDetail", COURSE_DETAIL, COURSE_DETAIL_BYTES, true},
    {"CourseDetail",
     COURSE_DETAIL "resList { resInfo: 1 guidType: 2 } resList { resInfo: 3 guidType: 4 }",
     COURSE_DETAIL_BYTES " 42 04 08 01 10 02 42 04 08 03 10 04", true},
    {"GetMetaNodeRsp", "nodeList { " META_NODE_A "} " RESULT_0,
     "0A 19 " META_NODE_A_BYTES " 12 02 08 00", true},
    {"CourseInfo", "nodeInfo { " META_NODE_A "} detail { " COURSE_DETAIL "}",
     "0A 19 " META_NODE_A_BYTES " 12 12 " COURSE_DETAIL_BYTES, true},

    // Exercise, role and score messages.
    {"ScoreUnit", "taskId: 1 score: 1.5", "08 01 15 00 00 C0 3F", true},
    {"SetScoreReq", "scoreReq { commonId: 1 userId: \"u\" type: 2 taskId: 3 } score: 1.5",
     "0A 09 08 01 12 01 75 18 02 20 03 15 00 00 C0 3F", true},
    {"GetNodePrgmDataRsp", "prjId: 4 taskId: 5 taskId: 6 " RESULT_0,
     "08 04 10 05 10 06 1A 02 08 00", true},
    {"GetUserRoleRsp", "role: 1 " RESULT_0, "08 01 12 02 08 00", true},
    {"GetCourseContentRsp", RESULT_0, "12 02 08 00", true},
    {"GetCourseDetailListRsp", RESULT_0, "12 02 08 00", true},
    {"GetStudentsPracticeRsp", RESULT_0, "12 02 08 00", true},
    {"GetUserExerrDetailListRsp", RESULT_0, "12 02 08 00", true},
    {"AddMyExerDataRsp", RESULT_0, "12 02 08 00", true},
    {"GetStudentsPracticeRsp",
     "practiceUnit { userName { name: \"s\" } scoreUnit { taskId: 1 score: 1.5 } } " RESULT_0,
     "0A 0E 0A 03 1A 01 73 12 07 08 01 15 00 00 C0 3F 12 02 08 00", true},

    // Planning-named records: map data, geodetic, robot, room, software, task.
    {"GcdInfo",
     "ellipsoid: 1 projectid: 2 projectHemi: 3 projectZoneNo: 4 elevationid: 5 ellipsoA: 0 "
     "ellipsoB: 0 projectScale: 0 ProjectOriLat: 0 ProjectCenMeri: 0 ProjectFalseNor: 0 "
     "ProjectFalseEas: 0 elevationHeiAdj: 0 dx: 0 dy: 0 dz: 0 rx: 0 ry: 0 rz: 0 scale: 1",
     "08 01 10 02 18 03 20 04 28 05 "
     "31 00 00 00 00 00 00 00 00 39 00 00 00 00 00 00 00 00 41 00 00 00 00 00 00 00 00 "
     "49 00 00 00 00 00 00 00 00 51 00 00 00 00 00 00 00 00 59 00 00 00 00 00 00 00 00 "
     "61 00 00 00 00 00 00 00 00 69 00 00 00 00 00 00 00 00 71 00 00 00 00 00 00 00 00 "
     "79 00 00 00 00 00 00 00 00 81 01 00 00 00 00 00 00 00 00 89 01 00 00 00 00 00 00 00 00 "
     "91 01 00 00 00 00 00 00 00 00 99 01 00 00 00 00 00 00 00 00 A1 01 00 00 00 00 00 00 F0 3F",
     true},
    {"GetGcdInfoRsp", "return: 0", "08 00", true},
    {"GetGcdInfoReq", "prjId: 5", "08 05", true},
    {"GetGcdInfoReq", "prjId: -1", "08 " NEG_1, true},
    {"GetRobotStateRsp", "state: 0 " RESULT_0, "08 00 12 02 08 00", true},
    {"TaskCenterMsg", "", "", true},
    {"TaskCenterMsg", "nType: 3 nTaskId: 7 nPrjId: 9", "08 03 10 07 18 09", true},
    {"TaskCenterMsg", "nTaskId: 1 nTaskId: 2", "10 01 10 02", true},
    {"MapDataInfo", "data_percent: 0.5", "2D 00 00 00 3F", false},
    {"MapDataInfo", "data_diffLevel: 1", "35 00 00 80 3F", false},
    {"MapDataInfo", MAP_DATA_EMPTY, MAP_DATA_EMPTY_BYTES, true},
    {"TaskInfo", TASK_1, TASK_1_BYTES, true},
    {"TaskInfo",
     TASK_1 "clusterCfg { algorith { name: \"\" } calcModel: \"\" seqModel: \"\" } "
            "mapData { " MAP_DATA_EMPTY "}",
     TASK_1_BYTES " 82 01 08 22 02 1A 00 2A 00 32 00 8A 01 08 " MAP_DATA_EMPTY_BYTES, true},
    {"RoomInfo", "roomName { name: \"\" } processUnit { name: \"\" } state: 0",
     "0A 02 1A 00 2A 02 1A 00 30 00", true},
    {"ClusterCfg", "algorith { name: \"\" } calcModel: \"\" seqModel: \"\"",
     "22 02 1A 00 2A 00 32 00", true},
    {"SaveSplitDataReq", "", "", true},

    // Planning-named process, room, task and robot requests.
    {"GetUserNameRsp", RESULT_0, "0A 02 08 00", true},
    {"AddRoomRsp", RESULT_0, "12 02 08 00", true},
    {"CopyTaskRsp", RESULT_0, "12 02 08 00", true},
    {"CreateTaskRsp", RESULT_0, "12 02 08 00", true},
    {"GetTaskInfoRsp", RESULT_0, "12 02 08 00", true},
    {"SwNameIdRsp", RESULT_0, "12 02 08 00", true},
    {"GetResourceAlcaPrgmRsp", RESULT_0, "12 02 08 00", true},
    {"GetTaskInfoReq", "taskId: 1", "08 01", true},
    {"CopyTaskReq", "taskId: 5 roomCode: \"ab\"", "08 05 12 02 61 62", true},
    {"ProcessInfo", "state: -1", "28 " NEG_1, false},
    {"StartRobotReq",
     "robotName: \"\" nPrjId: 0 prgmName: \"\" processCode: \"\" softCode: \"\" msgRoom: \"\" "
     "paramStream: \"\"",
     "0A 00 10 00 1A 00 22 00 2A 00 32 00 3A 00", true},
    {"CreateTaskReq", "roomCode: \"\" taskName: \"\"", "0A 00 1A 00", true},

    // Planning-named room lists, task settings, software and model files.
    {"GetSoftInfoRsp",
     "softType: 1 softName { name: \"\" } softVersion: \"\" isCopt: false " RESULT_0,
     "08 01 12 02 1A 00 1A 00 58 00 62 02 08 00", true},
    {"GetSoftInfoRsp",
     "softType: 1 softName { name: \"\" } softVersion: \"\" isCopt: false " RESULT_0
     "softTag: \"a\" softTag: \"b\" clientSupportType: \"\" serverSupportType: \"\" "
     "clientConfigParam: \"\" serverConfigParam: \"\" clientWorkspacePath: \"\" "
     "serverWorkspacePath: \"\"",
     "08 01 12 02 1A 00 1A 00 58 00 62 02 08 00 6A 01 61 6A 01 62 72 00 7A 00 "
     "82 01 00 8A 01 00 92 01 00 9A 01 00",
     true},
    {"SetTaskInfoReq", "taskId: 1 isNotify: true", "08 01 48 01", true},
    {"SetTaskInfoReq", "taskId: 1 progress: 0.5 isNotify: true", "08 01 1D 00 00 00 3F 48 01",
     true},
    {"SaveAsModelFileReq", "labelName: 1", "08 01", false},
    {"GetBindModelStreamRsp", "modelStream: \"\" " RESULT_0, "0A 00 12 02 08 00", true},
    {"BindModelProcessReq",
     "prjId: 1 modelStream: \"\" processMap { parent: \"a\" child: \"b\" } "
     "processMap { parent: \"c\" child: \"d\" }",
     "08 01 12 00 1A 06 0A 01 61 12 01 62 1A 06 0A 01 63 12 01 64", true},
    {"NewModelLabelRsp", RESULT_0, "12 02 08 00", true},
    {"SaveAsModelFileRsp", RESULT_0, "12 02 08 00", true},

    // Planning-named project parameters, models, projects, authority, split data.
    {"GetPrjSoftParamRsp", "softParam: \"\" " RESULT_0, "0A 00 12 02 08 00", true},
    {"ReadProcessModelRsp", "modelStream: \"\" " RESULT_0, "0A 00 12 02 08 00", true},
    {"ProjectInfo", PROJECT_ZERO, PROJECT_ZERO_BYTES, true},
    {"GetPrjInfoRsp", "prjInfo { " PROJECT_ZERO "} " RESULT_0,
     "0A 34 " PROJECT_ZERO_BYTES " 12 02 08 00", true},
    {"GetPrjInfoRsp", RESULT_0, "12 02 08 00", true},
    {"ProjectInfo", "gridSpace: 1", "39 00 00 00 00 00 00 F0 3F", false},
    {"ProjectInfo", "state: -1", "58 " NEG_1, false},
    {"GetPrjListReq", "type: 1", "10 01", true},
    {"GetPrjListReq", "userId: \"ab\" type: 1", "0A 02 61 62 10 01", true},
    {"AuthorityInfo", "role: 1 authority: 2 authority: 3", "08 01 10 02 10 03", true},
    {"AuthorityInfo", "role: 1 authority: 300", "08 01 10 AC 02", true},
    {"UpdateRouteMapReq", "", "", true},
    {"UpdateRouteMapReq", "roomCode: \"a\" roomCode: \"a\"", "0A 01 61 0A 01 61", true},
    {"GetPrjListRsp", RESULT_0, "12 02 08 00", true},
    {"GetSplitDataRsp", RESULT_0, "12 02 08 00", true},

    // Planning-named blocks, map areas, task notices, configuration, programs.
    {"GetBlockDataReq", "prjId: 1", "08 01", true},
    {"GetMapAreaReq", "prjId: 1", "08 01", true},
    {"GetStoreDataIdReq", "prjId: 1", "08 01", true},
    {"GetProgramListReq", "prjId: 1", "08 01", true},
    {"NewProgramReq", "prjId: 1", "08 01", true},
    {"BlockInfo", "blockName: \"\" pointX: 0 pointY: 0", "32 00 38 00 40 00", true},
    {"SaveBlockDataReq", "prjId: 7 blockList { blockName: \"\" pointX: 0 pointY: 0 }",
     "08 07 12 06 32 00 38 00 40 00", true},
    {"BlockInfo", "pointX: -1", "38 " NEG_1, false},
    {"MapAreaInfo", AREA_1234, AREA_1234_BYTES, true},
    {"MapAreaInfo", "topX: 0", "0D 00 00 00 00", false},
    {"SaveMapAreaReq", "prjId: 1 area { " AREA_1234 "}", "08 01 12 14 " AREA_1234_BYTES, true},
    {"TaskDataMap", "taskId: 2 progress: 0.5", "08 02 15 00 00 00 3F", true},
    {"TaskCtrNotifyMsg", "msgType: 1 taskMaps { taskId: 2 } prjId: 3", "08 01 12 02 08 02 18 03",
     true},
    {"GetMapAreaRsp", RESULT_0, "12 02 08 00", true},
    {"GetStoreDataIdRsp", RESULT_0, "12 02 08 00", true},
    {"NewProgramRsp", RESULT_0, "12 02 08 00", true},
    {"GetSysProcessCfgRsp", RESULT_0, "12 02 08 00", true},
    {"GetBlockDataRsp", RESULT_0, "12 02 08 00", true},
    {"GetSystemConfigRsp", RESULT_0, "12 02 08 00", true},
    {"GetProgramListRsp", RESULT_0, "12 02 08 00", true},
    {"GetSystemProcessListRsp", RESULT_0, "12 02 08 00", true},
    {"SystemConfig", "key: \"\" value: \"\"", "0A 00 12 00", true},
};

TEST(EducationWireFormat, ContentsEncodeToTheQuotedBytesAndBack) {
  using google::protobuf::util::MessageDifferencer;
  google::protobuf::LogSilencer quiet;  // full parses of incomplete messages log
  for (const EncodeCase& c : kEncodeCases) {
    // The trace names the case in every failure of this pass through the loop.
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    auto built = education(c.type);
    if (!built) continue;
    ASSERT_TRUE(fromText(c.text, built.get()));
    const std::string bytes = serialized(*built);
    // Passing the quoted text through unhex and hex brings both sides to hex's spelling before
    // they are compared.
    EXPECT_EQ(hex(bytes), hex(unhex(c.hex)));
    // The computed size must equal the length of the quoted bytes, not only the written string.
    EXPECT_EQ(built->ByteSizeLong(), unhex(c.hex).size());
    // For example MetaNodeInfo with only price set is false, since seven other required fields are
    // absent.
    EXPECT_EQ(built->IsInitialized(), c.initialized);

    auto parsed = education(c.type);
    // Partial parse, so the incomplete cases still yield an object to compare.
    ASSERT_TRUE(parsed->ParsePartialFromString(unhex(c.hex)));
    // Equals compares presence as well as values, so an explicit 0 in the text must come back as a
    // present 0.
    EXPECT_TRUE(MessageDifferencer::Equals(*built, *parsed)) << parsed->ShortDebugString();
    // No unknown fields: every quoted byte belongs to a declared field with its declared wire
    // type.
    EXPECT_TRUE(parsed->GetReflection()->GetUnknownFields(*parsed).empty());
    // The verdict after parsing matches the built object's, since the check depends only on which
    // fields are present.
    EXPECT_EQ(parsed->IsInitialized(), c.initialized);
    // The full parse checks required fields; the partial one does not.
    EXPECT_EQ(education(c.type)->ParseFromString(unhex(c.hex)), c.initialized);
  }
}

// ---------------------------------------------------------------------------
// Bytes as they may arrive: packed lists, repeated singular fields, fields in
// another order, undeclared numbers and mismatched wire types, and bytes that
// the planning schema's namesakes write.

struct ParseCase {
  // Short message name; education() adds the KmSchola package.
  const char* type;
  const char* in;        // received bytes
  const char* contents;  // ShortDebugString of the parsed message
  const char* out;       // the bytes it is written as again
  bool initialized;
};

// Unknown fields print by number; an unknown length-delimited field that parses as fields prints
// in braces, as 6 { 3: "h" }. In the first case 0A 02 01 02 is field 1 with wire type 2 and length
// 2 holding the values 1 and 2, the packed form of commonId. A fixed64 unknown prints in hex, as
// 0x3ff8000000000000, the double 1.5 sent where MetaNodeInfo's float price is declared. F8 06 is
// the tag 888, field 111 with wire type 0, and 08 85 80 80 80 10 carries 5 plus 2 to the 32nd,
// whose low 32 bits are 5.
const ParseCase kParseCases[] = {
    // Repeated numbers arrive packed or not and are always written unpacked.
    {"CommonIdReq", "0A 02 01 02", "commonId: 1 commonId: 2", "08 01 08 02", true},
    {"TaskCenterMsg", "10 01 12 02 07 08", "nTaskId: 1 nTaskId: 7 nTaskId: 8", "10 01 10 07 10 08",
     true},
    {"AuthorityInfo", "08 01 12 02 02 03", "role: 1 authority: 2 authority: 3", "08 01 10 02 10 03",
     true},
    {"GetNodePrgmDataRsp", "08 04 12 02 05 06 1A 02 08 00",
     "prjId: 4 taskId: 5 taskId: 6 return { result: 0 }", "08 04 10 05 10 06 1A 02 08 00", true},
    // A singular field received twice keeps the last value; a message merges.
    {"CommonRsp", "08 01 08 02", "result: 2", "08 02", true},
    {"GetUserNameRsp", "0A 02 08 01 0A 03 12 01 78", "return { result: 1 desc: \"x\" }",
     "0A 05 08 01 12 01 78", true},
    // Fields out of number order are written back in number order.
    {"TaskCtrNotifyMsg", "18 03 12 02 08 02 08 01", "msgType: 1 taskMaps { taskId: 2 } prjId: 3",
     "08 01 12 02 08 02 18 03", true},
    // An undeclared number is kept and written after the declared fields.
    {"Void", "08 01", "1: 1", "08 01", true},
    {"CommonRsp", "F8 06 07 08 00", "result: 0 111: 7", "08 00 F8 06 07", true},
    // A declared number with another wire type is not the field.
    {"MetaNodeInfo",
     "0A 03 1A 01 61 10 00 1A 00 21 00 00 00 00 00 00 F8 3F 2D 00 00 00 00 30 00 58 00 60 00",
     "nodeName { name: \"a\" } learnCnt: 0 titleClr: \"\" hour: 0 nodeType: 0 state: 0 property: 0 "
     "4: 0x3ff8000000000000",
     "0A 03 1A 01 61 10 00 1A 00 2D 00 00 00 00 30 00 58 00 60 00 21 00 00 00 00 00 00 F8 3F",
     false},
    {"MapAreaInfo", "09 00 00 00 00 00 00 F0 3F", "1: 0x3ff0000000000000",
     "09 00 00 00 00 00 00 F0 3F", false},
    {"MapAreaInfo", "08 01", "1: 1", "08 01", false},
    {"SaveAsModelFileReq", "0A 01 31", "1: \"1\"", "0A 01 31", false},
    // Present but incomplete sub-messages.
    {"GetGcdInfoRsp", "12 00", "gcdInfo { }", "12 00", false},
    {"GetUserNameRsp", "12 02 08 00", "userName { id: 0 }", "12 02 08 00", false},
    {"GetPrjSoftParamRsp", "12 02 08 01", "return { result: 1 }", "12 02 08 01", false},
    {"ReadProcessModelRsp", "0A 00 12 02 08 00", "modelStream: \"\" return { result: 0 }",
     "0A 00 12 02 08 00", true},
    // An int32 field receiving a wider varint keeps its low 32 bits.
    {"GetGcdInfoReq", "08 85 80 80 80 10", "prjId: 5", "08 05", true},

    // As the planning schema's namesakes write them. Extra fields stay with
    // the message and are written again; they take no part in the check.
    {"GetRobotStateReq", "0A 01 72 12 01 6D 1A 01 62", "robotName: \"r\" msgRoom: \"m\" 3: \"b\"",
     "0A 01 72 12 01 6D 1A 01 62", true},
    {"TaskInfo", TASK_1_BYTES " 92 01 01 62",
     "taskId: 1 taskState: 0 progress: 0 task_quota: 0 taskName: \"\" prjName: \"\" spaceName: "
     "\"\" "
     "prcess { name: \"\" } 18: \"b\"",
     TASK_1_BYTES " 92 01 01 62", true},
    {"ProcessInfo", "0A 02 1A 00 28 00 32 03 1A 01 68",
     "processName { name: \"\" } state: 0 6 { 3: \"h\" }", "0A 02 1A 00 28 00 32 03 1A 01 68",
     true},
    {"GetResourceAlcaPrgmRsp", "0A 0B 0A 02 1A 00 28 00 32 03 1A 01 68 12 02 08 00",
     "processUnit { processName { name: \"\" } state: 0 6 { 3: \"h\" } } return { result: 0 }",
     "0A 0B 0A 02 1A 00 28 00 32 03 1A 01 68 12 02 08 00", true},
    // The planning GetUserRoleRsp writes its result as field 3: not the result here.
    {"GetUserRoleRsp", "08 01 1A 02 08 00", "role: 1 3 { 1: 0 }", "08 01 1A 02 08 00", false},
    // Lists of the planning namesakes collapse to their last value.
    {"CommonIdRltUserReq", "08 01 08 02 12 01 61 12 01 62", "commonId: 2 userId: \"b\"",
     "08 02 12 01 62", true},
    {"CommonCodeReq", "0A 01 61 0A 01 62", "commonCode: \"b\"", "0A 01 62", true},
};

TEST(EducationWireFormat, ReceivedBytesParseAsSpecified) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(std::string(c.type) + " from " + c.in);
    auto m = education(c.type);
    if (!m) continue;
    // Partial parse, because many cases arrive without their required fields on purpose.
    ASSERT_TRUE(m->ParsePartialFromString(unhex(c.in)));
    EXPECT_EQ(m->ShortDebugString(), c.contents);
    // Writing again shows where unknown fields land, after the declared ones, and that packed
    // input comes out unpacked.
    EXPECT_EQ(hex(serialized(*m)), hex(unhex(c.out)));
    EXPECT_EQ(m->IsInitialized(), c.initialized);
  }
}

TEST(EducationWireFormat, MalformedInputFailsTheParse) {
  // Each input breaks the wire format itself, so even a partial parse, which ignores required
  // fields, must reject it.
  const char* const inputs[] = {
      "08 FF",        // varint cut short
      "1A 05 61 62",  // length past the end
      "0F",           // wire type 7
  };
  for (const char* in : inputs) {
    // A fresh object per input, so a failed parse leaves nothing behind for the next one.
    KmSchola::CommonName name;
    EXPECT_FALSE(name.ParsePartialFromString(unhex(in))) << in;
  }
}

// Unknown fields survive a copy and a merge into an object of the same type.
TEST(EducationWireFormat, UnknownFieldsFollowTheMessage) {
  KmSchola::GetRobotStateReq planningShaped;
  // The full parse succeeds because both required fields, robotName and msgRoom, arrive; the
  // planning field 3 becomes the one unknown field.
  ASSERT_TRUE(planningShaped.ParseFromString(unhex("0A 01 72 12 01 6D 1A 01 62")));
  // The copy constructor carries the unknown field, so the copy writes the same bytes.
  KmSchola::GetRobotStateReq copy(planningShaped);
  EXPECT_EQ(hex(serialized(copy)), "0A 01 72 12 01 6D 1A 01 62");
  KmSchola::GetRobotStateReq merged;
  merged.set_robotname("x");
  // MergeFrom overwrites the set singular field, "x" becoming "r", and appends the source's
  // unknown field, giving exactly one.
  merged.MergeFrom(planningShaped);
  EXPECT_EQ(merged.robotname(), "r");
  EXPECT_EQ(merged.unknown_fields().field_count(), 1);
}

// ---------------------------------------------------------------------------
// The required-field check: which fields it finds missing, at any depth.

struct RequiredCase {
  const char* type;
  const char* text;
  const char* missing;  // paths the check names: the message's own missing
                        // fields, then those inside its present sub-messages
                        // in field order; empty when the check passes
};

// Paths join with dots for sub-messages and brackets for list positions, as in
// nodeList[0].nodeName.name; an absent sub-message is named itself and its own fields are not
// checked.
const RequiredCase kRequiredCases[] = {
    {"CommonRsp", "desc: \"x\"", "result"},
    {"CommonName", "id: 1 code: \"c\"", "name"},
    {"CommonName", "name: \"\"", ""},
    {"CommonIdRltUserReq", "commonId: 1", "userId"},
    {"CommonCodeReq", "", "commonCode"},
    {"GetStateReq", "nId: 1", "nType"},
    {"GetStateRsp", "nState: 1 return { }", "return.result"},
    {"ReceiveTaskReq", "nTaskId: 1", "userId"},

    {"MetaNodeInfo",
     "nodeName { } learnCnt: 0 titleClr: \"\" price: 0 hour: 0 nodeType: 0 state: 0 property: 0",
     "nodeName.name"},
    {"MetaNodeInfo",
     "nodeName { name: \"a\" } copyRight: \"c\" nodeTime: \"t\" description: \"d\" discount: 1",
     "learnCnt, titleClr, price, hour, nodeType, state, property"},
    {"GetMetaNodeRsp", "", "return"},
    {"GetMetaNodeRsp",
     "nodeList { nodeName { } learnCnt: 0 titleClr: \"\" price: 0 hour: 0 nodeType: 0 "
     "state: 0 property: 0 } " RESULT_0,
     "nodeList[0].nodeName.name"},
    {"ExerNodeDetail", "guideType: 1 optAuthType: 0 parentId: 5 resList { resInfo: 1 }",
     "resList[0].guidType"},
    {"GetExerNodeDetailRsp",
     "detail { guideType: 1 optAuthType: 0 parentId: 5 resList { resInfo: 1 } } " RESULT_0,
     "detail.resList[0].guidType"},
    {"GetCourseNodeDetailRsp",
     "coursDetail { courseType: 1 score: 0 year: 0 term: 0 startTime: \"\" "
     "endTime: \"\" } " RESULT_0,
     "coursDetail.parentId"},
    {"CourseDetail", "score: 1 year: 0 term: 1 startTime: \"\" endTime: \"\" parentId: 300",
     "courseType"},
    {"CourseInfo", "nodeInfo { " META_NODE_A "}", "detail"},
    {"CourseInfo",
     "nodeInfo { " META_NODE_A "} detail { " COURSE_DETAIL "resList { guidType: 1 } }",
     "detail.resList[0].resInfo"},
    {"CourseInfo", "nodeInfo { " META_NODE_A "} detail { " COURSE_DETAIL "}", ""},
    {"GetCommonNodeRltUserReq", "pageCount: 1 pageIndex: 1 reqType: 1", "userCode"},
    {"GetCommonNodeRltUserReq", "pageCount: 1 pageIndex: 1 reqType: 1 userCode: \"\"", ""},
    {"GetMetaNodeValReq", "minCount: 1 property: 0", "maxCount"},

    {"ExerNodeInfo", "", "comInfo, exerDetail"},
    {"AddMyExerDataRsp", "exerInfo { } " RESULT_0, "exerInfo.comInfo, exerInfo.exerDetail"},
    {"AddMyExerDataRsp", RESULT_0, ""},
    {"GetCourseContentRsp", "exerList { comInfo { " META_NODE_A "} } " RESULT_0,
     "exerList[0].exerDetail"},
    {"GetNodePrgmDataRsp", RESULT_0, "prjId"},
    {"GetUserRoleRsp", RESULT_0, "role"},
    {"GetCourseDetailListRsp", "coursInfo { detail { " COURSE_DETAIL "} } " RESULT_0,
     "coursInfo[0].nodeInfo"},
    {"GetStudentsPracticeRsp", "practiceUnit { userName { } scoreUnit { taskId: 1 } } " RESULT_0,
     "practiceUnit[0].userName.name, practiceUnit[0].scoreUnit[0].score"},
    {"SetScoreReq", "scoreReq { commonId: 1 userId: \"u\" type: 2 } score: 1", "scoreReq.taskId"},
    {"SetScoreReq", "scoreReq { commonId: 1 userId: \"u\" type: 2 taskId: 3 }", "score"},
    {"SetScoreComReq", "commonId: 1 type: 2 taskId: 3", "userId"},
    {"GetUserExerDetailListReq", "reqType: 1", "userCode"},
    {"GetUserExerrDetailListRsp", "exerList { } return { }",
     "exerList[0].comInfo, exerList[0].exerDetail, return.result"},

    {"GcdInfo",
     "ellipsoid: 1 projectid: 2 projectHemi: 3 projectZoneNo: 4 elevationid: 5 ellipsoA: 0 "
     "ellipsoB: 0 projectScale: 0 ProjectOriLat: 0 ProjectCenMeri: 0 ProjectFalseNor: 0 "
     "ProjectFalseEas: 0 elevationHeiAdj: 0 dx: 0 dy: 0 rx: 0 ry: 0 rz: 0 scale: 1",
     "dz"},
    {"GetGcdInfoRsp", "gcdInfo { ellipsoid: 0 }",
     "return, gcdInfo.projectid, gcdInfo.projectHemi, "
     "gcdInfo.projectZoneNo, gcdInfo.elevationid, gcdInfo.ellipsoA, gcdInfo.ellipsoB, "
     "gcdInfo.projectScale, "
     "gcdInfo.ProjectOriLat, gcdInfo.ProjectCenMeri, gcdInfo.ProjectFalseNor, "
     "gcdInfo.ProjectFalseEas, "
     "gcdInfo.elevationHeiAdj, gcdInfo.dx, gcdInfo.dy, gcdInfo.dz, gcdInfo.rx, gcdInfo.ry, "
     "gcdInfo.rz, "
     "gcdInfo.scale"},
    {"GetRobotStateReq", "robotName: \"r\"", "msgRoom"},
    {"GetRobotStateRsp", "return { result: 0 }", "state"},
    {"ClusterCfg", "algorith { } calcModel: \"\" seqModel: \"\"", "algorith.name"},
    {"TaskInfo",
     "taskId: 1 taskState: 0 progress: 0 task_quota: 0 taskName: \"\" prjName: \"\" spaceName: "
     "\"\" "
     "prcess { }",
     "prcess.name"},
    {"TaskInfo", TASK_1 "clusterCfg { calcModel: \"\" seqModel: \"\" } mapData { data_name: \"\" }",
     "clusterCfg.algorith, mapData.data_type, mapData.data_description, mapData.split_type"},
    {"RoomInfo",
     "roomName { name: \"\" } processUnit { name: \"\" } state: 0 tasks { taskId: 1 taskState: 0 "
     "progress: 0 task_quota: 0 taskName: \"\" prjName: \"\" spaceName: \"\" }",
     "tasks[0].prcess"},
    {"RoomInfo",
     "roomName { name: \"\" } sftName { } subscriber { } processUnit { name: \"\" } state: 0",
     "sftName.name, subscriber[0].name"},
    {"SoftInfo", "softCode: \"\" softType: 0", "softName"},
    {"SaveSplitDataReq", "mapdataList { data_name: \"\" data_type: 0 data_description: \"\" }",
     "mapdataList[0].split_type"},

    {"ProcessInfo", "processName { }", "state, processName.name"},
    {"ProcessInfo", "processName { name: \"p\" } state: 0", ""},
    {"GetResourceAlcaPrgmRsp", "processUnit { processName { name: \"p\" } } " RESULT_0,
     "processUnit[0].state"},
    {"AddRoomRsp",
     "roomUnit { roomName { name: \"\" } processUnit { name: \"\" } state: 0 tasks { " TASK_1
     "} tasks { taskId: 2 } } " RESULT_0,
     "roomUnit.tasks[1].taskState, roomUnit.tasks[1].progress, roomUnit.tasks[1].task_quota, "
     "roomUnit.tasks[1].taskName, roomUnit.tasks[1].prjName, roomUnit.tasks[1].spaceName, "
     "roomUnit.tasks[1].prcess"},
    {"AddRoomRsp", "roomUnit { roomName { name: \"\" } state: 0 } " RESULT_0,
     "roomUnit.processUnit"},
    {"GetUserNameRsp", "userName { id: 1 } " RESULT_0, "userName.name"},
    {"StartRobotReq",
     "robotName: \"\" nPrjId: 0 prgmName: \"\" processCode: \"\" softCode: \"\" msgRoom: \"\"",
     "paramStream"},
    {"CreateTaskReq", "roomCode: \"r\" mapId: 1", "taskName"},
    {"AddRoomReq", "nPrjId: 1 processCode: \"\"", "prgmName, softCode"},
    {"SetExceRoomSoftReq", "softCode: \"\"", "roomId"},

    {"GetSoftInfoRsp", "softType: 1 softName { name: \"\" } softVersion: \"\" " RESULT_0, "isCopt"},
    {"GetSoftInfoRsp",
     "softType: 1 softName { } softVersion: \"\" isCopt: true processList { } " RESULT_0,
     "softName.name, processList[0].name"},
    {"SetTaskInfoReq", "taskId: 1", "isNotify"},
    {"BindModelProcessReq", "prjId: 1 modelStream: \"\" processMap { parent: \"a\" }",
     "processMap[0].child"},
    {"BindModelProcessRsp", RESULT_0, "prgmName"},
    {"NewModelLabelRsp", "labelName { } " RESULT_0, "labelName.name"},
    {"SaveAsModelFileRsp", "mdName { } " RESULT_0, "mdName.name"},
    {"SaveAsModelFileRsp", RESULT_0, ""},
    {"GetBindModelStreamRsp", RESULT_0, "modelStream"},
    {"GetRoomListRsp", "rooms { id: 1 } " RESULT_0, "rooms[0].name"},
    {"GetUserByPrjRsp", "userList { code: \"c\" } " RESULT_0, "userList[0].name"},
    {"CommonMap", "child: \"c\"", "parent"},

    {"GetPrjSoftParamRsp", "return { result: 1 }", "softParam"},
    {"ReadProcessModelRsp", "return { result: 1 }", "modelStream"},
    {"ProjectInfo", "projectId: 1",
     "dataSource, prjName, imgType, mapScale, symbol, gridSpace, contInter, "
     "orthoPhoto, meanHeight, state, sensorType"},
    {"GetPrjInfoRsp",
     "prjInfo { projectId: 0 dataSource: \"\" prjName: \"\" imgType: \"\" mapScale: \"\" "
     "symbol: \"\" gridSpace: 0 contInter: 0 orthoPhoto: 0 meanHeight: 0 state: 0 } " RESULT_0,
     "prjInfo.sensorType"},
    {"GetPrjListReq", "userId: \"u\"", "type"},
    {"GetPrjListRsp", "prjInfo { id: 1 } " RESULT_0, "prjInfo[0].name"},
    {"AuthorityInfo", "authority: 1", "role"},
    {"AuthorityInfo", "role: 1", ""},
    {"GetModelLabelListRsp", "mdLabelList { } " RESULT_0, "mdLabelList[0].name"},
    {"GetModelListRsp", "mdList { } " RESULT_0, "mdList[0].name"},
    {"GetUsersByPrjRsp", "userList { } " RESULT_0, "userList[0].name"},
    {"GetSplitDataRsp", "mapInfo { data_name: \"\" data_type: 0 data_description: \"\" } " RESULT_0,
     "mapInfo[0].split_type"},
    {"GetSplitMdListRsp", "splitMdName: \"a\"", "return"},
    {"GetUserAuthorityRsp", "authInfo: \"a\" return { }", "return.result"},
    {"ExecProcessReq", "prjId: 1 source: \"\"", "processCode"},

    {"BlockInfo", "blockId: 1 width: 2 height: 3 row: 4 column: 5", "blockName, pointX, pointY"},
    {"SaveBlockDataReq", "blockList { blockName: \"\" pointX: 0 }", "prjId, blockList[0].pointY"},
    {"SaveMapAreaReq", "prjId: 1", "area"},
    {"SaveMapAreaReq", "prjId: 1 area { topX: 1 topY: 2 width: 3 }", "area.height"},
    {"GetMapAreaRsp", "area { } " RESULT_0, "area.topX, area.topY, area.width, area.height"},
    {"TaskCtrNotifyMsg", "msgType: 1 prjId: 3", ""},
    {"TaskCtrNotifyMsg", "msgType: 1 taskMaps { acUser { } } prjId: 3",
     "taskMaps[0].taskId, taskMaps[0].acUser.name"},
    {"SystemConfig", "key: \"k\" paramType: \"t\"", "value"},
    {"GetSystemConfigRsp", "sysCfg { key: \"\" } " RESULT_0, "sysCfg[0].value"},
    {"ProgramInfo", "state: 0", "prgName"},
    {"ProgramInfo", "prgName { } state: 0", "prgName.name"},
    {"GetProgramListRsp", "programList { prgName { name: \"p\" } } " RESULT_0,
     "programList[0].state"},
    {"NewProgramRsp", "prgmName { } " RESULT_0, "prgmName.name"},
    {"GetSystemProcessListRsp", "processList { } " RESULT_0, "processList[0].name"},
    {"ProcessCfgUnit", "processCode: \"p\"", ""},
    {"GetSysProcessCfgRsp", "proCfgUnit { softList { name: \"\" } algList { } } " RESULT_0,
     "proCfgUnit.processCode, proCfgUnit.algList[0].name"},
    {"GetSysProcessCfgReq", "", "processCode"},
};

// An empty list gives the empty string, the spelling the cases use for a passing check.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

TEST(EducationRequiredFields, CheckFindsExactlyTheMissingFields) {
  google::protobuf::LogSilencer quiet;  // full parses of incomplete messages log
  for (const RequiredCase& c : kRequiredCases) {
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    auto m = education(c.type);
    if (!m) continue;
    ASSERT_TRUE(fromText(c.text, m.get()));
    std::vector<std::string> errors;
    // Appends one path per missing required field at any depth; the comparison below depends on
    // the order the reflective check walks the fields.
    m->FindInitializationErrors(&errors);
    EXPECT_EQ(join(errors), c.missing);
    // The generated check agrees with the reflective one.
    EXPECT_EQ(m->IsInitialized(), std::string(c.missing).empty());
    // Bytes that lack the fields parse partially and fail the full parse.
    const std::string bytes = serialized(*m);
    // A partial parse always takes back what the partial serializer wrote, missing fields or not.
    EXPECT_TRUE(education(c.type)->ParsePartialFromString(bytes));
    EXPECT_EQ(education(c.type)->ParseFromString(bytes), std::string(c.missing).empty());
  }
}

// A new object passes the check exactly when its message has no required field.
TEST(EducationRequiredFields, NewObjectsPassOnlyWithoutRequiredFields) {
  // The five messages in which no field is required; every other message, when empty, must fail
  // the check.
  const std::set<std::string> withoutRequired = {"Void", "SaveSplitDataReq", "TaskCenterMsg",
                                                 "UpdateRouteMapReq", "CommonIdReq"};
  const auto* file = KmSchola::Void::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const std::string name = file->message_type(i)->name();
    auto m = education(name);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->IsInitialized(), withoutRequired.count(name) == 1) << name;
    // Nothing set means nothing written: a new object has size 0 whatever its required fields.
    EXPECT_EQ(m->ByteSizeLong(), 0u) << name;
  }
}

// ---------------------------------------------------------------------------
// The generated classes keep the schema's spellings in their names.

static_assert(KmSchola::MetaNodeInfo::kCopyRightFieldNumber == 7);
// The constant names follow the schema's spelling; coursDetail gives kCoursDetail.
static_assert(KmSchola::GetCourseNodeDetailRsp::kCoursDetailFieldNumber == 1);
static_assert(KmSchola::GetCourseDetailListRsp::kCoursInfoFieldNumber == 1);
// data_diffLevel: the underscore and the capital both start a new word in the constant's name.
static_assert(KmSchola::MapDataInfo::kDataDiffLevelFieldNumber == 6);
static_assert(KmSchola::SaveSplitDataReq::kMapdataListFieldNumber == 1);
static_assert(KmSchola::GcdInfo::kProjectOriLatFieldNumber == 9);
static_assert(KmSchola::GcdInfo::kProjectidFieldNumber == 2);
static_assert(KmSchola::TaskInfo::kTaskQuotaFieldNumber == 4);
static_assert(KmSchola::TaskInfo::kPrcessFieldNumber == 11);
static_assert(KmSchola::TaskInfo::kSolftNameFieldNumber == 12);
static_assert(KmSchola::RoomInfo::kSftNameFieldNumber == 2);
static_assert(KmSchola::ClusterCfg::kAlgorithFieldNumber == 4);
// QALevel keeps both capitals: kQALevelFieldNumber.
static_assert(KmSchola::ProcessInfo::kQALevelFieldNumber == 2);
static_assert(KmSchola::TaskCenterMsg::kNTaskIdFieldNumber == 2);
static_assert(KmSchola::ReceiveTaskReq::kNTaskIdFieldNumber == 1);
static_assert(KmSchola::GetSoftInfoRsp::kIsCoptFieldNumber == 11);
static_assert(KmSchola::GetSysProcessCfgRsp::kProCfgUnitFieldNumber == 1);
// return is a C++ keyword; the constant keeps kReturn, while the accessors gain a trailing
// underscore, as return_() below.
static_assert(KmSchola::GetGcdInfoRsp::kReturnFieldNumber == 1);
static_assert(KmSchola::GetUserNameRsp::kReturnFieldNumber == 1);
// Field 2 here, where the planning namesake declares return as field 3.
static_assert(KmSchola::GetUserRoleRsp::kReturnFieldNumber == 2);
static_assert(KmSchola::GetNodePrgmDataRsp::kReturnFieldNumber == 3);
static_assert(KmSchola::GetSoftInfoRsp::kReturnFieldNumber == 12);

TEST(EducationGeneratedClasses, AccessorsFollowTheFieldNames) {
  KmSchola::GetCourseNodeDetailRsp course;
  EXPECT_FALSE(course.has_coursdetail());
  // An unset message field reads as the shared default instance; nothing is created.
  EXPECT_EQ(&course.coursdetail(), &KmSchola::CourseDetail::default_instance());
  EXPECT_FALSE(course.has_return_());
  // Reading through an unset return_ gives 0 without making it present; mutable_return_ does,
  // which lets the check pass while coursDetail stays absent and unchecked.
  EXPECT_EQ(course.return_().result(), 0);
  course.mutable_return_()->set_result(0);
  EXPECT_TRUE(course.IsInitialized());
  EXPECT_NE(course.GetDescriptor()->FindFieldByName("coursDetail"), nullptr);
  // Only the schema's spelling is found by name; courseDetail finds nothing.
  EXPECT_EQ(course.GetDescriptor()->FindFieldByName("courseDetail"), nullptr);

  KmSchola::GetGcdInfoRsp gcd;
  // In GetGcdInfoRsp, return is an integer field rather than a CommonRsp.
  gcd.set_return_(-3);
  EXPECT_EQ(gcd.return_(), -3);

  KmSchola::NodeIdTypeComReq node;
  node.set_type(2);
  EXPECT_EQ(node.type(), 2);

  KmSchola::MetaNodeInfo meta;
  // Releasing a string that was never set gives null, not an empty string.
  EXPECT_EQ(meta.release_titleclr(), nullptr);
  // Passing null leaves the field cleared, so has_nodename stays false.
  meta.set_allocated_nodename(nullptr);
  EXPECT_FALSE(meta.has_nodename());
  meta.set_learncnt(0);  // present although 0
  // Presence decides what is written, not the value: learnCnt is field 2, tag 10, with value 00.
  EXPECT_EQ(hex(serialized(meta)), "10 00");
  meta.clear_learncnt();
  // Clearing removes presence, so nothing at all is written.
  EXPECT_EQ(hex(serialized(meta)), "");
  meta.set_copyright("c");
  EXPECT_EQ(meta.copyright(), "c");

  KmSchola::TaskInfo task;
  task.mutable_prcess()->set_name("p");
  task.mutable_solftname()->set_name("s");
  // task_quota keeps its underscore in the accessor's name.
  task.set_task_quota(0.5f);
  EXPECT_EQ(task.prcess().name(), "p");
  EXPECT_EQ(task.solftname().name(), "s");

  KmSchola::GetUserExerrDetailListRsp exercises;
  exercises.add_exerlist()->mutable_cominfo()->set_learncnt(1);
  EXPECT_EQ(exercises.exerlist_size(), 1);
}

TEST(EducationGeneratedClasses, MergeAppendsListsAndSwapExchanges) {
  KmSchola::ExerNodeDetail one, two;
  one.add_reslist()->set_resinfo(1);
  two.add_reslist()->set_resinfo(2);
  two.add_reslist()->set_resinfo(3);
  two.set_guidetype(9);
  // Lists append: one's single entry is followed by two's two, resinfo 1, 2 and 3; guidetype,
  // unset in one, takes 9 from two.
  one.MergeFrom(two);
  ASSERT_EQ(one.reslist_size(), 3);
  EXPECT_EQ(one.reslist(0).resinfo(), 1);
  EXPECT_EQ(one.reslist(2).resinfo(), 3);
  EXPECT_EQ(one.guidetype(), 9);

  KmSchola::GetNodePrgmDataRsp a, b;
  a.add_taskid(1);
  b.set_prjid(7);
  // Swap exchanges both values and presence: a gets prjid 7 and no taskids, and b gets the taskid
  // list and loses prjid.
  a.Swap(&b);
  EXPECT_EQ(a.prjid(), 7);
  EXPECT_EQ(a.taskid_size(), 0);
  EXPECT_EQ(b.taskid(0), 1);
  EXPECT_FALSE(b.has_prjid());
}

}  // namespace
