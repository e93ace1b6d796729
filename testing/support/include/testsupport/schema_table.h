// Schema tables: the expected shape of a protobuf schema written as a text
// file, read once and held against the descriptors of the generated code.
// One format for every schema the system speaks:
//
//   # a comment; blank lines are skipped
//   file <file name> <syntax> <package>        exactly once, first
//   option <name> <value>                      every file option that is set
//   message <name>                             messages in declaration order
//     field <number> <name> <label> <type>     its fields in declaration order
//   service <name>                             services in declaration order
//     rpc <name> <request> <response>          its rpcs in declaration order
//
// <label> is required, optional or repeated. A <type>, <request> or
// <response> is a scalar type name (int32, string, bytes, ...), a message of
// the same file by its short name, or a message of another file by its full
// name. Indentation is free.
#pragma once

#include <string>
#include <vector>

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class FileDescriptor;
}  // namespace google::protobuf

namespace testsupport {

struct SchemaOption {
  std::string name, value;
  int line = 0;  // line of the table, for failure messages
};

struct SchemaField {
  int number = 0;
  std::string name;
  std::string label;
  std::string type;
  int line = 0;
};

struct SchemaMessage {
  std::string name;
  std::vector<SchemaField> fields;
  int line = 0;
};

struct SchemaRpc {
  std::string name, request, response;
  int line = 0;
};

struct SchemaService {
  std::string name;
  std::vector<SchemaRpc> rpcs;
  int line = 0;
};

struct SchemaTable {
  std::string where;  // the table's file name, for failure messages
  std::string file, syntax, package;
  std::vector<SchemaOption> options;
  std::vector<SchemaMessage> messages;  // in declaration order
  std::vector<SchemaService> services;  // in declaration order
  std::string error;  // empty when the file was read whole; else names file and line
};

// Reads the table at path.
SchemaTable LoadSchemaTable(const std::string& path);

// Every difference between the table and the built file: its name, syntax
// and package, its set options, the messages in order, each message's
// fields (by number, so one missing field is reported alone, and in
// order), and the services and their rpcs in order (none streaming). Each
// entry names the table line it concerns. Empty when they agree.
std::vector<std::string> CompareSchema(const SchemaTable& table,
                                       const google::protobuf::FileDescriptor* file);

// What a plain proto2 schema of this system must not have: imports, enums,
// extensions, nested types, oneofs, default values, packed fields, or
// options on messages, fields and rpcs. One entry per finding; empty when
// none.
std::vector<std::string> PlainSchemaFaults(const google::protobuf::FileDescriptor* file);

// "required", "optional" or "repeated".
std::string LabelName(const google::protobuf::FieldDescriptor* field);

// The field's type in the table's words: a scalar's name, or MessageName of
// its message type.
std::string TypeName(const google::protobuf::FieldDescriptor* field,
                     const google::protobuf::FileDescriptor* home);

// A message of home by its short name, any other by its full name.
std::string MessageName(const google::protobuf::Descriptor* message,
                        const google::protobuf::FileDescriptor* home);

}  // namespace testsupport
