// Disks, folders and files against the stand-in catalogue as a real process:
// the record maps, the requests each member sends, what each answer does to
// the caller's record or list, and a walk through the demo catalogue.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dvcommon/LocalCodePage.h"
#include "support/facade_fixture.h"

namespace {

using namespace dvdm_test;

// One record field as its Part gives it: where it lies, how wide it is, the
// bean position that feeds it and whether it is a whole number.
struct Expect {
  // Member name as written by the macros below, shown by SCOPED_TRACE when a check of that member
  // fails.
  const char* field;
  // Taken from offsetof and sizeof, so the checks read the bytes the compiler placed; the sizes of
  // all fields of a record must add up to the record's size (see the covered check).
  size_t offset, size;
  // Field number of the bean member that feeds this field; fillBean stores 1000 + number or
  // "t<number>" there.
  int bean;
  // A whole field is read as four bytes holding an unsigned int; a text field is read as a
  // NUL-terminated string.
  bool whole;
};

// #f turns the member name into the trace text; for example, WHOLE(tagDiskTable, id, 1) expects
// 0xFFFFFFFF from an empty bean and 1001 from a filled one.
#define WHOLE(R, f, k) \
  Expect { #f, offsetof(R, f), sizeof(R::f), k, true }
// Same entry for a text member, which must come out all zero from an empty bean and as "t<k>" from
// a filled one.
#define TEXT(R, f, k) \
  Expect { #f, offsetof(R, f), sizeof(R::f), k, false }

// One record kind for the shared loop: the converter erases the bean and record types so that
// disk, folder and file records run through the same checks.
struct RecordCase {
  const char* record;
  std::function<void(Facade&, const google::protobuf::Message&, void*)> convert;
  // Points at a bean local to the test, cleared and then filled in turn by the loop.
  google::protobuf::Message* bean;
  size_t size;
  // Must name each member of the record exactly once, since only the sum of sizes is checked, not
  // overlaps.
  std::vector<Expect> fields;
};

// Bean field k holds 1000 + k, or the text "t<k>".
void fillBean(google::protobuf::Message* bean) {
  // Reflection walks every declared field, so a bean field added later is filled without changes
  // here.
  const auto* d = bean->GetDescriptor();
  const auto* r = bean->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // Only int32 fields get numbers; every other field type is given a string.
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT32) {
      // Uses the field number, not the index i, so the value matches Expect::bean; field 5 gets
      // 1005.
      r->SetInt32(bean, f, 1000 + f->number());
    } else {
      r->SetString(bean, f, "t" + std::to_string(f->number()));
    }
  }
}

// Each record is converted twice into one buffer: from a cleared bean, then from a filled bean.
TEST_F(FacadeTest, EveryRecordFieldComesFromItsBeanPositionByItsRule) {
  dms::DataAddressBean disk;
  dms::SrcTableBean folder;
  dms::FileTableBean file;
  const std::vector<RecordCase> cases = {
      {"tagDiskTable",
       [](Facade& f, const google::protobuf::Message& b, void* r) {
         // The cast back is sound only because this case's bean pointer is a DataAddressBean; the
         // same holds for the other two cases.
         f.getDiskFromBean(static_cast<const dms::DataAddressBean&>(b),
                           *static_cast<tagDiskTable*>(r));
       },
       &disk,
       sizeof(tagDiskTable),
       {WHOLE(tagDiskTable, id, 1), WHOLE(tagDiskTable, secondId, 5),
        TEXT(tagDiskTable, halvoCode, 8), TEXT(tagDiskTable, name, 3),
        TEXT(tagDiskTable, path, 2)}},
      {"tagFolderTable",
       [](Facade& f, const google::protobuf::Message& b, void* r) {
         f.getFolderFromBean(static_cast<const dms::SrcTableBean&>(b),
                             *static_cast<tagFolderTable*>(r));
       },
       &folder,
       sizeof(tagFolderTable),
       {WHOLE(tagFolderTable, id, 1), WHOLE(tagFolderTable, diskId, 7),
        WHOLE(tagFolderTable, parentId, 2), TEXT(tagFolderTable, name, 3),
        TEXT(tagFolderTable, text2, 5), TEXT(tagFolderTable, text3, 4)}},
      {"tagFileTable",
       [](Facade& f, const google::protobuf::Message& b, void* r) {
         f.getFileFromBean(static_cast<const dms::FileTableBean&>(b),
                           *static_cast<tagFileTable*>(r));
       },
       &file,
       sizeof(tagFileTable),
       {WHOLE(tagFileTable, id, 1), WHOLE(tagFileTable, secondId, 2), TEXT(tagFileTable, name, 3),
        TEXT(tagFileTable, text2, 5), TEXT(tagFileTable, text3, 6)}},
  };
  // Bean conversion needs no catalogue, so this facade is never initialised.
  Facade f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    // A 0x55 fill makes any byte the converter leaves unwritten differ from both expected
    // patterns.
    std::vector<char> record(c.size, '\x55');
    // Every field absent: ids -1, texts zero.
    c.bean->Clear();
    // From a cleared bean, whole fields must read 0xFFFFFFFF and text fields must be zero across
    // their full width, not just at the first byte.
    c.convert(f, *c.bean, record.data());
    for (const auto& e : c.fields) {
      SCOPED_TRACE(e.field);
      const std::string bytes(record.data() + e.offset, e.size);
      // A whole field is compared with four 0xFF bytes, so its width must be 4; a wider field
      // would fail here.
      EXPECT_EQ(bytes, e.whole ? std::string(4, '\xFF') : std::string(e.size, '\0'));
    }
    // Every field present.
    fillBean(c.bean);
    // The filled bean is converted over the first pass's output, so every field must be rewritten,
    // not merely added to.
    c.convert(f, *c.bean, record.data());
    size_t covered = 0;
    for (const auto& e : c.fields) {
      SCOPED_TRACE(e.field);
      covered += e.size;
      if (e.whole) {
        unsigned int v;
        // memcpy reads the four bytes from the char buffer without an unaligned or aliasing
        // access.
        std::memcpy(&v, record.data() + e.offset, sizeof v);
        EXPECT_EQ(v, 1000u + e.bean);
      } else {
        // Read up to the first NUL, so the converter must end the text inside the field.
        EXPECT_EQ(std::string(record.data() + e.offset), "t" + std::to_string(e.bean));
      }
    }
    // Equal only when the listed fields fill the record with no padding and no unlisted member.
    EXPECT_EQ(covered, c.size) << "the record has fields the table does not hold";
  }
}

