// The queries of data types, national areas, data sources, products, images
// and ground control, and the dispatch of a data type, against the stand-in
// catalogue as a real process.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dvcommon/LocalCodePage.h"
#include "support/record_facade.h"

namespace {

using namespace dvdm_test;
namespace gp = google::protobuf;

const std::string kService = "datamsgserver.DataMsgServices.";

// A response of the named type with its result, the ids of the beans of its
// repeated field `beans` and, when single >= 0, its single bean's id.
std::unique_ptr<gp::Message> response(const std::string& type, int result, const std::string& beans,
                                      const std::vector<int>& ids,
                                      const std::string& one = std::string(), int single = -1) {
  // Builds any response type by name through reflection, so one helper can answer every rpc of the
  // catalogue.
  const gp::Descriptor* d = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  std::unique_ptr<gp::Message> rsp(gp::MessageFactory::generated_factory()->GetPrototype(d)->New());
  const gp::Reflection* r = rsp->GetReflection();
  r->SetInt32(rsp.get(), d->FindFieldByName("result"), result);
  // Only response types that have a total field get one; it is set to the number of ids, so
  // std::vector<int>(25000) with no bean field makes a count-only answer of 25000.
  if (const auto* total = d->FindFieldByName("total")) {
    r->SetInt32(rsp.get(), total, static_cast<int32_t>(ids.size()));
  }
  // An empty beans name adds no repeated entries, whatever the ids; the Total rpcs are answered in
  // this way.
  if (!beans.empty()) {
    const gp::FieldDescriptor* list = d->FindFieldByName(beans);
    for (int id : ids) {
      gp::Message* bean = r->AddMessage(rsp.get(), list);
      // Each bean's first declared field is set to its id, and the tests read that back as
      // record.id.
      bean->GetReflection()->SetInt32(bean, bean->GetDescriptor()->field(0), id);
    }
  }
  if (single >= 0) {
    // The singular bean named by one gets the id single; this is the answer to a by-id query.
    gp::Message* bean = r->MutableMessage(rsp.get(), d->FindFieldByName(one));
    bean->GetReflection()->SetInt32(bean, bean->GetDescriptor()->field(0), single);
  }
  return rsp;
}

// The five members of one product or image kind.
template <class R>
struct KindCase {
  // The stem is the part of the rpc names that follows "queryDataSrc", for example "Dem" in
  // queryDataSrcDemById.
  const char* stem;  // of the rpc names: queryDataSrc<stem>ById ...
  // The function name that the rows overload must log on entry and exit, with "ByTypeID" appended.
  const char* get;   // getDem
  const char* mark;  // getDemByDataAndMark
  // The value that each row of the rows overload must carry in tagImageData::kind.
  int kind;
  // The full name of the response message type, given to response().
  const char* rsp;
  // The name of the repeated bean field of that response.
  const char* beans;
  // The name of the singular bean field, used for by-id answers.
  const char* one;
  ENUM_RET_TYPE (CDvDataMgr::*byId)(unsigned int, R&);
  ENUM_RET_TYPE (CDvDataMgr::*byData)(unsigned int, QList<R>&);
  // byType and byTypeRows name the same overloaded member; the declared pointer type picks the
  // list-of-records overload here and the tagImageData one below.
  ENUM_RET_TYPE (CDvDataMgr::*byType)(unsigned int, QList<R>&);
  ENUM_RET_TYPE (CDvDataMgr::*byTypeRows)(unsigned int, QList<tagImageData>&);
  ENUM_RET_TYPE (CDvDataMgr::*byMark)(unsigned int, unsigned int, QList<R>&);
};

class RecordQueries : public FacadeTest {
 protected:
  bool set(const std::string& rpc, const gp::Message& rsp) { return answers_->set(rpc, rsp); }

  std::vector<dms::DataUtilBeanReq> asked(const std::string& rpc) {
    return standin().control().Requests<dms::DataUtilBeanReq>(standin::MethodName(kService + rpc));
  }

  // The rpcs called since the last call of this, in order.
  std::vector<std::string> called() {
    std::vector<std::string> out;
    for (const auto& c : standin().control().Calls(standin::MethodName(), true)) {
      // Keeps only what follows the last '.', so kService + "queryDataSrcDemById" is recorded as
      // "queryDataSrcDemById".
      out.push_back(c.method().substr(c.method().rfind('.') + 1));
    }
    return out;
  }

