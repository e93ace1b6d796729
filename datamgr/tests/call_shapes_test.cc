// The shapes of the catalogue queries against the stand-in catalogue as a
// real process: what each result code gives, what happens to the caller's
// record or list, which lines are written, and how paged lists page.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CallLog.h"
#include "core/CatalogueCall.h"
#include "standin/fixture.h"
#include "support/call_log_reader.h"
#include "support/catalogue_answers.h"

namespace {

namespace dms = datamsgserver;

// A record of the test: the id of the bean it came from.
struct Rec {
  unsigned int id;
};

const dvdm::LogSite kSite{"DvDataMgr.cpp", "CDvDataMgr::shapeUnderTest", 0};
// Any result of 1000 is never put in an answer. answer() turns it into a transport refusal
// instead.
constexpr int kTransportFailure = 1000;  // a "result" that makes the call fail in transport
// A value that no bean carries, so a check that it is still present shows the caller's record was
// not written.
constexpr unsigned int kUntouched = 4242;

class CallShapes : public standin::StandinFixture {
 protected:
  std::vector<std::string> Services() const override { return {"catalogue"}; }

  // The client is made before the channel because the channel is given the client's pointer.
  // TearDown releases them in the reverse order so the channel never outlives its client.
  void SetUp() override {
    StandinFixture::SetUp();
    client_.reset(new pbrpc::RpcClient);
    channel_.reset(new pbrpc::RpcChannel(client_.get(), standin().address()));
    answers_.reset(new dvdm_test::CatalogueAnswers(standin().address()));
  }
  void TearDown() override {
    answers_.reset();
    channel_.reset();
    client_.reset();
    StandinFixture::TearDown();
  }

  // Each call gets the shared channel, a 10000 ms timeout and the test's log site. Tests that need
  // another timeout copy this and change that one field.
  dvdm::CallContext ctx() const { return {channel_.get(), 10000, kSite}; }

  // rpc answers `result` with beans of the given ids, or fails in transport.
  template <class Rsp, class Bean>
  void answer(const std::string& rpc, int result, const std::vector<int>& ids,
              Bean* (Rsp::*add)()) {
    if (result == kTransportFailure) {
      // Fail must report at least one rule set. Otherwise the rpc would be answered normally and
      // the transport case would test nothing.
      ASSERT_GT(standin().control().Fail("datamsgserver.DataMsgServices." + rpc, "refused by test"),
                0);
      return;
    }
    Rsp rsp;
    rsp.set_result(result);
    for (int id : ids) (rsp.*add)()->set_id(id);
    ASSERT_TRUE(answers_->set(rpc, rsp));
  }

  // A generic lambda, so the same converter fits every bean type that has an id().
  static auto convert() {
    return [](const auto& bean, Rec& out) { out.id = static_cast<unsigned int>(bean.id()); };
  }