// A result of -1 for one disk must leave the caller's record untouched, while a list call appends
// in answer order.
TEST_F(FacadeTest, ASingleDiskAnsweredWithoutRecordKeepsTheRecordAndAListKeepsItsOrder) {
  auto f = ready();
  dms::AddressUtilBeanRsp none;
  none.set_result(-1);
  ASSERT_TRUE(answers_->set("queryDataAddressByID", none));
  tagDiskTable disk;
  // The 0x55 fill shows any write; id must still read 0x55555555 afterwards.
  std::memset(&disk, 0x55, sizeof disk);
  EXPECT_EQ(f->getDisk(42, disk), RET_NO_RECORD);
  EXPECT_EQ(disk.id, 0x55555555u);
  auto asked = standin().control().Requests<dms::DataUtilBeanReq>(
      standin::Method(&dms::DataMsgServices::queryDataAddressByID));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].record_id(), 42);

  dms::AddressUtilBeanRsp all;
  all.set_result(0);
  // Ids 4 then 2 are out of order on purpose, so a sorted result would fail.
  for (int id : {4, 2}) {
    auto* d = all.add_dataaddresss();
    d->set_id(id);
    d->set_name("disk-" + std::to_string(id));
  }
  ASSERT_TRUE(answers_->set("queryDataAddress", all));
  QList<tagDiskTable> disks;
  EXPECT_EQ(f->getDisk(disks), RET_SUCCESS);
  // Without clearing between calls, the list grows from 2 to 4 rows in the order 4, 2, 4, 2.
  EXPECT_EQ(f->getDisk(disks), RET_SUCCESS);  // read twice into one list
  ASSERT_EQ(disks.size(), 4);
  EXPECT_EQ(disks[0].id, 4u);
  EXPECT_EQ(disks[1].id, 2u);
  EXPECT_EQ(disks[2].id, 4u);
  EXPECT_STREQ(disks[3].name, "disk-2");
  auto lists = standin().control().Requests<dms::DataUtilBeanReq>(
      standin::Method(&dms::DataMsgServices::queryDataAddress));
  ASSERT_EQ(lists.size(), 2u);
  // Company 21 is the id ready() made the catalogue answer at initialisation.
  EXPECT_EQ(lists[0].company_id(), 21);
  EXPECT_EQ(lists[0].address_flag(), 1);
}