  template <class R>
  void checkKind(Facade& f, const KindCase<R>& k);
};

// Two zeroed records with ids 901 and 902, standing for rows a list already held, so the checks
// can tell appending from replacing or emptying.
template <class R>
QList<R> twoOldRows() {
  R a, b;
  std::memset(&a, 0, sizeof a);
  std::memset(&b, 0, sizeof b);
  a.id = 901;
  b.id = 902;
  return {a, b};
}

// Drives the five members of one kind against canned answers, in order: one record by id, a paged
// list by data, a failing paged list by type, rows by type, and the list by data and mark.
template <class R>
void RecordQueries::checkKind(Facade& f, const KindCase<R>& k) {
  const std::string s = std::string("queryDataSrc") + k.stem;
  const std::string total = s + "ByProjectIDTotal", page = s + "ByProjectID";
  const std::string typeTotal = s + "ByTypeIDTotal", typePage = s + "ByTypeID";
  // Clearing and then calling called() once leaves only this kind's calls for the later called()
  // checks.
  standin().control().Clear();
  called();

  // One record by id (#3); -1 leaves it as it was.
  R record;
  // A 0x55 fill shows whether the by-id member wrote the record or left it alone.
  std::memset(&record, 0x55, sizeof record);
  ASSERT_TRUE(set(s + "ById", *response(k.rsp, 0, "", {}, k.one, 77)));
  EXPECT_EQ((f.*k.byId)(5, record), RET_SUCCESS);
  EXPECT_EQ(record.id, 77u);
  // Result -1 must give RET_NO_RECORD and leave the record with the 77 it got before.
  ASSERT_TRUE(set(s + "ById", *response(k.rsp, -1, "", {})));
  EXPECT_EQ((f.*k.byId)(5, record), RET_NO_RECORD);
  EXPECT_EQ(record.id, 77u);
  ASSERT_EQ(asked(s + "ById").size(), 2u);
  EXPECT_EQ(asked(s + "ById")[0].record_id(), 5);

  // A paged list by data over three pages, after the rows the list held.
  std::vector<int> ids;
  // With 25000 ids and a page size of 10000, three pages are expected, starting at 0, 10000 and
  // 20000.
  for (int i = 1; i <= 25000; ++i) ids.push_back(i);
  const auto many = response(k.rsp, 0, k.beans, ids);
  ASSERT_TRUE(set(total, *response(k.rsp, 0, "", std::vector<int>(25000))));
  // Each page answer holds all 25000 beans, yet the list must end with exactly the count's 25000
  // rows after the two old ones, 25002 in all.
  ASSERT_TRUE(set(page, *many));
  QList<R> records = twoOldRows<R>();
  EXPECT_EQ((f.*k.byData)(8, records), RET_SUCCESS);
  ASSERT_EQ(records.size(), 25002);
  EXPECT_EQ(records[0].id, 901u);
  EXPECT_EQ(records[2].id, 1u);
  EXPECT_EQ(records.last().id, 25000u);
  std::vector<int> starts;
  for (const auto& p : asked(page)) {
    EXPECT_EQ(p.project_id(), 8);
    EXPECT_EQ(p.page_size(), 10000);
    starts.push_back(p.page_start());
  }
  EXPECT_EQ(starts, (std::vector<int>{0, 10000, 20000}));

  // A failed page of the list by type empties the list, old rows included.
  ASSERT_TRUE(set(typeTotal, *response(k.rsp, 0, "", std::vector<int>(25000))));
  ASSERT_TRUE(set(typePage, *many));
  // The Fail rule matches only the request whose page_start is 10000, so the first page succeeds
  // and the second is refused; the whole list, old rows included, must then be empty.
  standin().control().Fail(standin::MethodName(kService + typePage), "page refused",
                           {{"page_start", "10000"}});
  records = twoOldRows<R>();
  EXPECT_EQ((f.*k.byType)(9, records), RET_FAILED);
  EXPECT_TRUE(records.isEmpty());
  EXPECT_EQ(asked(typeTotal).at(0).type_id(), 9);
  // Drops the Fail rule, so that later calls of this kind are not refused.
  standin().control().Clear();

  // Rows of the kind, their bytes behind the record zero; both overloads
  // log the one name.
  ASSERT_TRUE(set(typeTotal, *response(k.rsp, 0, "", {1, 2, 3})));
  ASSERT_TRUE(set(typePage, *response(k.rsp, 0, k.beans, {4, 5, 6})));
  // Captures the log lines written from here on, so only the rows call's lines are compared.
  CallLogTail log;
  QList<tagImageData> rows;
  EXPECT_EQ((f.*k.byTypeRows)(9, rows), RET_SUCCESS);
  ASSERT_EQ(rows.size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].kind, k.kind);
    R r;
    // The record is copied out of the row's storage, because that storage is larger than R.
    std::memcpy(&r, &rows[i].record, sizeof r);
    EXPECT_EQ(r.id, 4u + i);
    // The bytes past sizeof(R) in the row's record storage must all be zero.
    const char* behind = reinterpret_cast<const char*>(&rows[i].record) + sizeof(R);
    EXPECT_EQ(std::string(behind, sizeof rows[i].record - sizeof(R)),
              std::string(sizeof rows[i].record - sizeof(R), '\0'));
  }
  const std::string typeName = std::string(k.get) + "ByTypeID";
  // The rows overload logs the same Enter and Leave name as the list overload.
  EXPECT_EQ(log.texts(), (Texts{"Enter Function : " + typeName, "Leave Function : " + typeName}));

  // The list by data and mark: #1 and #45; a failed call keeps the list, -1
  // and -2 empty it.
  const std::string mark = s + "ByProjectIDAndCommID";
  // Ids 11 and 12 are appended after 901 and 902, which makes records[3] the 12.
  ASSERT_TRUE(set(mark, *response(k.rsp, 0, k.beans, {11, 12})));
  records = twoOldRows<R>();
  EXPECT_EQ((f.*k.byMark)(3, 4, records), RET_SUCCESS);
  ASSERT_EQ(records.size(), 4);
  EXPECT_EQ(records[3].id, 12u);
  EXPECT_EQ(asked(mark).at(0).project_id(), 3);
  EXPECT_EQ(asked(mark).at(0).mark_id(), 4);
  // A Fail rule without a field filter refuses every call; the list must keep its four rows.
  const int rule = standin().control().Fail(standin::MethodName(kService + mark), "refused");
  EXPECT_EQ((f.*k.byMark)(3, 4, records), RET_FAILED);
  EXPECT_EQ(records.size(), 4);
  // Clearing drops the Fail rule before the result checks below.
  standin().control().Clear();
  (void)rule;
  // Result -1 gives RET_NO_RECORD and -2 gives RET_FAILED, and both empty the list, old rows
  // included.
  for (const auto& [result, expect] : {std::pair{-1, RET_NO_RECORD}, std::pair{-2, RET_FAILED}}) {
    ASSERT_TRUE(set(mark, *response(k.rsp, result, "", {})));
    records = twoOldRows<R>();
    EXPECT_EQ((f.*k.byMark)(3, 4, records), expect);
    EXPECT_TRUE(records.isEmpty());
  }
}

