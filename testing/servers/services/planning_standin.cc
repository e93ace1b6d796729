// "planning": both planning services. Every rpc answers what the test set
// with the control service; an rpc with no answer set is not implemented.
#include "KmOrdoMsg.pb.h"
#include "standin/host.h"

namespace {
class PlanningService : public KmOrdo::KmOrdoServer {};
class PlanningService1 : public KmOrdo::KmOrdoServer1 {};
}  // namespace

KELMORA_STANDIN_SERVICE(planning, [](standin::StandinHost& host) {
  host.AddService("planning", new PlanningService);
  host.AddService("planning1", new PlanningService1);
});
