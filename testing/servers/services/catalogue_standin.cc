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
// answer set answers result 0 with nothing else (an empty catalogue), or,
// with the demo catalogue, from it.
//
// Settings (--set key=value):
//   catalogue.demo   "1": a small demo catalogue answers the rpcs of
//                    companies, users, disks, folders, files, their full paths
//                    and versions that have no answer set (see DemoCatalogue)
//   catalogue.demo.bulk  N: the demo's disk-a also holds the folders "large"
//                    (13) with "large.bin" (300), "many" (14) with N files
//                    "file-00000.dat" ... (ids from 100000) and the empty
//                    "incoming" (15), for transfers of a large file and of
//                    many small ones; the appliance's root must hold the bytes
//
// Refusals, failures, drops and delays of single calls come from the kit's
// rules; the requests are in the kit's call records. Texts such as check data
// (sqldata) are only data here.
#include <google/protobuf/descriptor.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// The demo catalogue: company "KM001" (id 7) with user "surveyor" (role 3);
// two disks on two appliances, each with its top folder, sub-folders and
// files; two versions of one application. Storage paths are relative to the
// appliance's root ("disk-a/survey/points.csv").
//
//   disk 1 "disk-a" on HV-A: folder 10 "disk-a" (top): readme.txt (100)
//                              folder 11 "survey": points.csv (101)
//                                folder 12 "images": photo-1.tif (102), photo-2.tif (103)
//   disk 2 "disk-b" on HV-B: folder 20 "disk-b" (top)
//                              folder 21 "models": model.obj (200)
//   app "app-001" (program "prog-001"): versions 1.0.0 and 1.2.0 (the latest)
class DemoCatalogue {
 public:
  explicit DemoCatalogue(int bulk) {
    if (bulk > 0) AddBulk(bulk);
    Add("queryCompanyTableByCompanyNo", [](const gp::Message& q, gp::Message* a) {
      auto& req = static_cast<const dms::CompanyUtilBeanReq&>(q);
      Company(req.companyno() == kCompanyNo, static_cast<dms::CompanyUtilBeanRsp*>(a));
    });
    Add("queryCompanyTableByCompanyID", [](const gp::Message& q, gp::Message* a) {
      auto& req = static_cast<const dms::CompanyUtilBeanReq&>(q);
      Company(req.company_id() == kCompanyId, static_cast<dms::CompanyUtilBeanRsp*>(a));
    });
    Add("queryUserTableByUserName", [](const gp::Message& q, gp::Message* a) {
      auto& req = static_cast<const dms::UserUtilBeanReq&>(q);
      auto* rsp = static_cast<dms::UserUtilBeanRsp*>(a);
      if (req.username() != "surveyor") return rsp->set_result(-1);
      rsp->set_result(0);
      rsp->mutable_usertab()->set_id(31);
      rsp->mutable_usertab()->set_username("surveyor");
      rsp->mutable_usertab()->set_roleid(3);
    });
    Add("queryDataAddress", [this](const gp::Message& q, gp::Message* a) {
      auto& req = static_cast<const dms::DataUtilBeanReq&>(q);
      auto* rsp = static_cast<dms::AddressUtilBeanRsp*>(a);
      rsp->set_result(0);
      if (req.company_id() != kCompanyId) return;
      for (const auto& d : disks_) Disk(d, rsp->add_dataaddresss());
    });
    Add("queryDataAddressByID", [this](const gp::Message& q, gp::Message* a) {
      auto& req = static_cast<const dms::DataUtilBeanReq&>(q);
      OneDisk([&](const DiskRow& d) { return d.id == req.record_id(); },
              static_cast<dms::AddressUtilBeanRsp*>(a));
    });
    Add("queryDataAddressByName", [this](const gp::Message& q, gp::Message* a) {
      auto& req = static_cast<const dms::DataUtilBeanReq&>(q);
      OneDisk(
          [&](const DiskRow& d) { return req.company_id() == kCompanyId && d.name == req.name(); },
          static_cast<dms::AddressUtilBeanRsp*>(a));
    });
    Add("querySrcTableBySrcId", [this](const gp::Message& q, gp::Message* a) {
      auto& req = static_cast<const dms::DataUtilBeanReq&>(q);
      auto* rsp = static_cast<dms::SrcTableUtilBeanRsp*>(a);
      const FolderRow* f = FindFolder(req.src_id());
      if (!f) return rsp->set_result(-1);
      rsp->set_result(0);
      Folder(*f, rsp->mutable_srctab());
    });
    Add("querySrcTableByUniqueness", [this](const gp::Message& q, gp::Message* a) {
      auto& req = static_cast<const dms::SrcTableUtilBeanReq&>(q);
      auto* rsp = static_cast<dms::SrcTableUtilBeanRsp*>(a);
      rsp->set_result(-1);
      for (const auto& f : folders_) {
        if (f.disk == req.disk_id() && f.parent == req.parent_id() && f.name == req.srcname()) {
          rsp->set_result(0);
          Folder(f, rsp->mutable_srctab());
        }
      }
    });
    auto subFolders = [this](const gp::Message& q, gp::Message* a) {
      auto& req = static_cast<const dms::DataUtilBeanReq&>(q);
      auto* rsp = static_cast<dms::SrcTableUtilBeanRsp*>(a);
      rsp->set_result(0);
      int n = 0;
      for (const auto& f : folders_) {
        if (f.parent != req.parent_src_id() || f.parent == 0) continue;
        Folder(f, rsp->add_srctabs());
        ++n;
      }
      rsp->set_total(n);
    };
    Add("querySrcTableByParentSrcIdTotal", subFolders);
    Add("querySrcTableByParentSrcId", subFolders);
    Add("queryFileTableByFileId", [this](const gp::Message& q, gp::Message* a) {
      auto& req = static_cast<const dms::DataUtilBeanReq&>(q);
      auto* rsp = static_cast<dms::FileTableUtilBeanRsp*>(a);
      const FileRow* f = FindFile(req.file_id());
      if (!f) return rsp->set_result(-1);
      rsp->set_result(0);
      File(*f, rsp->mutable_filetab());
    });
    Add("queryFileTableByFilePathId", [this](const gp::Message& q, gp::Message* a) {
      auto& req = static_cast<const dms::DataUtilBeanReq&>(q);
      auto* rsp = static_cast<dms::FileTableUtilBeanRsp*>(a);
      rsp->set_result(0);
      for (int id : req.list_file_id()) {
        if (const FileRow* f = FindFile(id)) File(*f, rsp->add_filetabs());
      }
    });
    Add("queryFileTableByName", [this](const gp::Message& q, gp::Message* a) {
      auto& req = static_cast<const dms::DataUtilBeanReq&>(q);
      auto* rsp = static_cast<dms::FileTableUtilBeanRsp*>(a);
      rsp->set_result(-1);
      for (const auto& f : files_) {
        if (f.folder == req.src_id() && f.name == req.filename()) {
          rsp->set_result(0);
          File(f, rsp->mutable_filetab());
        }
      }
    });
    auto folderFiles = [this](const gp::Message& q, gp::Message* a) {
      auto& req = static_cast<const dms::DataUtilBeanReq&>(q);
      auto* rsp = static_cast<dms::FileTableUtilBeanRsp*>(a);
      rsp->set_result(0);
      int n = 0;
      for (const auto& f : files_) {
        if (f.folder != req.src_id()) continue;
        File(f, rsp->add_filetabs());
        ++n;
      }
      rsp->set_total(n);
    };
    Add("queryFileTableBySrcIdTotal", folderFiles);
    Add("queryFileTableBySrcId", folderFiles);
    Add("getFileFullPath", [this](const gp::Message& q, gp::Message* a) {
      auto& req = static_cast<const dms::DataUtilBeanReq&>(q);
      auto* rsp = static_cast<dms::DataUtilBeanRsp*>(a);
      const FileRow* f = FindFile(req.file_id());
      if (!f) return rsp->set_result(-1);
      const FolderRow* folder = FindFolder(f->folder);
      rsp->set_result(0);
      rsp->set_path(FolderPath(*folder) + "/" + f->name);
      rsp->set_halvocode(DiskOf(folder->disk)->halvo);
    });
    Add("getFolderFullPath", [this](const gp::Message& q, gp::Message* a) {
      auto& req = static_cast<const dms::DataUtilBeanReq&>(q);
      auto* rsp = static_cast<dms::DataUtilBeanRsp*>(a);
      const FolderRow* f = FindFolder(req.src_id());
      if (!f) return rsp->set_result(-1);
      rsp->set_result(0);
      rsp->set_path(FolderPath(*f));
      rsp->set_halvocode(DiskOf(f->disk)->halvo);
    });
    auto version = [](bool latest) {
      return [latest](const gp::Message& q, gp::Message* a) {
        auto& req = static_cast<const dms::VersionBeanReq&>(q);
        auto* rsp = static_cast<dms::VersionBeanRsp*>(a);
        const bool app = req.moduleno() == "app-001" || req.programno() == "prog-001";
        const std::string no = latest ? "1.2.0" : req.versionno();
        if (!app || (no != "1.0.0" && no != "1.2.0")) return rsp->set_result(-1);
        rsp->set_result(0);
        auto* v = rsp->mutable_versiontab();
        v->set_id(no == "1.0.0" ? 1 : 2);
        v->set_field2(no);
        v->set_field3("Demo App");
        v->set_path("packages/app-001/" + no + "/app-001.pkg");
        v->set_field5(no == "1.0.0" ? "2024-01-15" : "2024-03-01");
        v->set_field6("Demo release " + no);
        v->set_field7("app-001");
      };
    };
    Add("checkNewVersionByModuleNo", version(true));
    Add("checkNewVersion", version(true));
    Add("queryVersionByVersionNoAndModuleNo", version(false));
    Add("queryVersionByVersionNoAndProgramNo", version(false));
  }