// Runs checkKind for seven kinds on one ready facade; each KindCase names the kind's rpc stem,
// response type and members.
TEST_F(RecordQueries, EachKindAnswersSinglyInPagesAsRowsAndByDataAndMark) {
  auto f = ready();
  {
    SCOPED_TRACE("DEM");
    checkKind<tagDemTable>(
        *f, {"Dem", "getDem", "getDemByDataAndMark", TYPE_DEM, "datamsgserver.DemUtilBeanRsp",
             "datasrcdems", "datasrcdem", &CDvDataMgr::getDem, &CDvDataMgr::getDemByDataID,
             &CDvDataMgr::getDemByTypeID, &CDvDataMgr::getDemByTypeID,
             &CDvDataMgr::getDemByDataAndMark});
  }
  {
    SCOPED_TRACE("DSM");
    checkKind<tagDsmTable>(
        *f, {"Dsm", "getDsm", "getDsmByDataAndMark", TYPE_DSM, "datamsgserver.DsmUtilBeanRsp",
             "datasrcdsms", "datasrcdsm", &CDvDataMgr::getDsm, &CDvDataMgr::getDsmByDataID,
             &CDvDataMgr::getDsmByTypeID, &CDvDataMgr::getDsmByTypeID,
             &CDvDataMgr::getDsmByDataAndMark});
  }
  {
    SCOPED_TRACE("DOM");
    checkKind<tagDomTable>(
        *f, {"Dom", "getDom", "getDomByDataAndMark", TYPE_DOM, "datamsgserver.DomUtilBeanRsp",
             "datasrcdoms", "datasrcdom", &CDvDataMgr::getDom, &CDvDataMgr::getDomByDataID,
             &CDvDataMgr::getDomByTypeID, &CDvDataMgr::getDomByTypeID,
             &CDvDataMgr::getDomByDataAndMark});
  }
  {
    SCOPED_TRACE("frame photo");
    // The rpc stem here is "Photo", while the facade members are named KFImage.
    checkKind<tagKFImageTable>(
        *f,
        {"Photo", "getKFImage", "getKFImageByDataAndMark", TYPE_KF_IMAGE,
         "datamsgserver.PhotoUtilBeanRsp", "datasrcphotos", "datasrcphoto", &CDvDataMgr::getKFImage,
         &CDvDataMgr::getKFImageByDataID, &CDvDataMgr::getKFImageByTypeID,
         &CDvDataMgr::getKFImageByTypeID, &CDvDataMgr::getKFImageByDataAndMark});
  }
  {
    SCOPED_TRACE("satellite");
    // The by-mark member here is getSatByDataAndMark, not getSatImage…
    checkKind<tagSatTable>(
        *f, {"Sat", "getSatImage", "getSatByDataAndMark", TYPE_SAT_IMAGE,
             "datamsgserver.SatUtilBeanRsp", "datasrcsats", "datasrcsat", &CDvDataMgr::getSatImage,
             &CDvDataMgr::getSatImageByDataID, &CDvDataMgr::getSatImageByTypeID,
             &CDvDataMgr::getSatImageByTypeID, &CDvDataMgr::getSatByDataAndMark});
  }
  {
    SCOPED_TRACE("airborne");
    checkKind<tagAdsTable>(
        *f, {"Ads", "getAdsImage", "getAdsByDataAndMark", TYPE_ADS_IMAGE,
             "datamsgserver.AdsUtilBeanRsp", "datasrcadss", "datasrcads", &CDvDataMgr::getAdsImage,
             &CDvDataMgr::getAdsImageByDataID, &CDvDataMgr::getAdsImageByTypeID,
             &CDvDataMgr::getAdsImageByTypeID, &CDvDataMgr::getAdsByDataAndMark});
  }
  {
    SCOPED_TRACE("DLG");
    checkKind<tagDlgTable>(
        *f, {"Dlg", "getDlg", "getDlgByDataAndMark", TYPE_DLG, "datamsgserver.DlgUtilBeanRsp",
             "datasrcdlgs", "datasrcdlg", &CDvDataMgr::getDlg, &CDvDataMgr::getDlgByDataID,
             &CDvDataMgr::getDlgByTypeID, &CDvDataMgr::getDlgByTypeID,
             &CDvDataMgr::getDlgByDataAndMark});
  }
}

