// The shapes of the catalogue queries, once for every record member:
//
//   single record      one rpc; -2 fails (0), -1 is no record (2), any other
//                      result fills the caller's record (1)
//   list               one rpc; as above, the rows appended (1); the list is
//                      untouched on every failure
//   paged list         a ...Total rpc (only 0 succeeds), then pages of 10000
//                      rows; a failed page empties the list
//   list by data and mark
//                      one rpc; -2 and -1 empty the list
//   first of list      one rpc; only 0 succeeds; the first row fills the record
//
// Each writes the failure lines of its rpcs ("<rpc> Error : %s",
// "<rpc> Result Error", "<rpc> Result NULL"); the member writes its Enter and
// Leave lines around it (CallFrame). Rows of a list are converted into one
// scratch item that serves the whole call and is zero at its start.
#pragma once

#include <QList>

#include "core/ServiceCall.h"
#include "datamgr/DvDataMgr.h"
#include "datamsg_service.pb.h"

namespace dvdm {

constexpr int kPageRows = 10000;

enum class Verdict {
  kFailed,    // no answer (transport, time-out, no channel)
  kError,     // the service answered with an error result
  kNoRecord,  // the service answered that there is no record
  kSuccess,
};

// How a result code reads.
enum class ResultRule {
  kRecord,  // -2 error, -1 no record, any other value success
  kZero,    // 0 success, any other value an error
};

// Judges a result and writes "<rpc> Result Error" or "<rpc> Result NULL".
Verdict judge(const LogSite& site, const char* rpc, int result, ResultRule rule);

// send() and judge() in one.
template <class Stub, class Req, class Rsp>
Verdict call(const CallContext& ctx, const Rpc<Stub, Req, Rsp>& rpc, const Req& req, Rsp& rsp,
             ResultRule rule) {
  if (!send(ctx, rpc, req, rsp)) return Verdict::kFailed;
  return judge(ctx.site, rpc.name, rsp.result(), rule);
}

// The ENUM_RET_TYPE of a verdict.
inline ENUM_RET_TYPE retType(Verdict v) {
  switch (v) {
    case Verdict::kSuccess:
      return RET_SUCCESS;
    case Verdict::kNoRecord:
      return RET_NO_RECORD;
    default:
      return RET_FAILED;
  }
}

// Rows of image-row lists carry their record kind; a plain record has none.
// The image-row type specialises this.
template <class Item>
struct RowKind {
  static void set(Item&, int) {}
};

template <class Rsp, class Bean>
using Beans = const google::protobuf::RepeatedPtrField<Bean>& (Rsp::*)() const;
template <class Rsp, class Bean>
using OneBean = const Bean& (Rsp::*)() const;

template <class Rsp, class Bean, class Item, class Convert>
void appendRows(const Rsp& rsp, Beans<Rsp, Bean> beans, Convert& convert, Item& scratch,
                QList<Item>& out) {
  for (const Bean& bean : (rsp.*beans)()) {
    convert(bean, scratch);
    out.append(scratch);
  }
}

// Single record. An answer without its bean fills the record as from a bean
// with every field absent.
template <class Stub, class Req, class Rsp, class Bean, class Record, class Convert>
ENUM_RET_TYPE singleRecord(const CallContext& ctx, const Rpc<Stub, Req, Rsp>& rpc, const Req& req,
                           OneBean<Rsp, Bean> bean, Convert convert, Record& out) {
  Rsp rsp;
  const Verdict v = call(ctx, rpc, req, rsp, ResultRule::kRecord);
  if (v == Verdict::kSuccess) convert((rsp.*bean)(), out);
  return retType(v);
}

// List of one rpc. rowKind is set on the scratch item once the answer is in.
template <class Stub, class Req, class Rsp, class Bean, class Item, class Convert>
ENUM_RET_TYPE list(const CallContext& ctx, const Rpc<Stub, Req, Rsp>& rpc, const Req& req,
                   Beans<Rsp, Bean> beans, Convert convert, QList<Item>& out, int rowKind = -1) {
  Rsp rsp;
  const Verdict v = call(ctx, rpc, req, rsp, ResultRule::kRecord);
  if (v != Verdict::kSuccess) return retType(v);
  Item scratch{};
  RowKind<Item>::set(scratch, rowKind);
  appendRows(rsp, beans, convert, scratch, out);
  return RET_SUCCESS;
}

// Paged list: the Total rpc with the key, then pages (#8 start, #9 10000) in
// the same request until the rows received reach the count. A page that
// succeeds without rows before the count is reached ends the paging with the
// rows received (asking again for the same start would never end).
template <class Stub, class Rsp, class Bean, class Item, class Convert>
ENUM_RET_TYPE pagedList(const CallContext& ctx,
                        const Rpc<Stub, datamsgserver::DataUtilBeanReq, Rsp>& totalRpc,
                        const Rpc<Stub, datamsgserver::DataUtilBeanReq, Rsp>& pageRpc,
                        datamsgserver::DataUtilBeanReq& req, Beans<Rsp, Bean> beans,
                        Convert convert, QList<Item>& out, int rowKind = -1) {
  Rsp rsp;
  const Verdict total = call(ctx, totalRpc, req, rsp, ResultRule::kZero);
  if (total != Verdict::kSuccess) return RET_FAILED;
  const int count = rsp.total();
  if (count < 1) return RET_SUCCESS;

  Item scratch{};
  RowKind<Item>::set(scratch, rowKind);
  int start = 0;
  while (start < count) {
    req.set_page_start(start);
    req.set_page_size(kPageRows);
    const Verdict page = call(ctx, pageRpc, req, rsp, ResultRule::kRecord);
    if (page != Verdict::kSuccess) {
      out.clear();
      return retType(page);
    }
    const int rows = ((rsp.*beans)()).size();
    appendRows(rsp, beans, convert, scratch, out);
    if (rows == 0) break;
    start += rows;
  }
  return RET_SUCCESS;
}

// List by data and mark: one rpc; -2 and -1 empty the caller's list.
template <class Stub, class Req, class Rsp, class Bean, class Item, class Convert>
ENUM_RET_TYPE listByDataAndMark(const CallContext& ctx, const Rpc<Stub, Req, Rsp>& rpc,
                                const Req& req, Beans<Rsp, Bean> beans, Convert convert,
                                QList<Item>& out) {
  Rsp rsp;
  const Verdict v = call(ctx, rpc, req, rsp, ResultRule::kRecord);
  if (v == Verdict::kError || v == Verdict::kNoRecord) out.clear();
  if (v != Verdict::kSuccess) return retType(v);
  Item scratch{};
  appendRows(rsp, beans, convert, scratch, out);
  return RET_SUCCESS;
}

// First of list: only result 0 succeeds, and only with a row; an answer
// without rows writes "<rpc> Result NULL" and leaves the record.
template <class Stub, class Req, class Rsp, class Bean, class Record, class Convert>
bool firstOfList(const CallContext& ctx, const Rpc<Stub, Req, Rsp>& rpc, const Req& req,
                 Beans<Rsp, Bean> beans, Convert convert, Record& out) {
  Rsp rsp;
  if (call(ctx, rpc, req, rsp, ResultRule::kZero) != Verdict::kSuccess) return false;
  if (((rsp.*beans)()).empty()) {
    DV_LOG_FOR(ctx.site, "%s Result NULL", rpc.name);
    return false;
  }
  convert(((rsp.*beans)()).Get(0), out);
  return true;
}

}  // namespace dvdm
