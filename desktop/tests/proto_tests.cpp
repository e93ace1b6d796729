// The app-store protocol as generated into KelmoraDeskProto, which the
// desktop and the app-store stand-in share: its shape against the schema
// table, so that a renumbered field or a moved rpc fails here and not only
// at a real app-store server.
#include <google/protobuf/descriptor.h>

#include <gtest/gtest.h>

#include <string>

#include "kelmoradesk.pb.h"
#include "testsupport/schema_table.h"

namespace {

namespace pb = google::protobuf;

TEST(AppStoreSchema, MatchesTheTable) {
  const testsupport::SchemaTable table = testsupport::LoadSchemaTable(KELMORADESK_SCHEMA_TABLE);
  ASSERT_TRUE(table.error.empty()) << table.error;
  ASSERT_EQ(table.messages.size(), 15u);
  ASSERT_EQ(table.services.size(), 1u);
  ASSERT_EQ(table.services[0].rpcs.size(), 7u);

  const pb::FileDescriptor* file =
      pb::DescriptorPool::generated_pool()->FindFileByName("kelmoradesk.proto");
  ASSERT_NE(file, nullptr);
  for (const std::string& difference : testsupport::CompareSchema(table, file))
    ADD_FAILURE() << difference;
  for (const std::string& fault : testsupport::PlainSchemaFaults(file)) ADD_FAILURE() << fault;
  // The stub the desktop calls is the generated one of that service.
  ASSERT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->service(0), kelmoradesk::KelmoDeskService1::descriptor());
}

}  // namespace