TEST_F(RecordQueries, ControlFilesAreAskedByTheirControlFileIdAndPointsComeWithoutAFile) {
  auto f = ready();
  // The control file is asked by dqcon_id 7, with no record_id.
  ASSERT_TRUE(set("queryDataSrcControlByDqConID",
                  *response("datamsgserver.ControlUtilBeanRsp", 0, "", {}, "datasrccontrol", 7)));
  tagCtrlFileTable file;
  EXPECT_EQ(f->getCtrlFile(7, file), RET_SUCCESS);
  EXPECT_EQ(file.id, 7u);
  const auto fileAsked = asked("queryDataSrcControlByDqConID");
  ASSERT_EQ(fileAsked.size(), 1u);
  EXPECT_EQ(fileAsked[0].dqcon_id(), 7);
  EXPECT_FALSE(fileAsked[0].has_record_id());

  ASSERT_TRUE(set("queryDataSrcControlInfoById", *response("datamsgserver.ControlInfoUtilBeanRsp",
                                                           0, "", {}, "datasrccontrolinfo", 8)));
  tagCtrlPointTable point;
  // A 0x55 fill shows that the by-id point gets an explicit null ctrlFile rather than keeping
  // stray bytes.
  std::memset(&point, 0x55, sizeof point);
  EXPECT_EQ(f->getCtrlPoint(8, point), RET_SUCCESS);
  EXPECT_EQ(point.ctrlFile, nullptr);
  EXPECT_EQ(asked("queryDataSrcControlInfoById").at(0).record_id(), 8);

  // The list of points by control file 7: a count of 2, then one page of 21 and 22, each with no
  // file.
  ASSERT_TRUE(set("queryDataSrcControlInfoByDqConIDTotal",
                  *response("datamsgserver.ControlInfoUtilBeanRsp", 0, "", {1, 2})));
  ASSERT_TRUE(
      set("queryDataSrcControlInfoByDqConID",
          *response("datamsgserver.ControlInfoUtilBeanRsp", 0, "datasrccontrolinfos", {21, 22})));
  QList<tagCtrlPointTable> points;
  EXPECT_EQ(f->getCtrlPoint(7, points), RET_SUCCESS);
  ASSERT_EQ(points.size(), 2);
  EXPECT_EQ(points[1].id, 22u);
  EXPECT_EQ(points[1].ctrlFile, nullptr);
  EXPECT_EQ(asked("queryDataSrcControlInfoByDqConID").at(0).dqcon_id(), 7);

  // A count of 0 must give RET_SUCCESS and an empty list, without asking for any page.
  ASSERT_TRUE(set("queryDataSrcControlByTypeIDTotal",
                  *response("datamsgserver.ControlUtilBeanRsp", 0, "", {})));
  QList<tagCtrlFileTable> files;
  EXPECT_EQ(f->getCtrlFileByTypeID(3, files), RET_SUCCESS);
  EXPECT_TRUE(files.isEmpty());
  EXPECT_TRUE(asked("queryDataSrcControlByTypeID").empty()) << "a count of 0 asks for no page";
}

TEST_F(RecordQueries, DataTypesAreSearchedWithTheWholeConditionAndAreasMergeByNumber) {
  auto f = ready();
  // The condition's strings are all empty; only the flag and two search values are set.
  tagQueryCondition empty{};
  empty.searchFlag = true;
  empty.searchValues[0] = 1.5;
  empty.searchValues[3] = -4;
  ASSERT_TRUE(
      set("searchDataType", *response("datamsgserver.TypeUtilBeanRsp", 0, "datasrctypes", {5, 6})));
  QList<tagTypeTable> types;
  EXPECT_EQ(f->searchDataType(empty, types), RET_SUCCESS);
  EXPECT_EQ(types.size(), 2);
  const auto req = asked("searchDataType").at(0);
  // The five strings must be present in the request even though they are empty.
  EXPECT_TRUE(req.has_proname() && req.has_data_type() && req.has_sentype() &&
              req.has_start_date() && req.has_end_date());
  EXPECT_EQ(req.proname() + req.data_type() + req.sentype() + req.start_date() + req.end_date(),
            "");
  // 21 is the company id that the ready facade sends in every test here.
  EXPECT_EQ(req.company_id(), 21);
  EXPECT_TRUE(req.search_flag());
  EXPECT_EQ(req.search_value1(), 1.5);
  EXPECT_EQ(req.search_value4(), -4);
  EXPECT_FALSE(req.has_type_id());

  // Result -1 gives RET_NO_RECORD with its own log line and leaves the two types from before.
  ASSERT_TRUE(set("searchDataType", *response("datamsgserver.TypeUtilBeanRsp", -1, "", {})));
  CallLogTail log;
  EXPECT_EQ(f->searchDataType(empty, types), RET_NO_RECORD);
  EXPECT_EQ(types.size(), 2);
  EXPECT_EQ(log.texts(), (Texts{"Enter Function : searchDataType", "searchDataType Result NULL",
                                "Leave Function : searchDataType"}));

  // A type by data source and name: #1 and the UTF-8 name, no company id.
  tagTypeTable type;
  // A 0x55 fill shows that the reserved bytes are kept while the id is written.
  std::memset(&type, 0x55, sizeof type);
  ASSERT_TRUE(set("queryDataSrcTypeByTypeAndproId",
                  *response("datamsgserver.TypeUtilBeanRsp", 0, "", {}, "datasrctype", 12)));
  EXPECT_EQ(f->getDataType(3, QString::fromUtf8(u8"卫星影像"), type), RET_SUCCESS);
  EXPECT_EQ(type.id, 12u);
  EXPECT_EQ(std::string(type.reserved, sizeof type.reserved),
            std::string(sizeof type.reserved, '\x55'));
  const auto byName = asked("queryDataSrcTypeByTypeAndproId").at(0);
  EXPECT_EQ(byName.project_id(), 3);
  // The name is sent in UTF-8, with project_id 3 and no company id.
  EXPECT_EQ(byName.data_type(), u8"卫星影像");
  EXPECT_FALSE(byName.has_company_id());

  // The rows overload wraps each type as a row of kind TYPE_DATA_TYPE.
  ASSERT_TRUE(set("queryDataSrcTypeByProjectID",
                  *response("datamsgserver.TypeUtilBeanRsp", 0, "datasrctypes", {7, 8})));
  QList<tagImageData> rows;
  EXPECT_EQ(f->getDataTypeByDataID(3, rows), RET_SUCCESS);
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[1].kind, TYPE_DATA_TYPE);
  EXPECT_EQ(rows[1].record.type.id, 8u);

  // Areas {1, 2} answered with {2, 3}: 1 keeps its name, 2 is renamed, 3 added.
  dms::NationalAreaUtilBeanRsp areasRsp;
  areasRsp.set_result(0);
  // The area names are given in UTF-8 and must come back unchanged as QStrings.
  for (auto [n, name] : {std::pair{2, u8"湖北"}, std::pair{3, u8"Ελλάδα"}}) {
    auto* a = areasRsp.add_nationalareas();
    a->set_number(n);
    a->set_name(name);
  }
  ASSERT_TRUE(set("queryNationalAreaByAreaID", areasRsp));
  // Areas that are not in the answer keep their entries, areas in the answer are renamed, and new
  // numbers are added, which makes 3 entries.
  QMap<unsigned int, QString> areas{{1, "one"}, {2, "two"}};
  EXPECT_EQ(f->getNationalArea(40, areas), RET_SUCCESS);
  EXPECT_EQ(areas.size(), 3);
  EXPECT_EQ(areas[1], "one");
  EXPECT_EQ(areas[2], QString::fromUtf8(u8"湖北"));
  EXPECT_EQ(areas[3], QString::fromUtf8(u8"Ελλάδα"));
  EXPECT_EQ(asked("queryNationalAreaByAreaID").at(0).area_id(), 40);
}

