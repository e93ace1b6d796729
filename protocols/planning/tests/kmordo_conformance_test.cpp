// Holds the descriptors of the generated planning code against KmOrdoMsg.table,
// and checks that the schemas of ForgeonProto load side by side in one pool.

#include "KmOrdoMsg.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

struct TableLine {
  int number = 0;                  // line number in the table file
  std::string text;                // the line as written
  std::vector<std::string> words;  // the line split at blanks
};

std::vector<TableLine> readTable(const std::string& path) {
  std::vector<TableLine> lines;
  std::ifstream in(path);
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    if (text.empty() || text[0] == '#')
      continue;
    TableLine line;
    line.number = number;
    line.text = text;
    std::istringstream words(text);
    for (std::string w; words >> w;)
      line.words.push_back(w);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string where(const TableLine& line) {
  return "KmOrdoMsg.table:" + std::to_string(line.number) + " `" + line.text + "`: ";
}

const char* labelName(FieldDescriptor::Label label) {
  switch (label) {
    case FieldDescriptor::LABEL_OPTIONAL: return "optional";
    case FieldDescriptor::LABEL_REQUIRED: return "required";
    case FieldDescriptor::LABEL_REPEATED: return "repeated";
  }
  return "?";
}

// The type as the table writes it: the scalar's name, or a message's full name.
std::string typeName(const FieldDescriptor* field) {
  if (field->type() == FieldDescriptor::TYPE_MESSAGE || field->type() == FieldDescriptor::TYPE_GROUP)
    return field->message_type()->full_name();
  return FieldDescriptor::TypeName(field->type());
}

std::string describe(const FieldDescriptor* f) {
  return std::string("field ") + f->containing_type()->name() + " " + std::to_string(f->number()) + " " +
         f->name() + " " + labelName(f->label()) + " " + typeName(f);
}

const FileDescriptor* builtFile() { return KmOrdo::Void::descriptor()->file(); }

// Walks the table in order and compares each line with the built descriptor it
// names; every difference is reported with the table line it concerns.
TEST(KmOrdoConformance, BuiltDescriptorsMatchTheTable) {
  const std::vector<TableLine> table = readTable(KMORDO_TABLE_FILE);
  ASSERT_FALSE(table.empty()) << "cannot read " << KMORDO_TABLE_FILE;

  const FileDescriptor* file = builtFile();
  google::protobuf::FileOptions expectedOptions;
  int messages = 0, services = 0;
  const Descriptor* message = nullptr;
  int fieldsSeen = 0;
  const TableLine* messageLine = nullptr;
  const ServiceDescriptor* service = nullptr;
  int methodsSeen = 0;
  const TableLine* serviceLine = nullptr;

  auto closeMessage = [&] {
    if (message && message->field_count() != fieldsSeen) {
      std::string extra;
      for (int i = fieldsSeen; i < message->field_count(); ++i)
        extra += "\n  built only: " + describe(message->field(i));
      ADD_FAILURE() << where(*messageLine) << "the table lists " << fieldsSeen << " fields, the built message has "
                    << message->field_count() << extra;
    }
    message = nullptr;
  };
  auto closeService = [&] {
    if (service && service->method_count() != methodsSeen)
      ADD_FAILURE() << where(*serviceLine) << "the table lists " << methodsSeen << " rpcs, the built service has "
                    << service->method_count();
    service = nullptr;
  };

  for (const TableLine& line : table) {
    const std::vector<std::string>& w = line.words;
    const std::string& kind = w[0];
    if (kind == "file") {
      ASSERT_EQ(w.size(), 4u) << where(line);
      EXPECT_EQ(file->name(), w[1]) << where(line) << "file name";
      EXPECT_EQ(FileDescriptor::SyntaxName(file->syntax()), w[2]) << where(line) << "syntax";
      EXPECT_EQ(file->package(), w[3]) << where(line) << "package";
    } else if (kind == "option") {
      ASSERT_EQ(w.size(), 3u) << where(line);
      const FieldDescriptor* option = google::protobuf::FileOptions::descriptor()->FindFieldByName(w[1]);
      ASSERT_NE(option, nullptr) << where(line) << "no such file option";
      const google::protobuf::Reflection* r = expectedOptions.GetReflection();
      if (option->cpp_type() == FieldDescriptor::CPPTYPE_BOOL)
        r->SetBool(&expectedOptions, option, w[2] == "true");
      else
        r->SetString(&expectedOptions, option, w[2]);
    } else if (kind == "message") {
      closeMessage();
      closeService();
      ASSERT_EQ(w.size(), 3u) << where(line);
      const int index = std::stoi(w[1]) - 1;
      EXPECT_EQ(index, messages) << where(line) << "positions in the table must run from 1 without gaps";
      ++messages;
      if (index >= file->message_type_count()) {
        ADD_FAILURE() << where(line) << "the built file has only " << file->message_type_count() << " messages";
        continue;
      }
      message = file->message_type(index);
      messageLine = &line;
      fieldsSeen = 0;
      if (message->name() != w[2]) {
        ADD_FAILURE() << where(line) << "message at position " << w[1] << " is " << message->name()
                      << " in the built file";
        message = nullptr;
      }
    } else if (kind == "field") {
      ASSERT_EQ(w.size(), 6u) << where(line);
      if (!message)
        continue;  // its message line has been reported already
      EXPECT_EQ(message->name(), w[1]) << where(line) << "field line outside its message";
      const int index = fieldsSeen++;
      if (index >= message->field_count()) {
        ADD_FAILURE() << where(line) << "the built message has only " << message->field_count() << " fields";
        continue;
      }
      const FieldDescriptor* f = message->field(index);
      const std::string built = describe(f);
      EXPECT_EQ(std::to_string(f->number()), w[2]) << where(line) << "number differs; built: " << built;
      EXPECT_EQ(f->name(), w[3]) << where(line) << "name differs; built: " << built;
      EXPECT_EQ(labelName(f->label()), w[4]) << where(line) << "label differs; built: " << built;
      EXPECT_EQ(typeName(f), w[5]) << where(line) << "type differs; built: " << built;
    } else if (kind == "service") {
      closeMessage();
      closeService();
      ASSERT_EQ(w.size(), 3u) << where(line);
      const int index = std::stoi(w[1]);
      EXPECT_EQ(index, services) << where(line) << "service indexes in the table must run from 0 without gaps";
      ++services;
      if (index >= file->service_count()) {
        ADD_FAILURE() << where(line) << "the built file has only " << file->service_count() << " services";
        continue;
      }
      service = file->service(index);
      serviceLine = &line;
      methodsSeen = 0;
      if (service->name() != w[2]) {
        ADD_FAILURE() << where(line) << "service " << index << " is " << service->name() << " in the built file";
        service = nullptr;
      }
    } else if (kind == "rpc") {
      ASSERT_EQ(w.size(), 6u) << where(line);
      if (!service)
        continue;
      EXPECT_EQ(service->name(), w[1]) << where(line) << "rpc line outside its service";
      const int index = methodsSeen++;
      EXPECT_EQ(std::to_string(index), w[2]) << where(line) << "rpc indexes must run from 0 without gaps";
      if (index >= service->method_count()) {
        ADD_FAILURE() << where(line) << "the built service has only " << service->method_count() << " rpcs";
        continue;
      }
      const MethodDescriptor* m = service->method(index);
      EXPECT_EQ(m->name(), w[3]) << where(line) << "rpc name differs";
      EXPECT_EQ(m->input_type()->full_name(), w[4]) << where(line) << "request type differs (" << m->name() << ")";
      EXPECT_EQ(m->output_type()->full_name(), w[5]) << where(line) << "response type differs (" << m->name() << ")";
      EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << where(line) << "streaming rpc";
    } else {
      ADD_FAILURE() << where(line) << "unknown kind of line";
    }
  }
  closeMessage();
  closeService();

  EXPECT_EQ(file->message_type_count(), messages) << "the table lists " << messages << " messages";
  EXPECT_EQ(file->service_count(), services) << "the table lists " << services << " services";
  EXPECT_EQ(file->options().DebugString(), expectedOptions.DebugString())
      << "file options differ (first: built, second: the table's option lines)";
}

// What the schema must not have at all: imports, enums, nested types,
// extensions, oneofs, default values, field or rpc options.
TEST(KmOrdoConformance, SchemaHasNothingBeyondPlainMessagesAndServices) {
  const FileDescriptor* file = builtFile();
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    EXPECT_EQ(d->extension_range_count(), 0);
    EXPECT_EQ(d->extension_count(), 0);
    EXPECT_EQ(d->oneof_decl_count(), 0);
    EXPECT_EQ(d->options().ByteSizeLong(), 0u);
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      EXPECT_FALSE(f->has_default_value()) << f->name();
      EXPECT_FALSE(f->is_packed()) << f->name();
      EXPECT_EQ(f->options().ByteSizeLong(), 0u) << f->name();
    }
  }
  for (int i = 0; i < file->service_count(); ++i)
    for (int j = 0; j < file->service(i)->method_count(); ++j)
      EXPECT_EQ(file->service(i)->method(j)->options().ByteSizeLong(), 0u) << file->service(i)->method(j)->name();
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
    if (!name.empty())
      names.push_back(name);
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
    ASSERT_NE(f, nullptr) << name << " is compiled into ForgeonProto but does not build in the generated pool";
    if (f == ours)
      continue;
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
