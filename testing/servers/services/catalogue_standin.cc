// "catalogue": the data-catalogue service (datamsgserver.DataMsgServices).
// The data manager finds the planning service (KmOrdo.KmOrdoServer, for the
// appliances) behind the same channel: host "catalogue,planning" together.
//
// Every catalogue rpc answers what the test set for it through the control
// service hosted beside it (datamsgserver.standin.CatalogueStandinControl,
// "catalogue.control"): the whole response, result, total and beans. A request
// that carries page_start and page_size (DataUtilBeanReq #8 and #9) receives
// only the rows [page_start, page_start + page_size) of the answer's lists, so
// one answer of 25000 beans serves every page of a paged list. An rpc with no
// answer set answers result 0 with nothing else (an empty catalogue).
//
// Refusals, failures, drops and delays of single calls come from the kit's
// rules; the requests are in the kit's call records. Texts such as check data
// (sqldata) are only data here.
#include <google/protobuf/descriptor.h>

#include <map>
#include <mutex>
#include <string>

#include "datamsg_service.pb.h"
#include "datamsg_standin.pb.h"
#include "standin/host.h"

namespace {

namespace gp = google::protobuf;
namespace dms = datamsgserver;

// The answers set by tests, by rpc name.
class Answers {
 public:
  void Set(const std::string& method, const std::string& response) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[method] = response;
  }
  void Clear(const std::string& method) {
    std::lock_guard<std::mutex> lock(mu_);
    if (method.empty()) {
      answers_.clear();
    } else {
      answers_.erase(method);
    }
  }
  bool Get(const std::string& method, std::string* response) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = answers_.find(method);
    if (it == answers_.end()) return false;
    *response = it->second;
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
};

// Keeps the rows [start, start + size) of every repeated message field.
void KeepPage(gp::Message* response, int start, int size) {
  const gp::Descriptor* d = response->GetDescriptor();
  const gp::Reflection* r = response->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    if (!f->is_repeated() || f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const int total = r->FieldSize(*response, f);
    const int from = start < 0 ? 0 : (start > total ? total : start);
    const int to = size < 0 ? from : (size > total - from ? total : from + size);
    for (int k = from; k < to; ++k) r->SwapElements(response, f, k - from, k);
    for (int n = total; n > to - from; --n) r->RemoveLast(response, f);
  }
}

class CatalogueStandin : public dms::DataMsgServices {
 public:
  explicit CatalogueStandin(std::shared_ptr<Answers> answers) : answers_(std::move(answers)) {}

  void CallMethod(const gp::MethodDescriptor* method, gp::RpcController*,
                  const gp::Message* request, gp::Message* response, gp::Closure* done) override {
    std::string answer;
    if (answers_->Get(method->name(), &answer)) {
      response->ParsePartialFromString(answer);
      if (const auto* req = dynamic_cast<const dms::DataUtilBeanReq*>(request)) {
        if (req->has_page_start() && req->has_page_size()) {
          KeepPage(response, req->page_start(), req->page_size());
        }
      }
    } else {
      const gp::FieldDescriptor* result = response->GetDescriptor()->FindFieldByName("result");
      if (result) response->GetReflection()->SetInt32(response, result, 0);
    }
    done->Run();
  }

 private:
  std::shared_ptr<Answers> answers_;
};

class CatalogueControl : public dms::standin::CatalogueStandinControl {
 public:
  explicit CatalogueControl(std::shared_ptr<Answers> answers) : answers_(std::move(answers)) {}

  void SetAnswer(gp::RpcController*, const dms::standin::SetAnswerReq* req,
                 dms::standin::ControlRsp* rsp, gp::Closure* done) override {
    if (!dms::DataMsgServices::descriptor()->FindMethodByName(req->method())) {
      rsp->set_result(1);
      rsp->set_error_message("no rpc named " + req->method());
    } else {
      answers_->Set(req->method(), req->response());
      rsp->set_result(0);
    }
    done->Run();
  }

  void ClearAnswers(gp::RpcController*, const dms::standin::ClearAnswersReq* req,
                    dms::standin::ControlRsp* rsp, gp::Closure* done) override {
    answers_->Clear(req->method());
    rsp->set_result(0);
    done->Run();
  }

 private:
  std::shared_ptr<Answers> answers_;
};

}  // namespace

KELMORA_STANDIN_SERVICE(catalogue, [](standin::StandinHost& host) {
  auto answers = std::make_shared<Answers>();
  host.AddService("catalogue", new CatalogueStandin(answers));
  host.AddService("catalogue.control", new CatalogueControl(answers));
});