TEST_F(RecordQueries, DataSourcesComeInPagesAndTheSourceOfAFileNeedsResultZero) {
  auto f = ready();
  std::vector<int> ids;
  for (int i = 1; i <= 25000; ++i) ids.push_back(i);
  // The count is answered with a total of 25000 and no beans; each page is answered with all 25000
  // beans.
  ASSERT_TRUE(set("queryDataSrcTotal", *response("datamsgserver.DataSrcUtilBeanRsp", 0, "", ids)));
  ASSERT_TRUE(
      set("queryDataSrc", *response("datamsgserver.DataSrcUtilBeanRsp", 0, "datasrcs", ids)));
  QList<tagDataTable> sources;
  EXPECT_EQ(f->getData(sources), RET_SUCCESS);
  EXPECT_EQ(sources.size(), 25000);
  std::vector<int> starts;
  for (const auto& p : asked("queryDataSrc")) {
    EXPECT_EQ(p.company_id(), 21);
    starts.push_back(p.page_start());
  }
  // Three pages of 10000, each carrying company id 21.
  EXPECT_EQ(starts, (std::vector<int>{0, 10000, 20000}));
  QList<tagImageData> rows;
  // The rows overload gives the same 25000 sources, each as a row of kind TYPE_DATA.
  EXPECT_EQ(f->getData(rows), RET_SUCCESS);
  ASSERT_EQ(rows.size(), 25000);
  EXPECT_EQ(rows.last().kind, TYPE_DATA);
  EXPECT_EQ(rows.last().record.data.id, 25000u);

  ASSERT_TRUE(set("queryDataSrcByFileId",
                  *response("datamsgserver.DataSrcUtilBeanRsp", -1, "datasrcs", {4})));
  tagDataTable source;
  std::memset(&source, 0x55, sizeof source);
  CallLogTail log;
  EXPECT_FALSE(f->getDataByFile(6, source));
  EXPECT_EQ(source.id, 0x55555555u);
  EXPECT_EQ(log.texts(),
            (Texts{"Enter Function : getDataByFile", "queryDataSrcByFileId Result Error",
                   "Leave Function : getDataByFile"}));
  EXPECT_EQ(asked("queryDataSrcByFileId").at(0).file_id(), 6);

  ASSERT_TRUE(set("queryDataSrcBySrcId",
                  *response("datamsgserver.DataSrcUtilBeanRsp", 0, "datasrcs", {4, 5})));
  EXPECT_TRUE(f->getDataByFolder(9, source));
  EXPECT_EQ(source.id, 4u);
  EXPECT_EQ(asked("queryDataSrcBySrcId").at(0).src_id(), 9);
}

// The dispatch of a data type by its name, in the local code page.
struct Dispatch {
  // Stored as UTF-8 and converted to the local code page before it is copied into the record.
  const char* typeName;  // UTF-8; the record holds it in the local code page
  const char* rowQuery;  // what getImageByType calls, or "" for none
  int rowKind;
  const char* search;  // what searchByDataType calls, or "" for none
  int searchKind;
};