TEST_F(FacadeTest, ANameTooLongForItsFieldStaysOutOfARecordAndEmptiesItsRow) {
  auto f = ready();
  // 254 characters fit the name field and 255 do not, which sets where the bound must lie.
  const std::string fits(254, 'n');
  const std::string tooLong(255, 'x');
  dms::AddressUtilBeanRsp one;
  one.set_result(0);
  one.mutable_dataaddress()->set_name(tooLong);
  one.mutable_dataaddress()->set_id(9);
  ASSERT_TRUE(answers_->set("queryDataAddressByName", one));
  tagDiskTable disk;
  std::memset(&disk, 0, sizeof disk);
  // "kept" shows whether the too-long name is written into the record.
  std::strcpy(disk.name, "kept");
  // The call still succeeds and writes the id; only the name stays as it was.
  EXPECT_EQ(f->getDisk(QString("any"), disk), RET_SUCCESS);
  EXPECT_EQ(disk.id, 9u);
  EXPECT_STREQ(disk.name, "kept");

  // Rows: the second row's name does not fit; it must not show the first's.
  dms::FileTableUtilBeanRsp rows;
  // The second row must come out empty rather than keep the 254 'n's of the row converted before
  // it.
  rows.set_result(0);
  rows.add_filetabs()->set_name(fits);
  rows.add_filetabs()->set_name(tooLong);
  rows.add_filetabs()->set_name("third");
  ASSERT_TRUE(answers_->set("queryFileTableByFilePathId", rows));
  QList<tagFileTable> files;
  EXPECT_EQ(f->getFile(QList<unsigned int>{1, 2, 3}, files), RET_SUCCESS);
  ASSERT_EQ(files.size(), 3);
  EXPECT_EQ(std::string(files[0].name), fits);
  EXPECT_EQ(std::string(files[1].name), "");
  EXPECT_EQ(std::string(files[2].name), "third");
}

