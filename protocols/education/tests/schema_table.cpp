/*
 * Turns the line-based schema table into a Table of messages, fields and rpcs, and renders built
 * field descriptors in the table's own words so the two can be compared as strings. load() reads
 * one line at a time: a message line opens a record, field lines join the latest message, one
 * service line moves on to rpc lines, and the first bad line stops the read with error set and the
 * lines before it kept.
 */
#include "schema_table.h"

#include <google/protobuf/descriptor.h>

#include <fstream>
#include <sstream>

namespace schema_table {

using google::protobuf::FieldDescriptor;

Table load(const std::string& path) {
  Table t;
  std::ifstream in(path);
  if (!in) {
    t.error = "cannot open " + path;
    return t;
  }
  std::string line;
  int n = 0;
  auto fail = [&](const std::string& why) {
    t.error = path + ":" + std::to_string(n) + ": " + why + ": " + line;
  };
  while (std::getline(in, line)) {
    ++n;
    std::istringstream words(line);
    std::string kind;
    // Blank lines leave kind unread, and a first word starting with '#' marks a comment; both are
    // skipped without any check.
    if (!(words >> kind) || kind[0] == '#') continue;
    std::string extra;
    if (kind == "message") {
      Message m;
      m.line = n;
      // Reading one word past the expected ones catches trailing text, so "message A B" fails as a
      // bad message line.
      if (!(words >> m.name) || (words >> extra)) { fail("bad message line"); return t; }
      t.messages.push_back(m);
    } else if (kind == "field") {
      Field f;
      // A field line is accepted only after some message line and before the service line.
      if (t.messages.empty() || !t.service.empty()) { fail("field outside a message"); return t; }
      if (!(words >> f.number >> f.name >> f.label >> f.type) || (words >> extra))
        { fail("bad field line"); return t; }
      if (f.label != "required" && f.label != "optional" && f.label != "repeated")
        { fail("bad label"); return t; }
      t.messages.back().fields.push_back(f);
    } else if (kind == "service") {
      // A second service line fails because t.service is already set.
      if (!t.service.empty() || !(words >> t.service) || (words >> extra))
        { fail("bad service line"); return t; }
    } else if (kind == "rpc") {
      Rpc r;
      if (t.service.empty()) { fail("rpc outside the service"); return t; }
      if (!(words >> r.name >> r.request >> r.response) || (words >> extra))
        { fail("bad rpc line"); return t; }
      t.rpcs.push_back(r);
    } else {
      { fail("unknown line"); return t; }
    }
  }
  return t;
}

std::string labelName(const FieldDescriptor* f) {
  switch (f->label()) {
    case FieldDescriptor::LABEL_REQUIRED: return "required";
    case FieldDescriptor::LABEL_OPTIONAL: return "optional";
    case FieldDescriptor::LABEL_REPEATED: return "repeated";
  }
  return "?";
}

std::string messageName(const google::protobuf::Descriptor* d,
                        const google::protobuf::FileDescriptor* home) {
  return d->file() == home ? d->name() : d->full_name();
}

std::string typeName(const FieldDescriptor* f, const google::protobuf::FileDescriptor* home) {
  if (f->type() == FieldDescriptor::TYPE_MESSAGE) return messageName(f->message_type(), home);
  return f->type_name();
}

}  // namespace schema_table
