// Holds the descriptors built into ForgeonProto against KmScholaMsg.table:
// the messages in declaration order, every field's number, name, label and
// type, and the service's rpcs in order. Each difference is reported on its
// own, naming the message, field or rpc it concerns.
#include "schema_table.h"

#include "KmScholaMsg.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::ServiceDescriptor;

const FileDescriptor* educationFile() {
  return KmSchola::Void::descriptor()->file();
}

const schema_table::Table& table() {
  static const schema_table::Table t = schema_table::load(KMSCHOLA_TABLE_FILE);
  return t;
}

// "name label type" of a built field, in the table's words. A message type of
// this file is written by its short name, any other by its full name, so a
// field that pointed into another schema would show up as a difference.
std::string describe(const FieldDescriptor* f) {
  return f->name() + " " + schema_table::labelName(f) + " " +
         schema_table::typeName(f, educationFile());
}

std::string describe(const schema_table::Field& f) {
  return f.name + " " + f.label + " " + f.type;
}

// Names of the fields set in an options message.
std::set<std::string> setOptions(const Message& options) {
  std::vector<const FieldDescriptor*> fields;
  options.GetReflection()->ListFields(options, &fields);
  std::set<std::string> names;
  for (const FieldDescriptor* f : fields) names.insert(f->name());
  return names;
}

TEST(EducationSchemaConformance, TableLoads) {
  ASSERT_TRUE(table().error.empty()) << table().error;
  EXPECT_EQ(table().messages.size(), 128u);
  EXPECT_EQ(table().service, "ScholaServer");
  EXPECT_EQ(table().rpcs.size(), 26u);
}

TEST(EducationSchemaConformance, FileHeaderAndOptions) {
  const FileDescriptor* file = educationFile();
  EXPECT_EQ(file->name(), "KmScholaMsg.proto");
  EXPECT_EQ(file->package(), "KmSchola");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file, DescriptorPool::generated_pool()->FindFileByName("KmScholaMsg.proto"));
  EXPECT_EQ(file->dependency_count(), 0) << "the education schema imports nothing";
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 1);

  const auto& options = file->options();
  EXPECT_EQ(setOptions(options),
            (std::set<std::string>{"java_outer_classname", "cc_generic_services",
                                   "java_generic_services"}));
  EXPECT_EQ(options.java_outer_classname(), "KmScholaService");
  EXPECT_TRUE(options.cc_generic_services());
  EXPECT_TRUE(options.java_generic_services());
}

TEST(EducationSchemaConformance, MessagesInDeclarationOrder) {
  ASSERT_TRUE(table().error.empty()) << table().error;
  const FileDescriptor* file = educationFile();
  const auto& expected = table().messages;
  const int count = std::max<int>(file->message_type_count(), expected.size());
  for (int i = 0; i < count; ++i) {
    const std::string want = i < int(expected.size()) ? expected[i].name : "(none)";
    const std::string got = i < file->message_type_count() ? file->message_type(i)->name() : "(none)";
    EXPECT_EQ(want, got) << "message at declaration order " << i + 1;
  }
}

TEST(EducationSchemaConformance, FieldsOfEveryMessage) {
  ASSERT_TRUE(table().error.empty()) << table().error;
  const FileDescriptor* file = educationFile();
  for (const schema_table::Message& m : table().messages) {
    const Descriptor* d = file->FindMessageTypeByName(m.name);
    if (!d) {
      ADD_FAILURE() << "KmSchola." << m.name << " (table line " << m.line << ") is not built";
      continue;
    }
    // Field by field, keyed by number, so one missing or extra field is
    // reported alone instead of shifting every field after it.
    std::map<int, std::string> want, got;
    for (const schema_table::Field& f : m.fields) want[f.number] = describe(f);
    for (int i = 0; i < d->field_count(); ++i) got[d->field(i)->number()] = describe(d->field(i));
    std::set<int> numbers;
    for (const auto& [n, s] : want) numbers.insert(n);
    for (const auto& [n, s] : got) numbers.insert(n);
    for (int n : numbers) {
      const std::string w = want.count(n) ? want[n] : "(absent)";
      const std::string g = got.count(n) ? got[n] : "(absent)";
      EXPECT_EQ(w, g) << "KmSchola." << m.name << " field " << n << " (table line " << m.line << ")";
    }
    // Declaration order is number order: fields 1, 2, 3 ... as in the table.
    for (int i = 0; i < d->field_count() && i < int(m.fields.size()); ++i)
      EXPECT_EQ(d->field(i)->number(), m.fields[i].number)
          << "KmSchola." << m.name << " declares its fields out of order at position " << i + 1;
  }
}

TEST(EducationSchemaConformance, ServiceAndRpcsInOrder) {
  ASSERT_TRUE(table().error.empty()) << table().error;
  const FileDescriptor* file = educationFile();
  ASSERT_EQ(file->service_count(), 1);
  const ServiceDescriptor* s = file->service(0);
  EXPECT_EQ(s->name(), table().service);
  EXPECT_EQ(s, KmSchola::ScholaServer::descriptor());
  const auto& expected = table().rpcs;
  const int count = std::max<int>(s->method_count(), expected.size());
  for (int i = 0; i < count; ++i) {
    std::string want = "(none)", got = "(none)";
    if (i < int(expected.size()))
      want = expected[i].name + "(" + expected[i].request + ") returns (" + expected[i].response + ")";
    if (i < s->method_count()) {
      const auto* m = s->method(i);
      got = m->name() + "(" + schema_table::messageName(m->input_type(), file) + ") returns (" +
            schema_table::messageName(m->output_type(), file) + ")";
      EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
    }
    EXPECT_EQ(want, got) << "rpc " << i + 1 << " (method index " << i << ")";
  }
}

// The schema has no nested types, enums, extensions, oneofs, default values,
// packed fields or options on messages and fields.
TEST(EducationSchemaConformance, NoNestingDefaultsOrFieldOptions) {
  const FileDescriptor* file = educationFile();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->full_name());
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    EXPECT_EQ(d->extension_range_count(), 0);
    EXPECT_EQ(d->extension_count(), 0);
    EXPECT_EQ(d->oneof_decl_count(), 0);
    EXPECT_TRUE(setOptions(d->options()).empty());
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      EXPECT_FALSE(f->has_default_value()) << f->name();
      EXPECT_FALSE(f->is_packed()) << f->name();
      EXPECT_TRUE(setOptions(f->options()).empty()) << f->name();
    }
  }
}

}  // namespace