// Only result 0 counts as an answer: a missing folder gives 0, and -1 gives 0xFFFFFFFF with an
// error line in the call log.
TEST_F(FacadeTest, FolderIdsAndFullPathsKnowOnlyResultZero) {
  auto f = ready();
  struct Case {
    const char* name;
    int result;
    bool bean;
    unsigned int id;
    Texts lines;
  };
  const std::vector<Case> cases = {
      {"found", 0, true, 77, {}},
      {"no folder in the answer", 0, false, 0, {}},
      {"-1 is an error", -1, true, kNone, {"querySrcTableByUniqueness Result Error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dms::SrcTableUtilBeanRsp rsp;
    rsp.set_result(c.result);
    // Id 77 is set only when the case has a folder; the case with no folder expects 0 back.
    if (c.bean) rsp.mutable_srctab()->set_id(77);
    ASSERT_TRUE(answers_->set("querySrcTableByUniqueness", rsp));
    // Built before the call, so texts() reads only the lines this call writes.
    CallLogTail log;
    EXPECT_EQ(f->getFolderID(1, 0, QString::fromUtf8(u8"盘一")), c.id);
    // Every case logs Enter and Leave lines; only the error case adds a line between them.
    Texts lines = {"Enter Function : getFolderID"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.push_back("Leave Function : getFolderID");
    EXPECT_EQ(log.texts(), lines);
  }
  // asked[0] is the request of the first case.
  auto asked = standin().control().Requests<dms::SrcTableUtilBeanReq>(
      standin::Method(&dms::DataMsgServices::querySrcTableByUniqueness));
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].disk_id(), 1);
  // A parent of 0 is still sent as a present field.
  EXPECT_TRUE(asked[0].has_parent_id());
  EXPECT_EQ(asked[0].parent_id(), 0);
  EXPECT_EQ(asked[0].srcname(), u8"盘一");

  dms::DataUtilBeanRsp path;
  // Result 3 is neither 0 nor -1 but is still an error: the path is empty and the code keeps
  // "kept".
  path.set_result(3);
  path.set_path("nowhere");
  path.set_halvocode("HV-X");
  ASSERT_TRUE(answers_->set("getFolderFullPath", path));
  QString code = "kept";
  {
    CallLogTail log;
    EXPECT_EQ(f->getFolderFullPath(12, code), QString());
    EXPECT_EQ(code, "kept");
    EXPECT_EQ(log.texts(),
              (Texts{"Enter Function : getFolderFullPath", "getFolderFullPath Result Error",
                     "Leave Function : getFolderFullPath"}));
  }
  // The same message is reused, so the halvocode "HV-X" set above is what getFileFullPath hands
  // back in code.
  path.set_result(0);
  path.set_path(u8"盘/测绘");
  ASSERT_TRUE(answers_->set("getFileFullPath", path));
  EXPECT_EQ(f->getFileFullPath(5, code), QString::fromUtf8(u8"盘/测绘"));
  EXPECT_EQ(code, "HV-X");
}

TEST_F(FacadeTest, FileListsSendTheirIdsInOrderAndPagedListsTheirKeys) {
  auto f = ready();
  QList<tagFileTable> files;
  EXPECT_EQ(f->getFile(QList<unsigned int>{7, 3, 9}, files), RET_SUCCESS);
  // An empty id list still sends one request, with no ids in it.
  EXPECT_EQ(f->getFile(QList<unsigned int>{}, files), RET_SUCCESS);
  auto asked = standin().control().Requests<dms::DataUtilBeanReq>(
      standin::Method(&dms::DataMsgServices::queryFileTableByFilePathId));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(std::vector<int>(asked[0].list_file_id().begin(), asked[0].list_file_id().end()),
            (std::vector<int>{7, 3, 9}));
  EXPECT_EQ(asked[1].list_file_id_size(), 0);

  // A folder list over two pages.
  dms::SrcTableUtilBeanRsp total;
  total.set_result(0);
  // 10002 rows at 10000 per page need two page requests, the second starting at 10000.
  total.set_total(10002);
  ASSERT_TRUE(answers_->set("querySrcTableByProjectIDAndCommentIdTotal", total));
  dms::SrcTableUtilBeanRsp rows;
  rows.set_result(0);
  for (int i = 1; i <= 10002; ++i) rows.add_srctabs()->set_id(i);
  ASSERT_TRUE(answers_->set("querySrcTableByProjectIDAndCommentIdForPage", rows));
  QList<tagFolderTable> folders;
  EXPECT_EQ(f->getFolderByDataAndComment(6, 8, folders), RET_SUCCESS);
  ASSERT_EQ(folders.size(), 10002);
  EXPECT_EQ(folders.last().id, 10002u);
  auto pages = standin().control().Requests<dms::DataUtilBeanReq>(
      standin::Method(&dms::DataMsgServices::querySrcTableByProjectIDAndCommentIdForPage));
  ASSERT_EQ(pages.size(), 2u);
  for (const auto& p : pages) {
    EXPECT_EQ(p.project_id(), 6);
    EXPECT_EQ(p.comment_id(), 8);
  }
  EXPECT_EQ(pages[1].page_start(), 10000);

  // A folder whose count is 0: no page, list unchanged.
  QList<tagFileTable> none;
  EXPECT_EQ(f->getFileByParentID(3, none), RET_SUCCESS);
  EXPECT_TRUE(none.isEmpty());
  EXPECT_TRUE(standin()
                  .control()
                  .Calls(standin::Method(&dms::DataMsgServices::queryFileTableBySrcId))
                  .empty());
}

class DemoCatalogueTest : public FacadeTest {
 protected:
  std::vector<std::string> Arguments() const override { return {"--set", "catalogue.demo=1"}; }
};

TEST_F(DemoCatalogueTest, TheDemoTreeWalksFromTheCompanysDisksToItsFilesAndTheirPaths) {
  Facade f;
  // Initialised without knows(): the demo catalogue itself supplies company 7.
  ASSERT_EQ(f.initDataMgr(channel_.get(), channel_.get(), "tok", "surveyor", "KM001", 10000),
            INIT_SUCCESS);
  EXPECT_EQ(f.companyID(), 7u);
  QList<tagDiskTable> disks;
  ASSERT_EQ(f.getDisk(disks), RET_SUCCESS);
  ASSERT_EQ(disks.size(), 2);
  EXPECT_STREQ(disks[1].halvoCode, "HV-B");

  // The top folder is looked up by disk id, parent 0 and the disk's name.
  const unsigned int top = f.getFolderID(disks[0].id, 0, QString(disks[0].name));
  ASSERT_EQ(top, 10u);
  tagFolderTable folder = {};
  ASSERT_EQ(f.getFolder(top, folder), RET_SUCCESS);
  EXPECT_EQ(folder.parentId, 0u);
  EXPECT_EQ(folder.diskId, disks[0].id);

  QList<tagFolderTable> below;
  ASSERT_EQ(f.getFolderByParentID(11, below), RET_SUCCESS);
  ASSERT_EQ(below.size(), 1);
  QList<tagFileTable> files;
  ASSERT_EQ(f.getFileByParentID(below[0].id, files), RET_SUCCESS);
  ASSERT_EQ(files.size(), 2);
  EXPECT_STREQ(files[1].name, "photo-2.tif");

  QString code;
  // The full path joins disk, folders and file name, and the code is the halvo code of the disk
  // holding the file.
  EXPECT_EQ(f.getFileFullPath(files[1].id, code), "disk-a/survey/images/photo-2.tif");
  EXPECT_EQ(code, "HV-A");
  EXPECT_EQ(f.getFolderFullPath(21, code), "disk-b/models");
  EXPECT_EQ(code, "HV-B");
  tagFileTable byName = {};
  EXPECT_EQ(f.getFileByName(11, "points.csv", byName), RET_SUCCESS);
  EXPECT_EQ(byName.id, 101u);
  tagDiskTable missing = {};
  // Id 99 is not in the demo tree.
  EXPECT_EQ(f.getDisk(99, missing), RET_NO_RECORD);
}

}  // namespace