  std::unique_ptr<pbrpc::RpcClient> client_;
  std::unique_ptr<pbrpc::RpcChannel> channel_;
  std::unique_ptr<dvdm_test::CatalogueAnswers> answers_;
};

std::vector<unsigned int> ids(const QList<Rec>& list) {
  std::vector<unsigned int> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

// One row per result value: what each of the four call shapes returns, whether the
// by-data-and-mark list is emptied, and which single line is written.
struct Outcome {
  int result;            // the answer's result, or kTransportFailure
  const char* line;      // the line written between Enter and Leave ("" none)
  ENUM_RET_TYPE single;  // single record
  ENUM_RET_TYPE list;    // list of one rpc
  ENUM_RET_TYPE mark;    // list by data and mark
  bool markClears;       // ... empties the caller's list
  // Only result 0 makes firstOfList succeed, so -5 and 3 succeed in the other three shapes but not
  // here.
  bool first;            // first of list (only 0 counts)
};

// "%s" in line stands for the rpc's name.
const std::vector<Outcome> kOutcomes = {
    {-5, "", RET_SUCCESS, RET_SUCCESS, RET_SUCCESS, false, false},
    {-2, "%s Result Error", RET_FAILED, RET_FAILED, RET_FAILED, true, false},
    {-1, "%s Result NULL", RET_NO_RECORD, RET_NO_RECORD, RET_NO_RECORD, true, false},
    {0, "", RET_SUCCESS, RET_SUCCESS, RET_SUCCESS, false, true},
    {3, "", RET_SUCCESS, RET_SUCCESS, RET_SUCCESS, false, false},
    {kTransportFailure, "%s Error : refused by test", RET_FAILED, RET_FAILED, RET_FAILED, false,
     false},
};

// An empty line means nothing is expected between Enter and Leave. Otherwise the first %s is
// replaced by the rpc name, e.g. "%s Result NULL" becomes "queryFileTableByFileId Result NULL".
std::vector<std::string> expectedLines(const char* line, const std::string& rpc) {
  if (!*line) return {};
  std::string text = line;
  text.replace(text.find("%s"), 2, rpc);
  return {text};
}

TEST_F(CallShapes, EachResultGivesItsReturnValueListEffectAndLineInEveryShape) {
  for (const auto& o : kOutcomes) {
    SCOPED_TRACE("result " + std::to_string(o.result));
    // Clears the control rules and the stored answers left by the previous row, so a transport
    // refusal from one row does not leak into the next.
    standin().control().Clear();
    answers_->clear();
    answer("queryFileTableByFileId", o.result, {7}, &dms::FileTableUtilBeanRsp::mutable_filetab);
    answer("queryFileTableByFilePathId", o.result, {7, 8},
           &dms::FileTableUtilBeanRsp::add_filetabs);
    answer("queryDataSrcDemByProjectIDAndCommID", o.result, {7, 8},
           &dms::DemUtilBeanRsp::add_datasrcdems);
    answer("queryDataSrcByFileId", o.result, {7}, &dms::DataSrcUtilBeanRsp::add_datasrcs);
    dms::DataUtilBeanReq req;
    // In every row the single, list and mark columns agree, so this one flag decides the expected
    // data for all three shapes.
    const bool success = o.single == RET_SUCCESS;

    {
      dvdm_test::CallLogTail log;
      Rec rec{kUntouched};
      EXPECT_EQ(dvdm::singleRecord(ctx(), DV_CATALOGUE_RPC(queryFileTableByFileId), req,
                                   &dms::FileTableUtilBeanRsp::filetab, convert(), rec),
                o.single);
      EXPECT_EQ(rec.id, success ? 7u : kUntouched);
      EXPECT_EQ(log.texts(), expectedLines(o.line, "queryFileTableByFileId"));
    }
    {
      dvdm_test::CallLogTail log;
      // The two old rows check that a list call appends after what the caller already had instead
      // of replacing it.
      QList<Rec> list{{901}, {902}};
      EXPECT_EQ(dvdm::list(ctx(), DV_CATALOGUE_RPC(queryFileTableByFilePathId), req,
                           &dms::FileTableUtilBeanRsp::filetabs, convert(), list),
                o.list);
      EXPECT_EQ(ids(list), success ? std::vector<unsigned int>({901, 902, 7, 8})
                                   : std::vector<unsigned int>({901, 902}));
      EXPECT_EQ(log.texts(), expectedLines(o.line, "queryFileTableByFilePathId"));
    }
    {
      dvdm_test::CallLogTail log;
      QList<Rec> list{{901}};
      EXPECT_EQ(
          dvdm::listByDataAndMark(ctx(), DV_CATALOGUE_RPC(queryDataSrcDemByProjectIDAndCommID), req,
                                  &dms::DemUtilBeanRsp::datasrcdems, convert(), list),
          o.mark);
      // On success the two beans are appended. Results -2 and -1 empty the caller's list, old row
      // included, while a transport failure leaves the list as it was.
      EXPECT_EQ(ids(list), success        ? std::vector<unsigned int>({901, 7, 8})
                           : o.markClears ? std::vector<unsigned int>()
                                          : std::vector<unsigned int>({901}));
      EXPECT_EQ(log.texts(), expectedLines(o.line, "queryDataSrcDemByProjectIDAndCommID"));
    }
    {
      dvdm_test::CallLogTail log;
      Rec rec{kUntouched};
      EXPECT_EQ(dvdm::firstOfList(ctx(), DV_CATALOGUE_RPC(queryDataSrcByFileId), req,
                                  &dms::DataSrcUtilBeanRsp::datasrcs, convert(), rec),
                o.first);
      EXPECT_EQ(rec.id, o.first ? 7u : kUntouched);
      // First of list knows no "no record": every result but 0 is an error.
      const char* line = o.result == kTransportFailure ? o.line
                         : o.result == 0               ? ""
                                                       : "%s Result Error";
      EXPECT_EQ(log.texts(), expectedLines(line, "queryDataSrcByFileId"));
    }
  }
}

// Result 0 with no bean at all: singleRecord still succeeds and converts a bean with no fields,
// whereas firstOfList treats the empty list as no record.
TEST_F(CallShapes, AnAnswerWithoutItsBeanFillsARecordOfAbsentFieldsAndAFirstOfListFails) {
  dms::FileTableUtilBeanRsp single;
  single.set_result(0);
  ASSERT_TRUE(answers_->set("queryFileTableByFileId", single));
  dms::DataSrcUtilBeanRsp none;
  none.set_result(0);
  ASSERT_TRUE(answers_->set("queryDataSrcByFileId", none));
  dms::DataUtilBeanReq req;

  Rec rec{kUntouched};
  EXPECT_EQ(
      dvdm::singleRecord(
          ctx(), DV_CATALOGUE_RPC(queryFileTableByFileId), req, &dms::FileTableUtilBeanRsp::filetab,
          [](const dms::FileTableBean& b, Rec& out) { out.id = b.has_id() ? b.id() : 0xFFFFFFFFu; },
          rec),
      RET_SUCCESS);
  EXPECT_EQ(rec.id, 0xFFFFFFFFu);

  dvdm_test::CallLogTail log;
  Rec first{kUntouched};
  EXPECT_FALSE(dvdm::firstOfList(ctx(), DV_CATALOGUE_RPC(queryDataSrcByFileId), req,
                                 &dms::DataSrcUtilBeanRsp::datasrcs, convert(), first));
  EXPECT_EQ(first.id, kUntouched);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"queryDataSrcByFileId Result NULL"});
}