  // False when the demo has no answer for the rpc.
  bool Answer(const std::string& method, const gp::Message& request, gp::Message* response) {
    auto it = handlers_.find(method);
    if (it == handlers_.end()) return false;
    it->second(request, response);
    return true;
  }

 private:
  static constexpr const char* kCompanyNo = "KM001";
  static constexpr int kCompanyId = 7;

  struct DiskRow {
    int id;
    std::string name, path, halvo;
  };
  struct FolderRow {
    int id, disk, parent;
    std::string name;
  };
  struct FileRow {
    int id, folder;
    std::string name;
  };

  void AddBulk(int files) {
    folders_.push_back({13, 1, 10, "large"});
    folders_.push_back({14, 1, 10, "many"});
    folders_.push_back({15, 1, 10, "incoming"});
    files_.push_back({300, 13, "large.bin"});
    for (int i = 0; i < files; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "file-%05d.dat", i);
      files_.push_back({100000 + i, 14, name});
    }
  }

  using Handler = std::function<void(const gp::Message&, gp::Message*)>;
  void Add(const std::string& method, Handler h) { handlers_[method] = std::move(h); }

  static void Company(bool found, dms::CompanyUtilBeanRsp* rsp) {
    if (!found) return rsp->set_result(-1);
    rsp->set_result(0);
    rsp->mutable_companytab()->set_id(kCompanyId);
    rsp->mutable_companytab()->set_companyno(kCompanyNo);
    rsp->mutable_companytab()->set_name("Demo Survey Institute");
  }
  static void Disk(const DiskRow& d, dms::DataAddressBean* b) {
    b->set_id(d.id);
    b->set_path(d.path);
    b->set_name(d.name);
    b->set_second_id(d.id * 10);
    b->set_halvocode(d.halvo);
  }
  static void Folder(const FolderRow& f, dms::SrcTableBean* b) {
    b->set_id(f.id);
    b->set_parent_id(f.parent);
    b->set_name(f.name);
    b->set_disk_id(f.disk);
  }
  static void File(const FileRow& f, dms::FileTableBean* b) {
    b->set_id(f.id);
    b->set_second_id(f.folder);
    b->set_name(f.name);
  }
  template <class Match>
  void OneDisk(Match match, dms::AddressUtilBeanRsp* rsp) {
    rsp->set_result(-1);
    for (const auto& d : disks_) {
      if (!match(d)) continue;
      rsp->set_result(0);
      Disk(d, rsp->mutable_dataaddress());
    }
  }
  const DiskRow* DiskOf(int id) const {
    for (const auto& d : disks_)
      if (d.id == id) return &d;
    return nullptr;
  }
  const FolderRow* FindFolder(int id) const {
    for (const auto& f : folders_)
      if (f.id == id) return &f;
    return nullptr;
  }
  const FileRow* FindFile(int id) const {
    for (const auto& f : files_)
      if (f.id == id) return &f;
    return nullptr;
  }
  // The disk's path for its top folder, then the names below it.
  std::string FolderPath(const FolderRow& f) const {
    if (f.parent == 0) return DiskOf(f.disk)->path;
    return FolderPath(*FindFolder(f.parent)) + "/" + f.name;
  }

  const std::vector<DiskRow> disks_ = {{1, "disk-a", "disk-a", "HV-A"},
                                       {2, "disk-b", "disk-b", "HV-B"}};
  std::vector<FolderRow> folders_ = {{10, 1, 0, "disk-a"},
                                     {11, 1, 10, "survey"},
                                     {12, 1, 11, "images"},
                                     {20, 2, 0, "disk-b"},
                                     {21, 2, 20, "models"}};
  std::vector<FileRow> files_ = {{100, 10, "readme.txt"},
                                 {101, 11, "points.csv"},
                                 {102, 12, "photo-1.tif"},
                                 {103, 12, "photo-2.tif"},
                                 {200, 21, "model.obj"}};
  std::map<std::string, Handler> handlers_;
};

