// Reader of KmScholaMsg.table, the schema as the education service defines
// it, and the words in which the tests describe built descriptors.
#pragma once

#include <string>
#include <vector>

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class FileDescriptor;
}  // namespace google::protobuf

namespace schema_table {

struct Field {
  int number = 0;
  std::string name;
  std::string label;  // required, optional or repeated
  std::string type;   // a scalar type name or a message of the same file
};

struct Message {
  std::string name;
  std::vector<Field> fields;
  int line = 0;  // line of the table, for failure messages
};

struct Rpc {
  std::string name, request, response;
};

struct Table {
  std::vector<Message> messages;  // in declaration order
  std::string service;
  std::vector<Rpc> rpcs;          // in declaration order
  std::string error;              // empty when the file was read whole
};

// Reads the table at `path`. On failure `error` names the file and line.
Table load(const std::string& path);

// "required", "optional" or "repeated".
std::string labelName(const google::protobuf::FieldDescriptor* f);

// The field's scalar type name ("int64", "string", ...) or, for a message
// field, messageName() of its type.
std::string typeName(const google::protobuf::FieldDescriptor* f,
                     const google::protobuf::FileDescriptor* home);

// The short name of a message of `home`, the full name of any other.
std::string messageName(const google::protobuf::Descriptor* d,
                        const google::protobuf::FileDescriptor* home);

}  // namespace schema_table
