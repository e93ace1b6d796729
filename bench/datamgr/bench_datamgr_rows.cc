// bench_datamgr_rows: a paged DLG list of a data type (100,000 rows in ten
// pages; --quick 20,000 in two) from the stand-in catalogue over pbrpc,
// converted into image rows by CDvDataMgr::getDlgByTypeID, side by side in
// the same run with the same count and page calls made directly on the stub
// without conversion. Prints rows per second of both, the ratio of the
// converted to the bare rate, the rows' own size and the peak memory that
// the converted list added. Asserts nothing about speed; fails when a call
// fails or a row count differs.
#include <unistd.h>

#include <QList>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "datamgr/DvDataMgr.h"
#include "datamsg_service.pb.h"
#include "datamsg_standin.pb.h"
#include "dvcommon/ProcStat.h"
#include "dvlogger/DvLogger.h"
#include "pbrpc/pbrpc.h"
#include "standin/process.h"

namespace dms = datamsgserver;
using Clock = std::chrono::steady_clock;

namespace {

// Peak memory from now on: the high-water mark is reset by writing 5 to
// clear_refs (Linux 4.0 and later).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool setAnswer(pbrpc::RpcChannel* channel, const std::string& method,
               const google::protobuf::Message& rsp) {
  dms::standin::SetAnswerReq req;
  req.set_method(method);
  rsp.SerializePartialToString(req.mutable_response());
  dms::standin::CatalogueStandinControl_Stub stub(channel);
  pbrpc::RpcController cntl;
  cntl.SetTimeout(120000);
  dms::standin::ControlRsp out;
  stub.SetAnswer(&cntl, &req, &out, nullptr);
  return !cntl.Failed() && out.result() == 0;
}

// A DLG bean with every field set as the catalogue sends them: whole
// numbers, numbers as texts, short names (short, so that the whole list
// fits one answer that the stand-in is given).
void fillDlg(dms::DataSrcDlgBean* bean, int id) {
  const auto* d = bean->GetDescriptor();
  const auto* r = bean->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT32) {
      r->SetInt32(bean, f, id);
    } else if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
      r->SetString(bean, f, (i % 3 == 0) ? "J50" : "1.5");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int rows = quick ? 20000 : 100000;
  CDvLogger::GetSinglePton();

  standin::StandinProcess standin({"catalogue", "planning"});
  if (!standin.Start()) {
    std::fprintf(stderr, "cannot start %s\n", standin::StandinProcess::ExecutablePath().c_str());
    return 1;
  }
  pbrpc::RpcClient client;
  pbrpc::RpcChannel channel(&client, standin.address());

  dms::CompanyUtilBeanRsp company;
  company.set_result(0);
  company.mutable_companytab()->set_id(7);
  dms::UserUtilBeanRsp user;
  user.set_result(0);
  user.mutable_usertab()->set_roleid(1);
  dms::DlgUtilBeanRsp total, pages;
  total.set_result(0);
  total.set_total(rows);
  pages.set_result(0);
  for (int i = 0; i < rows; ++i) fillDlg(pages.add_datasrcdlgs(), i + 1);
  if (!setAnswer(&channel, "queryCompanyTableByCompanyNo", company) ||
      !setAnswer(&channel, "queryUserTableByUserName", user) ||
      !setAnswer(&channel, "queryDataSrcDlgByTypeIDTotal", total) ||
      !setAnswer(&channel, "queryDataSrcDlgByTypeID", pages)) {
    std::fprintf(stderr, "the stand-in refused the answers\n");
    return 1;
  }
  pages.Clear();

  CDvDataMgr& mgr = CDvDataMgr::GetSingleTon();
  if (mgr.initDataMgr(&channel, &channel, "bench-token", "surveyor", "KM001", 120000) != 0) {
    std::fprintf(stderr, "initDataMgr failed\n");
    return 1;
  }

  // Bare: the count and the pages on the stub, each answer parsed and dropped.
  const auto bareStart = Clock::now();
  long bareRows = 0;
  {
    dms::DataMsgServices_Stub stub(&channel);
    dms::DataUtilBeanReq req;
    req.set_type_id(3);
    dms::DlgUtilBeanRsp rsp;
    pbrpc::RpcController cntl;
    cntl.SetTimeout(120000);
    stub.queryDataSrcDlgByTypeIDTotal(&cntl, &req, &rsp, nullptr);
    const int count = rsp.total();
    for (int start = 0; !cntl.Failed() && start < count; start += 10000) {
      cntl.Reset();
      cntl.SetTimeout(120000);
      req.set_page_start(start);
      req.set_page_size(10000);
      stub.queryDataSrcDlgByTypeID(&cntl, &req, &rsp, nullptr);
      bareRows += rsp.datasrcdlgs_size();
    }
    if (cntl.Failed()) {
      std::fprintf(stderr, "bare page failed: %s\n", cntl.ErrorText().c_str());
      return 1;
    }
  }
  const double bareSeconds = std::chrono::duration<double>(Clock::now() - bareStart).count();

  // Converted: the same calls through the data manager into image rows.
  const long rssBefore = dvcommon::readProcStatusKib(::getpid(), "VmRSS:");
  resetPeak();
  const auto rowsStart = Clock::now();
  QList<tagImageData> list;
  const ENUM_RET_TYPE result = mgr.getDlgByTypeID(3, list);
  const double rowsSeconds = std::chrono::duration<double>(Clock::now() - rowsStart).count();
  const long peak = dvcommon::readProcStatusKib(::getpid(), "VmHWM:");
  if (result != RET_SUCCESS || list.size() != rows || bareRows != rows) {
    std::fprintf(stderr, "rows: %d converted (result %d), %ld bare, %d expected\n",
                 static_cast<int>(list.size()), static_cast<int>(result), bareRows, rows);
    return 1;
  }

  const double bareRate = rows / bareSeconds, rowsRate = rows / rowsSeconds;
  const double own = static_cast<double>(rows) * sizeof(tagImageData) / (1024.0 * 1024.0);
  const double added = (peak - rssBefore) / 1024.0;
  std::printf("DLG rows of a data type: %d rows in %d pages, %zu bytes per row\n", rows,
              (rows + 9999) / 10000, sizeof(tagImageData));
  std::printf("  bare page calls        %10.0f rows/s  (%.3f s)\n", bareRate, bareSeconds);
  std::printf("  converted image rows   %10.0f rows/s  (%.3f s)\n", rowsRate, rowsSeconds);
  std::printf("  ratio converted/bare   %10.2f  (target 0.50 or better)\n", rowsRate / bareRate);
  std::printf("  rows' own size         %10.1f MiB\n", own);
  std::printf("  peak memory added      %10.1f MiB  (%.2f x the rows; target 2.00 or less)\n",
              added, added / own);
  std::fflush(stdout);
  standin.Stop();
  // The facade singleton ends the transfer library at exit, which logs
  // through the hub client's log after that is gone; leave without it.
  std::_Exit(0);
}