// As the table expects, the row query needs the exact, case-sensitive name, while the search also
// takes "dem" and "Dsm"; "DEM " with a trailing space and "UTM" match neither, and control points
// can only be searched.
TEST_F(RecordQueries, ATypeNameChoosesTheRowQueryExactlyAndTheSearchByItsRules) {
  auto f = ready();
  const Dispatch cases[] = {
      {"DEM", "queryDataSrcDemByTypeID", TYPE_DEM, "searchDataByTypeDem", TYPE_DEM},
      {"dem", "", 0, "searchDataByTypeDem", TYPE_DEM},
      {"Dsm", "", 0, "searchDataByTypeDsm", TYPE_DSM},
      {"DOM", "queryDataSrcDomByTypeID", TYPE_DOM, "searchDataByTypeDom", TYPE_DOM},
      {"DLG", "queryDataSrcDlgByTypeID", TYPE_DLG, "searchDataByTypeDlg", TYPE_DLG},
      {"DSM", "queryDataSrcDsmByTypeID", TYPE_DSM, "searchDataByTypeDsm", TYPE_DSM},
      {"DEM ", "", 0, "", 0},
      {"UTM", "", 0, "", 0},
      {u8"框幅式影像", "queryDataSrcPhotoByTypeID", TYPE_KF_IMAGE, "searchDataByTypePhoto",
       TYPE_KF_IMAGE},
      {u8"卫星影像", "queryDataSrcSatByTypeID", TYPE_SAT_IMAGE, "searchDataByTypeSat",
       TYPE_SAT_IMAGE},
      {u8"航空三线阵影像", "queryDataSrcAdsByTypeID", TYPE_ADS_IMAGE, "searchDataByTypeAds",
       TYPE_ADS_IMAGE},
      {u8"控制点属性", "", 0, "searchDataByTypeControlInfo", TYPE_CTRL_POINT},
  };
  // Every row query has two rows over its count, every search three.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"Dem", "datamsgserver.DemUtilBeanRsp:datasrcdems"},
      {"Dsm", "datamsgserver.DsmUtilBeanRsp:datasrcdsms"},
      {"Dom", "datamsgserver.DomUtilBeanRsp:datasrcdoms"},
      {"Dlg", "datamsgserver.DlgUtilBeanRsp:datasrcdlgs"},
      {"Photo", "datamsgserver.PhotoUtilBeanRsp:datasrcphotos"},
      {"Sat", "datamsgserver.SatUtilBeanRsp:datasrcsats"},
      {"Ads", "datamsgserver.AdsUtilBeanRsp:datasrcadss"},
  };
  // Every kind's count gives 2 and its page gives 31 and 32, while its search gives 41, 42 and 43;
  // after the one row held before, that makes 3 rows for a row query and 4 for a search.
  for (const auto& [stem, rsp] : kinds) {
    const std::string type = rsp.substr(0, rsp.find(':')), beans = rsp.substr(rsp.find(':') + 1);
    ASSERT_TRUE(set("queryDataSrc" + stem + "ByTypeIDTotal", *response(type, 0, "", {1, 2})));
    ASSERT_TRUE(set("queryDataSrc" + stem + "ByTypeID", *response(type, 0, beans, {31, 32})));
    ASSERT_TRUE(set("searchDataByType" + stem, *response(type, 0, beans, {41, 42, 43})));
  }
  ASSERT_TRUE(set(
      "searchDataByTypeControlInfo",
      *response("datamsgserver.ControlInfoUtilBeanRsp", 0, "datasrccontrolinfos", {41, 42, 43})));

  for (const Dispatch& c : cases) {
    SCOPED_TRACE(c.typeName);
    // Zero-initialising the record, together with the size check below, keeps a NUL after the
    // copied name.
    tagTypeTable type{};
    type.id = 17;
    const std::string local = dvcommon::utf8ToLocal(c.typeName);
    ASSERT_LT(local.size(), sizeof type.typeName);
    std::memcpy(type.typeName, local.data(), local.size());
    // The data name matches condition.projectName below, so the search is not refused because of
    // the name.
    std::strcpy(type.dataName, "survey");
    called();

    CallLogTail log;
    QList<tagImageData> rows;
    // One row of kind 99 is placed first, so the checks can tell appending from replacing.
    rows.append(tagImageData{});
    rows[0].kind = 99;
    // A name without a row query gives RET_FAILED, asks nothing, leaves the list as it was and
    // logs "Image Type Error".
    EXPECT_EQ(f->getImageByType(type, rows), *c.rowQuery ? RET_SUCCESS : RET_FAILED);
    if (*c.rowQuery) {
      EXPECT_EQ(called().back(), c.rowQuery);
      ASSERT_EQ(rows.size(), 3);
      EXPECT_EQ(rows[2].kind, c.rowKind);
      EXPECT_EQ(rows[2].record.dlg.id, 32u);
    } else {
      EXPECT_TRUE(called().empty());
      EXPECT_EQ(rows.size(), 1);
      EXPECT_EQ(log.texts(), Texts{"Image Type Error"});
    }

    tagQueryCondition condition{};
    condition.projectName = "survey";
    // Resets the list to the one kind-99 row before the search.
    rows = {rows[0]};
    // The search returns RET_SUCCESS even for a name that matches no search and asks nothing.
    EXPECT_EQ(f->searchByDataType(type, condition, rows), RET_SUCCESS);
    if (*c.search) {
      const auto searches = asked(c.search);
      ASSERT_EQ(searches.size(), 1u);
      const auto req = searches[0];
      EXPECT_EQ(called(), Texts{c.search});
      EXPECT_EQ(req.type_id(), 17);
      EXPECT_EQ(req.proname(), "survey");
      // data_type is sent empty but present, and no company or paging fields are sent.
      EXPECT_TRUE(req.has_data_type() && req.data_type().empty());
      EXPECT_FALSE(req.has_company_id() || req.has_page_start() || req.has_page_size());
      ASSERT_EQ(rows.size(), 4);
      EXPECT_EQ(rows[0].kind, 99) << "rows held before stay in front";
      for (int i = 1; i < 4; ++i) EXPECT_EQ(rows[i].kind, c.searchKind);
      if (c.searchKind == TYPE_CTRL_POINT) {
        EXPECT_EQ(rows[3].record.ctrlPoint.id, 43u);
        // Points from a search carry no control file.
        EXPECT_EQ(rows[3].record.ctrlPoint.ctrlFile, nullptr);
      } else {
        EXPECT_EQ(rows[3].record.dlg.id, 43u);
      }
    } else {
      EXPECT_TRUE(called().empty());
      EXPECT_EQ(rows.size(), 1);
    }
  }
}

