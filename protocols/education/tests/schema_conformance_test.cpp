// Holds the descriptors built into ForgeonProto against KmScholaMsg.table:
// the file, its options, the messages in declaration order, every field's
// number, name, label and type, and the service's rpcs in order. Each
// difference is reported on its own, naming the table line it concerns.
#include "testsupport/schema_table.h"

#include "KmScholaMsg.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

const FileDescriptor* educationFile() { return KmSchola::Void::descriptor()->file(); }

const testsupport::SchemaTable& table() {
  static const testsupport::SchemaTable t = testsupport::LoadSchemaTable(KMSCHOLA_TABLE_FILE);
  return t;
}

TEST(EducationSchemaConformance, TableLoads) {
  ASSERT_TRUE(table().error.empty()) << table().error;
  EXPECT_EQ(table().messages.size(), 128u);
  ASSERT_EQ(table().services.size(), 1u);
  EXPECT_EQ(table().services[0].name, "ScholaServer");
  EXPECT_EQ(table().services[0].rpcs.size(), 26u);
}

TEST(EducationSchemaConformance, FileHeaderAndOptions) {
  const FileDescriptor* file = educationFile();
  EXPECT_EQ(file->name(), "KmScholaMsg.proto");
  EXPECT_EQ(file->package(), "KmSchola");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file, DescriptorPool::generated_pool()->FindFileByName("KmScholaMsg.proto"));
  EXPECT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->service(0), KmSchola::ScholaServer::descriptor());

  const auto& options = file->options();
  EXPECT_EQ(options.java_outer_classname(), "KmScholaService");
  EXPECT_TRUE(options.cc_generic_services());
  EXPECT_TRUE(options.java_generic_services());
}

TEST(EducationSchemaConformance, BuiltDescriptorsMatchTheTable) {
  for (const std::string& difference : testsupport::CompareSchema(table(), educationFile()))
    ADD_FAILURE() << difference;
}

// The schema has no imports, enums, nested types, extensions, oneofs,
// default values, packed fields or options on messages, fields and rpcs.
TEST(EducationSchemaConformance, NothingBeyondPlainMessagesAndOneService) {
  for (const std::string& fault : testsupport::PlainSchemaFaults(educationFile()))
    ADD_FAILURE() << fault;
}

}  // namespace
