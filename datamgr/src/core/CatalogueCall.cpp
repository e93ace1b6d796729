/*
 * Turns an rpc's result code into a verdict and writes any failure line under the member's opening
 * statement.
 */
#include "core/CatalogueCall.h"

namespace dvdm {

Verdict judge(const LogSite& site, const char* rpc, int result, ResultRule rule) {
  // Example: result 5 succeeds under kRecord but is an error under kZero.
  if (rule == ResultRule::kZero) {
    if (result == 0) return Verdict::kSuccess;
    DV_LOG_FOR(site, "%s Result Error", rpc);
    return Verdict::kError;
  }
  if (result == -2) {
    DV_LOG_FOR(site, "%s Result Error", rpc);
    return Verdict::kError;
  }
  if (result == -1) {
    DV_LOG_FOR(site, "%s Result NULL", rpc);
    return Verdict::kNoRecord;
  }
  return Verdict::kSuccess;
}

}  // namespace dvdm