TEST_F(RecordQueries, ASearchWhoseConditionDoesNotMatchTheTypeAsksNothing) {
  auto f = ready();
  // Per case: the type record's data name, the condition's strings, the canned search result, the
  // expected return value and the log lines expected between Enter and Leave.
  struct Case {
    const char* dataName;  // of the type record, UTF-8 (the record holds it in the local page)
    const char* projectName;
    const char* dataType;
    int result;  // of the search; 0 when it is not called
    ENUM_RET_TYPE expect;
    Texts lines;
  };
  // As the table expects, the data name must match projectName exactly ("Survey" is not "survey"),
  // unless projectName is empty; dataType must be "DEM" exactly or empty; and UTF-8 names match
  // after the record's local-page conversion.
  const Case cases[] = {
      {"Survey", "survey", "", 0, RET_FAILED, {"DataName isn't Match"}},
      {"Survey", "Survey", "Dem", 0, RET_FAILED, {"DataType isn't Match"}},
      {"Survey", "Survey", "DEM", -1, RET_NO_RECORD, {"searchDataByTypeDem Result NULL"}},
      {"Survey", "", "", -2, RET_FAILED, {"searchDataByTypeDem Result Error"}},
      {u8"测区一", u8"测区一", "DEM", -1, RET_NO_RECORD, {"searchDataByTypeDem Result NULL"}},
      {u8"测区一", u8"测区二", "", 0, RET_FAILED, {"DataName isn't Match"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dataName) + ":" + c.projectName + "/" + c.dataType);
    tagTypeTable type{};
    type.id = 17;
    std::strcpy(type.typeName, "DEM");
    const std::string dataName = dvcommon::utf8ToLocal(c.dataName);
    ASSERT_LT(dataName.size(), sizeof type.dataName);
    std::memcpy(type.dataName, dataName.data(), dataName.size());
    // A result of 0 sets no answer, because the search must not be called in that case.
    if (c.result) {
      ASSERT_TRUE(set("searchDataByTypeDem",
                      *response("datamsgserver.DemUtilBeanRsp", c.result, "datasrcdems", {1})));
    }
    called();
    tagQueryCondition condition{};
    condition.projectName = QString::fromUtf8(c.projectName);
    condition.dataType = QString::fromUtf8(c.dataType);
    QList<tagImageData> rows{tagImageData{}};
    CallLogTail log;
    EXPECT_EQ(f->searchByDataType(type, condition, rows), c.expect);
    // In every case the one row held before stays, and nothing is added, even for results -1 and
    // -2.
    EXPECT_EQ(rows.size(), 1);
    Texts lines{"Enter Function : searchByDataType"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.push_back("Leave Function : searchByDataType");
    EXPECT_EQ(log.texts(), lines);
    const auto searches = asked("searchDataByTypeDem");
    EXPECT_EQ(called().size(), c.result ? 1u : 0u);
    if (c.result) {
      ASSERT_EQ(searches.size(), 1u);
      // The project name is sent in UTF-8, although the record holds the data name in the local
      // code page.
      EXPECT_EQ(searches[0].proname(), c.projectName);  // UTF-8
    }
  }
}

// The rpc and the key fields of the single-record members that ask by an id
// or a name, and of two lists: each asks its own rpc, with its key and
// without the keys of its neighbours.
TEST_F(RecordQueries, MembersOfOneRecordAskTheirOwnRpcWithTheirOwnKey) {
  auto f = ready();
  // These outputs outlive the cases and are captured by reference in their lambdas.
  tagDataTable data;
  tagTypeTable type;
  tagDiskTable disk;
  QList<tagTypeTable> types;
  QList<tagCtrlFileTable> ctrlFiles;
  struct Case {
    const char* name;
    std::vector<std::string> rpcs;  // called, in order
    std::function<void()> answer;
    std::function<ENUM_RET_TYPE()> call;
    std::function<unsigned int()> firstId;  // of what the call wrote
    unsigned int expectId;
    std::function<void(const std::vector<dms::DataUtilBeanReq>&)> sent;  // the requests, in order
  };
  const std::vector<Case> cases = {
      {"getData by id",
       {"queryDataSrcByProjectID"},
       [&] {
         ASSERT_TRUE(set("queryDataSrcByProjectID",
                         *response("datamsgserver.DataSrcUtilBeanRsp", 0, "", {}, "datasrc", 31)));
       },
       [&] { return f->getData(7u, data); },
       [&] { return data.id; },
       31,
       [](const std::vector<dms::DataUtilBeanReq>& r) {
         // Asked by project_id 7 alone, without the keys of the by-name form.
         EXPECT_EQ(r[0].project_id(), 7);
         EXPECT_FALSE(r[0].has_company_id() || r[0].has_proname() || r[0].has_record_id());
       }},
      {"getData by name",
       {"queryDataSrcByProjectName"},
       [&] {
         ASSERT_TRUE(set("queryDataSrcByProjectName",
                         *response("datamsgserver.DataSrcUtilBeanRsp", 0, "", {}, "datasrc", 32)));
       },
       [&] { return f->getData(QString::fromUtf8(u8"测区一"), data); },
       [&] { return data.id; },
       32,
       [](const std::vector<dms::DataUtilBeanReq>& r) {
         // The by-name form sends the company id and the UTF-8 name, but no project id.
         EXPECT_EQ(r[0].company_id(), 21);
         EXPECT_EQ(r[0].proname(), u8"测区一");
         EXPECT_FALSE(r[0].has_project_id());
       }},
      {"getDataType by id",
       {"queryDataSrcTypeByTypeId"},
       [&] {
         ASSERT_TRUE(set("queryDataSrcTypeByTypeId",
                         *response("datamsgserver.TypeUtilBeanRsp", 0, "", {}, "datasrctype", 33)));
       },
       [&] { return f->getDataType(8u, type); },
       [&] { return type.id; },
       33,
       [](const std::vector<dms::DataUtilBeanReq>& r) {
         EXPECT_EQ(r[0].type_id(), 8);
         // Only type_id is sent; the keys of the by-data and by-name type queries are left out.
         EXPECT_FALSE(r[0].has_project_id() || r[0].has_company_id() || r[0].has_data_type());
       }},
      {"getDataTypeByDataID, list form",
       {"queryDataSrcTypeByProjectID"},
       [&] {
         ASSERT_TRUE(set("queryDataSrcTypeByProjectID",
                         *response("datamsgserver.TypeUtilBeanRsp", 0, "datasrctypes", {34, 35})));
       },
       [&] { return f->getDataTypeByDataID(9u, types); },
       [&] { return types.size() == 2 ? types[0].id : 0u; },
       34,
       [](const std::vector<dms::DataUtilBeanReq>& r) {
         EXPECT_EQ(r[0].project_id(), 9);
         // The list form of types by data is one unpaged request.
         EXPECT_FALSE(r[0].has_page_start() || r[0].has_page_size() || r[0].has_company_id());
       }},
      {"getDisk by name",
       {"queryDataAddressByName"},
       [&] {
         ASSERT_TRUE(set("queryDataAddressByName", *response("datamsgserver.AddressUtilBeanRsp", 0,
                                                             "", {}, "dataaddress", 36)));
       },
       [&] { return f->getDisk(QString::fromUtf8(u8"盘甲"), disk); },
       [&] { return disk.id; },
       36,
       [](const std::vector<dms::DataUtilBeanReq>& r) {
         EXPECT_EQ(r[0].company_id(), 21);
         EXPECT_EQ(r[0].name(), u8"盘甲");
         // The disk is asked by company and UTF-8 name, without a record id or an address flag.
         EXPECT_FALSE(r[0].has_record_id() || r[0].has_address_flag());
       }},
      {"getCtrlFileByDataID",
       {"queryDataSrcControlByProjectIDTotal", "queryDataSrcControlByProjectID"},
       [&] {
         ASSERT_TRUE(set("queryDataSrcControlByProjectIDTotal",
                         *response("datamsgserver.ControlUtilBeanRsp", 0, "", {1, 2})));
         ASSERT_TRUE(
             set("queryDataSrcControlByProjectID",
                 *response("datamsgserver.ControlUtilBeanRsp", 0, "datasrccontrols", {37, 38})));
       },
       [&] { return f->getCtrlFileByDataID(10u, ctrlFiles); },
       [&] { return ctrlFiles.size() == 2 ? ctrlFiles[0].id : 0u; },
       37,
       [](const std::vector<dms::DataUtilBeanReq>& r) {
         EXPECT_EQ(r[0].project_id(), 10);
         // The count request has no paging fields, and the page request starts at 0 with size
         // 10000; neither carries the dqcon_id of the by-file form.
         EXPECT_FALSE(r[0].has_page_start() || r[0].has_page_size() || r[0].has_dqcon_id());
         EXPECT_EQ(r[1].project_id(), 10);
         EXPECT_EQ(r[1].page_start(), 0);
         EXPECT_EQ(r[1].page_size(), 10000);
         EXPECT_FALSE(r[1].has_dqcon_id());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin().control().Clear();
    c.answer();
    called();
    EXPECT_EQ(c.call(), RET_SUCCESS);
    EXPECT_EQ(c.firstId(), c.expectId);
    std::vector<dms::DataUtilBeanReq> requests;
    for (const std::string& rpc : c.rpcs) {
      const auto one = asked(rpc);
      // Each rpc must have been asked exactly once.
      ASSERT_EQ(one.size(), 1u) << rpc;
      requests.push_back(one[0]);
    }
    // The rpcs must have been called in exactly this order, with nothing else between them.
    EXPECT_EQ(called(), c.rpcs);
    c.sent(requests);
  }
}

}  // namespace
