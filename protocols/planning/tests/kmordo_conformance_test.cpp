// Holds the descriptors of the generated planning code against KmOrdoMsg.table,
// and checks that the schemas of ForgeonProto load side by side in one pool.

#include "KmOrdoMsg.pb.h"
#include "testsupport/schema_table.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

const FileDescriptor* builtFile() { return KmOrdo::Void::descriptor()->file(); }

// The file, its options, every message with its fields and both services
// with their rpcs, in order; every difference names its table line.
TEST(KmOrdoConformance, BuiltDescriptorsMatchTheTable) {
  const testsupport::SchemaTable table = testsupport::LoadSchemaTable(KMORDO_TABLE_FILE);
  ASSERT_TRUE(table.error.empty()) << table.error;
  EXPECT_EQ(table.messages.size(), 113u);
  EXPECT_EQ(table.services.size(), 2u);
  for (const std::string& difference : testsupport::CompareSchema(table, builtFile()))
    ADD_FAILURE() << difference;
}

// What the schema must not have at all: imports, enums, nested types,
// extensions, oneofs, default values, field or rpc options.
TEST(KmOrdoConformance, SchemaHasNothingBeyondPlainMessagesAndServices) {
  for (const std::string& fault : testsupport::PlainSchemaFaults(builtFile()))
    ADD_FAILURE() << fault;
}

// The generated classes and the descriptors they report are the ones of the
// file, at the file's own index: the last message and both services.
TEST(KmOrdoConformance, GeneratedClassesReportTheFilesDescriptors) {
  const FileDescriptor* file = builtFile();
  ASSERT_EQ(file->message_type_count(), 113);
  EXPECT_EQ(KmOrdo::GetHalvoInfoRsp::descriptor(), file->message_type(112));
  EXPECT_EQ(KmOrdo::GetHalvoInfoRsp::descriptor()->name(), "GetHalvoInfoRsp");
  EXPECT_EQ(KmOrdo::GetHalvoInfoRsp::descriptor()->index(), 112);
  EXPECT_EQ(KmOrdo::Void::descriptor(), file->message_type(0));
  EXPECT_EQ(KmOrdo::KmOrdoServer::descriptor(), file->service(0));
  EXPECT_EQ(KmOrdo::KmOrdoServer1::descriptor(), file->service(1));
  EXPECT_EQ(KmOrdo::KmOrdoServer::descriptor(), KmOrdo::KmOrdoServer::descriptor());
  EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName("KmOrdoMsg.proto"), file);

  // Every message has its generated class registered with the generated factory.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(prototype, nullptr) << d->name();
    EXPECT_EQ(prototype->GetDescriptor(), d) << d->name();
  }
}

std::vector<std::string> forgeonSchemaFiles() {
  std::vector<std::string> names;
  std::istringstream list(FORGEON_SCHEMA_FILES);
  for (std::string name; std::getline(list, name, ',');)
    if (!name.empty()) names.push_back(name);
  return names;
}

// All schemas of ForgeonProto register in one process-wide pool when the library
// loads; a name defined twice already ends the process there. Beyond that, every
// schema must build from the pool, and none may share this schema's package:
// same-named messages of another schema are other types.
TEST(KmOrdoConformance, ForgeonSchemasLoadTogetherWithoutNameClash) {
  const std::vector<std::string> files = forgeonSchemaFiles();
  ASSERT_FALSE(files.empty());
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const FileDescriptor* ours = builtFile();
  for (const std::string& name : files) {
    const FileDescriptor* f = pool->FindFileByName(name);
    ASSERT_NE(f, nullptr)
        << name << " is compiled into ForgeonProto but does not build in the generated pool";
    if (f == ours) continue;
    EXPECT_NE(f->package(), ours->package()) << name;
    // Messages of the same name in another package are other types.
    for (int i = 0; i < f->message_type_count(); ++i) {
      const Descriptor* theirs = f->message_type(i);
      const Descriptor* same = ours->FindMessageTypeByName(theirs->name());
      if (same) {
        EXPECT_NE(same->full_name(), theirs->full_name());
      }
    }
  }
  for (int i = 0; i < ours->message_type_count(); ++i) {
    const Descriptor* d = ours->message_type(i);
    EXPECT_EQ(pool->FindMessageTypeByName(d->full_name()), d) << d->full_name();
  }
  EXPECT_EQ(pool->FindServiceByName("KmOrdo.KmOrdoServer"), ours->service(0));
  EXPECT_EQ(pool->FindServiceByName("KmOrdo.KmOrdoServer1"), ours->service(1));
}

}  // namespace