// The paging cases: the Total answer, how many beans the page rpc can give, how the second page is
// answered, and the starts and rows each case must end with.
struct PagedCase {
  const char* name;
  int total;               // the Total answer's count (result 0), or -1 for result -1
  int beans;               // beans the page rpc holds
  const char* secondPage;  // "" as answered, "fail" in transport, "null" result -1
  ENUM_RET_TYPE expect;
  int rows;                        // rows the list ends with, its two old rows included
  std::vector<int> starts;         // page starts asked for
  std::vector<std::string> lines;  // between Enter and Leave
};

// Paging asks the Total rpc once, then pages of 10000. For 25000 that gives starts 0, 10000 and
// 20000, with 25000 + 2 rows in the end.
TEST_F(CallShapes, PagedListsPageByTenThousandAndClearOnAFailedPage) {
  // In the empty page case only 3 beans exist, so the second start is 3, where the rows received
  // so far end, and the empty page that comes back stops the paging before the count is reached.
  const std::vector<PagedCase> cases = {
      {"count 0 asks for no page", 0, 0, "", RET_SUCCESS, 2, {}, {}},
      {"count 10001 in two pages", 10001, 10001, "", RET_SUCCESS, 10003, {0, 10000}, {}},
      {"count 25000 in three pages", 25000, 25000, "", RET_SUCCESS, 25002, {0, 10000, 20000}, {}},
      {"an empty page ends the paging", 25000, 3, "", RET_SUCCESS, 5, {0, 3}, {}},
      {"a failed second page empties the list",
       10001,
       10001,
       "fail",
       RET_FAILED,
       0,
       {0, 10000},
       {"queryFileTableBySrcId Error : page refused"}},
      {"a second page without records empties the list",
       10001,
       10001,
       "null",
       RET_NO_RECORD,
       0,
       {0, 10000},
       {"queryFileTableBySrcId Result NULL"}},
      {"a Total of -1 is an error",
       -1,
       5,
       "",
       RET_FAILED,
       2,
       {},
       {"queryFileTableBySrcIdTotal Result Error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin().control().Clear();
    standin().control().Calls(std::string(), true);
    dms::FileTableUtilBeanRsp total;
    // A negative total stands for a Total result of -1 with a count of 0, so the error path never
    // sees a usable count.
    total.set_result(c.total < 0 ? -1 : 0);
    total.set_total(c.total < 0 ? 0 : c.total);
    ASSERT_TRUE(answers_->set("queryFileTableBySrcIdTotal", total));
    dms::FileTableUtilBeanRsp pages;
    pages.set_result(0);
    // Ids run 1..beans. The check that the last row's id equals rows - 2 then shows that the pages
    // arrived in order with no gap.
    for (int i = 0; i < c.beans; ++i) pages.add_filetabs()->set_id(i + 1);
    ASSERT_TRUE(answers_->set("queryFileTableBySrcId", pages));
    const auto pageRpc = standin::Method(&dms::DataMsgServices::queryFileTableBySrcId);
    if (std::string(c.secondPage) == "fail") {
      // The filter on page_start 10000 fails only the second page, so the first page has already
      // landed before the failure empties the whole list.
      standin().control().Fail(pageRpc, "page refused", {{"page_start", "10000"}});
    } else if (std::string(c.secondPage) == "null") {
      dms::FileTableUtilBeanRsp none;
      none.set_result(-1);
      standin().control().Respond(pageRpc, none, {{"page_start", "10000"}});
    }

    dvdm_test::CallLogTail log;
    QList<Rec> list{{901}, {902}};
    dms::DataUtilBeanReq req;
    req.set_src_id(55);
    EXPECT_EQ(dvdm::pagedList(ctx(), DV_CATALOGUE_RPC(queryFileTableBySrcIdTotal),
                              DV_CATALOGUE_RPC(queryFileTableBySrcId), req,
                              &dms::FileTableUtilBeanRsp::filetabs, convert(), list),
              c.expect);
    ASSERT_EQ(list.size(), c.rows);
    // Only lists that grew are checked for order. Failed cases end with 0 rows, or with just the
    // two old rows when the Total fails.
    if (c.rows > 2) {
      EXPECT_EQ(list[0].id, 901u);
      EXPECT_EQ(list[1].id, 902u);
      EXPECT_EQ(list[2].id, 1u);
      EXPECT_EQ(list.last().id, static_cast<unsigned int>(c.rows - 2));
    }
    EXPECT_EQ(log.texts(), c.lines);

    auto totals = standin().control().Requests<dms::DataUtilBeanReq>(
        standin::Method(&dms::DataMsgServices::queryFileTableBySrcIdTotal));
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals[0].src_id(), 55);
    // The Total request must carry the caller's filter but no paging fields.
    EXPECT_FALSE(totals[0].has_page_start() || totals[0].has_page_size());
    std::vector<int> starts;
    for (const auto& p : standin().control().Requests<dms::DataUtilBeanReq>(pageRpc)) {
      EXPECT_EQ(p.src_id(), 55);
      EXPECT_EQ(p.page_size(), 10000);
      starts.push_back(p.page_start());
    }
    EXPECT_EQ(starts, c.starts);
  }
}

// A timeout of 30000, unlike the default 10000 from ctx(), must reach the recorded call unchanged.
TEST_F(CallShapes, EveryCallCarriesTheTimeOutItWasGiven) {
  dms::DataUtilBeanReq req;
  Rec rec{kUntouched};
  dvdm::CallContext c = ctx();
  c.timeout = 30000;
  dvdm::singleRecord(c, DV_CATALOGUE_RPC(queryFileTableByFileId), req,
                     &dms::FileTableUtilBeanRsp::filetab, convert(), rec);
  auto calls =
      standin().control().Calls(standin::Method(&dms::DataMsgServices::queryFileTableByFileId));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].timeout_ms(), 30000);
}

// With a null channel the paged list fails at its first rpc, the Total one. It writes an error
// line naming that rpc and leaves the caller's list as it was.
TEST_F(CallShapes, ACallWithoutAChannelFailsWithALineInsteadOfTouchingIt) {
  dvdm_test::CallLogTail log;
  dms::DataUtilBeanReq req;
  QList<Rec> list{{901}};
  dvdm::CallContext none{nullptr, 10000, kSite};
  EXPECT_EQ(dvdm::pagedList(none, DV_CATALOGUE_RPC(queryFileTableBySrcIdTotal),
                            DV_CATALOGUE_RPC(queryFileTableBySrcId), req,
                            &dms::FileTableUtilBeanRsp::filetabs, convert(), list),
            RET_FAILED);
  EXPECT_EQ(ids(list), std::vector<unsigned int>{901});
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "queryFileTableBySrcIdTotal Error : pbrpc::RpcChannel is NULL"});
}

}  // namespace
