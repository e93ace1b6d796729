// The two outside schemas as the data manager needs them: every message,
// field (number, name, label, type) and rpc of the generated code against
// the committed tables, and every field's number equal to its declared
// position, so that a caller's "#k" is the k-th declared field.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "datamgr_service.pb.h"
#include "datamsg_service.pb.h"

namespace {

namespace gp = google::protobuf;

std::string labelName(const gp::FieldDescriptor* f) {
  return f->is_repeated() ? "repeated" : f->is_required() ? "required" : "optional";
}

std::string typeName(const gp::FieldDescriptor* f) {
  if (f->message_type()) {
    return f->message_type()->file() == f->file() ? f->message_type()->name()
                                                  : f->message_type()->full_name();
  }
  return f->type_name();
}

// The lines of the table in the words of the built file, in the same order.
std::vector<std::string> describe(const gp::FileDescriptor* file) {
  std::vector<std::string> out;
  out.push_back("file " + file->name() + " proto2 " + file->package());
  out.push_back(std::string("option cc_generic_services ") +
                (file->options().cc_generic_services() ? "true" : "false"));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const gp::Descriptor* m = file->message_type(i);
    out.push_back("message " + m->name());
    for (int k = 0; k < m->field_count(); ++k) {
      const gp::FieldDescriptor* f = m->field(k);
      out.push_back("field " + std::to_string(f->number()) + " " + f->name() + " " + labelName(f) +
                    " " + typeName(f));
    }
  }
  for (int i = 0; i < file->service_count(); ++i) {
    const gp::ServiceDescriptor* s = file->service(i);
    out.push_back("service " + s->name());
    for (int k = 0; k < s->method_count(); ++k) {
      const gp::MethodDescriptor* r = s->method(k);
      out.push_back("rpc " + r->name() + " " + r->input_type()->name() + " " +
                    r->output_type()->name());
    }
  }
  return out;
}

// The table's lines without comments, blank lines and indentation.
std::vector<std::string> readTable(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string word, joined;
    while (words >> word) joined += (joined.empty() ? "" : " ") + word;
    if (!joined.empty() && joined[0] != '#') out.push_back(joined);
  }
  return out;
}

struct SchemaCase {
  const char* table;
  const gp::FileDescriptor* file;
};

TEST(Schemas, TheGeneratedCodeHoldsEveryLineOfItsTableAndNumbersFieldsByPosition) {
  const std::vector<SchemaCase> cases = {
      {"datamsg_service.table", datamsgserver::DataMsgServices::descriptor()->file()},
      {"datamgr_service.table", datamgrserver::DataMgrServices::descriptor()->file()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const std::vector<std::string> table = readTable(std::string(DVDM_SCHEMA_DIR "/") + c.table);
    ASSERT_FALSE(table.empty());
    const std::vector<std::string> built = describe(c.file);
    int differences = 0;
    for (size_t i = 0; i < std::max(built.size(), table.size()) && differences < 10; ++i) {
      const std::string want = i < table.size() ? table[i] : "(nothing)";
      const std::string got = i < built.size() ? built[i] : "(nothing)";
      if (want != got) {
        ADD_FAILURE() << "table line " << i + 1 << " of its entries: " << want
                      << "\n  built: " << got;
        ++differences;
      }
    }
    for (int i = 0; i < c.file->message_type_count(); ++i) {
      const gp::Descriptor* m = c.file->message_type(i);
      for (int k = 0; k < m->field_count(); ++k) {
        EXPECT_EQ(m->field(k)->number(), k + 1) << m->name() << "." << m->field(k)->name();
      }
    }
  }
}

}  // namespace
