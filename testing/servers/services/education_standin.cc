// "education": the education service. Every rpc answers what the test set
// with the control service; an rpc with no answer set is not implemented.
#include "KmScholaMsg.pb.h"
#include "standin/host.h"

namespace {
class EducationService : public KmSchola::ScholaServer {};
}  // namespace

KELMORA_STANDIN_SERVICE(education, [](standin::StandinHost& host) {
  host.AddService("education", new EducationService);
});
