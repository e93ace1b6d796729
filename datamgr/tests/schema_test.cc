// The two outside schemas as the data manager needs them: every message,
// field (number, name, label, type) and rpc of the generated code against
// the committed tables, and every field's number equal to its declared
// position, so that a caller's "#k" is the k-th declared field.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datamgr_service.pb.h"
#include "datamsg_service.pb.h"
#include "testsupport/schema_table.h"

namespace {

namespace gp = google::protobuf;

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
    const testsupport::SchemaTable table =
        testsupport::LoadSchemaTable(std::string(DVDM_SCHEMA_DIR "/") + c.table);
    ASSERT_TRUE(table.error.empty()) << table.error;
    ASSERT_FALSE(table.messages.empty());
    for (const std::string& difference : testsupport::CompareSchema(table, c.file)) {
      ADD_FAILURE() << difference;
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