class CatalogueStandin : public dms::DataMsgServices {
 public:
  CatalogueStandin(std::shared_ptr<Answers> answers, bool demo, int bulk)
      : answers_(std::move(answers)), demo_(demo ? new DemoCatalogue(bulk) : nullptr) {}

  void CallMethod(const gp::MethodDescriptor* method, gp::RpcController*,
                  const gp::Message* request, gp::Message* response, gp::Closure* done) override {
    std::string answer;
    if (answers_->Get(method->name(), &answer)) {
      response->ParsePartialFromString(answer);
    } else if (!demo_ || !demo_->Answer(method->name(), *request, response)) {
      const gp::FieldDescriptor* result = response->GetDescriptor()->FindFieldByName("result");
      if (result) response->GetReflection()->SetInt32(response, result, 0);
    }
    if (const auto* req = dynamic_cast<const dms::DataUtilBeanReq*>(request)) {
      if (req->has_page_start() && req->has_page_size()) {
        KeepPage(response, req->page_start(), req->page_size());
      }
    }
    done->Run();
  }

 private:
  std::shared_ptr<Answers> answers_;
  std::unique_ptr<DemoCatalogue> demo_;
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
  host.AddService("catalogue",
                  new CatalogueStandin(answers, host.Setting("catalogue.demo") == "1",
                                       std::atoi(host.Setting("catalogue.demo.bulk").c_str())));
  host.AddService("catalogue.control", new CatalogueControl(answers));
});
