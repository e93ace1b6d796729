/*
 * Reads a line-based text table that describes one proto file (a file line, file options, messages
 * with their fields, services with their rpcs) into a SchemaTable, and compares that table with
 * the FileDescriptor the build compiled, giving one readable fault per difference. LoadSchemaTable
 * comes first: CompareSchema returns its error alone and compares nothing then. Each table entry
 * keeps its line number, so that a fault names the table line it concerns. LabelName, MessageName
 * and TypeName write the build's side in the table's own words, so each comparison is one string
 * comparison. PlainSchemaFaults separately lists what a file uses beyond plain messages, fields
 * and services.
 */
#include "testsupport/schema_table.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace testsupport {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

namespace {

// Reads the words of one kind of line; false when their count differs.
template <typename... Out>
bool Words(std::istringstream& in, Out&... out) {
  // The fold reads each output in turn; the final read of extra must fail. So "message A B" is
  // refused for its extra word, and "field 1 id optional" for a missing one; a non-numeric word
  // read into an int also fails.
  std::string extra;
  return static_cast<bool>((in >> ... >> out)) && !(in >> extra);
}

// The set fields of an options message as name -> value in text.
std::map<std::string, std::string> SetOptions(const Message& options) {
  std::vector<const FieldDescriptor*> fields;
  const google::protobuf::Reflection* r = options.GetReflection();
  r->ListFields(options, &fields);
  std::map<std::string, std::string> out;
  for (const FieldDescriptor* f : fields) {
    std::string value;
    // Repeated options show only "(repeated)", so their contents are never compared.
    if (f->is_repeated()) {
      value = "(repeated)";
    } else {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_BOOL:
          value = r->GetBool(options, f) ? "true" : "false";
          break;
        case FieldDescriptor::CPPTYPE_STRING:
          value = r->GetString(options, f);
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          value = r->GetEnum(options, f)->name();
          break;
        case FieldDescriptor::CPPTYPE_INT32:
          value = std::to_string(r->GetInt32(options, f));
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          value = std::to_string(r->GetInt64(options, f));
          break;
        // Float, double, unsigned and message options all show "(set)"; a table lists such an
        // option with the value "(set)" to match.
        default:
          value = "(set)";
          break;
      }
    }
    // Keyed by short name in a sorted map, so options the table does not list are reported in name
    // order.
    out[f->name()] = value;
  }
  return out;
}

// Both sides of a field become "name label type", e.g. "id optional int32", so one string
// comparison covers all three.
std::string Describe(const SchemaField& f) { return f.name + " " + f.label + " " + f.type; }

std::string Describe(const FieldDescriptor* f, const FileDescriptor* home) {
  return f->name() + " " + LabelName(f) + " " + TypeName(f, home);
}

std::string Describe(const SchemaRpc& r) {
  return r.name + "(" + r.request + ") returns (" + r.response + ")";
}

// Written as "Get(Request) returns (Reply)", the same shape as the table's side; types from
// another file keep their full name.
std::string Describe(const MethodDescriptor* m, const FileDescriptor* home) {
  return m->name() + "(" + MessageName(m->input_type(), home) + ") returns (" +
         MessageName(m->output_type(), home) + ")";
}

}  // namespace

SchemaTable LoadSchemaTable(const std::string& path) {
  SchemaTable t;
  // With no '/' in the path, rfind gives npos and npos + 1 wraps to 0, so the whole path is kept.
  t.where = path.substr(path.rfind('/') + 1);
  std::ifstream in(path);
  if (!in) {
    t.error = "cannot open " + path;
    return t;
  }
  std::string text;
  int n = 0;
  // Captures the current line number and text, so an error reads like "schema.txt:4: bad label:
  // field 1 id opt int32"; it returns the table with only that error set.
  auto fail = [&](const std::string& why) {
    t.error = t.where + ":" + std::to_string(n) + ": " + why + ": " + text;
    return t;
  };
  while (std::getline(in, text)) {
    ++n;
    std::istringstream words(text);
    std::string kind;
    // Blank lines and lines whose first word starts with '#' are skipped; a '#' after other words
    // is an extra word and fails that line.
    if (!(words >> kind) || kind[0] == '#') continue;
    // The order rules: one file line, first; options before any message or service; messages
    // before services; fields after a message; rpcs after a service.
    if (kind != "file" && t.file.empty()) return fail("the file line must come first");
    if (kind == "file") {
      if (!t.file.empty()) return fail("a second file line");
      if (!Words(words, t.file, t.syntax, t.package)) return fail("bad file line");
    } else if (kind == "option") {
      SchemaOption o;
      o.line = n;
      if (!t.messages.empty() || !t.services.empty()) return fail("option after the messages");
      if (!Words(words, o.name, o.value)) return fail("bad option line");
      t.options.push_back(o);
    } else if (kind == "message") {
      SchemaMessage m;
      m.line = n;
      if (!t.services.empty()) return fail("message after the services");
      if (!Words(words, m.name)) return fail("bad message line");
      t.messages.push_back(m);
    } else if (kind == "field") {
      SchemaField f;
      f.line = n;
      // A field belongs to the last message; refusing it after a service stops it from landing in
      // the message before that service.
      if (t.messages.empty() || !t.services.empty()) return fail("field outside a message");
      if (!Words(words, f.number, f.name, f.label, f.type)) return fail("bad field line");
      if (f.label != "required" && f.label != "optional" && f.label != "repeated")
        return fail("bad label");
      t.messages.back().fields.push_back(f);
    } else if (kind == "service") {
      SchemaService s;
      s.line = n;
      if (!Words(words, s.name)) return fail("bad service line");
      t.services.push_back(s);
    } else if (kind == "rpc") {
      SchemaRpc r;
      r.line = n;
      if (t.services.empty()) return fail("rpc outside a service");
      if (!Words(words, r.name, r.request, r.response)) return fail("bad rpc line");
      t.services.back().rpcs.push_back(r);
    } else {
      return fail("unknown line");
    }
  }
  // An empty or all-comment file reaches here with no file line; the error is set and the table is
  // still returned.
  if (t.file.empty()) t.error = t.where + ": no file line";
  return t;
}

std::vector<std::string> CompareSchema(const SchemaTable& table, const FileDescriptor* file) {
  std::vector<std::string> out;
  auto at = [&](int line) { return table.where + ":" + std::to_string(line) + ": "; };
  if (!table.error.empty()) return {table.error};
  if (!file) return {table.where + ": the file " + table.file + " is not built"};

  // Adds a fault only when the two texts differ; where carries the "name:line: " prefix.
  auto differ = [&](const std::string& where, const std::string& what, const std::string& want,
                    const std::string& got) {
    if (want != got) out.push_back(where + what + ": the table has " + want + ", the build " + got);
  };
  const std::string head = table.where + ": ";
  differ(head, "file name", table.file, file->name());
  differ(head, "syntax", table.syntax, FileDescriptor::SyntaxName(file->syntax()));
  differ(head, "package", table.package, file->package());

  // Options are checked both ways: each listed one against the build ("(not set)" when the build
  // lacks it), then each option the build sets that the table does not list.
  const std::map<std::string, std::string> built_options = SetOptions(file->options());
  std::set<std::string> listed;
  for (const SchemaOption& o : table.options) {
    listed.insert(o.name);
    const auto it = built_options.find(o.name);
    differ(at(o.line), "option " + o.name, o.value,
           it == built_options.end() ? "(not set)" : it->second);
  }
  for (const auto& [name, value] : built_options) {
    if (!listed.count(name))
      out.push_back(head + "the build sets option " + name + " " + value + ", the table not");
  }

  // Messages in declaration order, then each one's fields.
  const int messages = std::max<int>(file->message_type_count(), table.messages.size());
  // Runs to the longer list, so an extra message on either side shows as "(none)"; with 3 in the
  // table and 2 built, the third is compared against "(none)" at its table line.
  for (int i = 0; i < messages; ++i) {
    const std::string want = i < int(table.messages.size()) ? table.messages[i].name : "(none)";
    const std::string got =
        i < file->message_type_count() ? file->message_type(i)->name() : "(none)";
    differ(i < int(table.messages.size()) ? at(table.messages[i].line) : head,
           "message " + std::to_string(i + 1) + " in declaration order", want, got);
  }
  // Fields are checked for each table message found by name, wherever it stands in the file.
  for (const SchemaMessage& m : table.messages) {
    const Descriptor* d = file->FindMessageTypeByName(m.name);
    if (!d) {
      out.push_back(at(m.line) + "message " + m.name + " is not built");
      continue;
    }
    // By number, so that one missing or extra field is reported alone
    // instead of shifting every field after it.
    std::map<int, std::string> want, got;
    // A fault points at the table's field line, or at the message line for a field only the build
    // has.
    std::map<int, int> lines;
    for (const SchemaField& f : m.fields) {
      want[f.number] = Describe(f);
      lines[f.number] = f.line;
    }
    for (int i = 0; i < d->field_count(); ++i)
      got[d->field(i)->number()] = Describe(d->field(i), file);
    std::set<int> numbers;
    for (const auto& w : want) numbers.insert(w.first);
    for (const auto& g : got) numbers.insert(g.first);
    // Over the union of both sides' numbers: with table fields 1, 2, 3 and built fields 1, 3, only
    // field 2 is reported, its build side "(none)".
    for (int number : numbers) {
      differ(at(lines.count(number) ? lines[number] : m.line),
             m.name + " field " + std::to_string(number),
             want.count(number) ? want[number] : "(none)",
             got.count(number) ? got[number] : "(none)");
    }
    // Order is checked apart from content, up to the shorter list: table order 1, 2 against built
    // order 2, 1 gives two faults, each naming the build's number at that position.
    for (int i = 0; i < d->field_count() && i < int(m.fields.size()); ++i) {
      if (d->field(i)->number() != m.fields[i].number)
        out.push_back(at(m.fields[i].line) + m.name + " declares field " +
                      std::to_string(d->field(i)->number()) + " at position " +
                      std::to_string(i + 1));
    }
  }

  // Services and their rpcs in declaration order.
  const int services = std::max<int>(file->service_count(), table.services.size());
  for (int i = 0; i < services; ++i) {
    const SchemaService* want = i < int(table.services.size()) ? &table.services[i] : nullptr;
    const ServiceDescriptor* got = i < file->service_count() ? file->service(i) : nullptr;
    const std::string where = want ? at(want->line) : head;
    differ(where, "service " + std::to_string(i + 1), want ? want->name : "(none)",
           got ? got->name() : "(none)");
    // Rpcs are compared only when the services at this position have the same name; otherwise
    // every rpc would differ as well.
    if (!want || !got || want->name != got->name()) continue;
    const int rpcs = std::max<int>(got->method_count(), want->rpcs.size());
    for (int j = 0; j < rpcs; ++j) {
      const SchemaRpc* w = j < int(want->rpcs.size()) ? &want->rpcs[j] : nullptr;
      const MethodDescriptor* g = j < got->method_count() ? got->method(j) : nullptr;
      differ(w ? at(w->line) : where, want->name + " rpc " + std::to_string(j + 1),
             w ? Describe(*w) : "(none)", g ? Describe(g, file) : "(none)");
      // Describe carries no streaming mark, so any streaming rpc is reported on its own, at the
      // service's line.
      if (g && (g->client_streaming() || g->server_streaming()))
        out.push_back(where + want->name + "." + g->name() + " streams");
    }
  }
  return out;
}

// Any of these features gives one fault line, prefixed with the file name; an empty result means
// the file is plain.
std::vector<std::string> PlainSchemaFaults(const FileDescriptor* file) {
  std::vector<std::string> out;
  auto check = [&](bool fault, const std::string& what) {
    if (fault) out.push_back(file->name() + ": " + what);
  };
  check(file->dependency_count() != 0, "imports other files");
  check(file->enum_type_count() != 0, "has enums");
  check(file->extension_count() != 0, "has extensions");
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    const std::string name = d->name();
    check(d->nested_type_count() != 0, name + " has nested messages");
    check(d->enum_type_count() != 0, name + " has enums");
    check(d->extension_range_count() != 0 || d->extension_count() != 0, name + " has extensions");
    check(d->oneof_decl_count() != 0, name + " has oneofs");
    // A nonzero serialized size means at least one option field is set on the message.
    check(d->options().ByteSizeLong() != 0, name + " has options");
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      check(f->has_default_value(), name + "." + f->name() + " has a default value");
      check(f->is_packed(), name + "." + f->name() + " is packed");
      check(f->options().ByteSizeLong() != 0, name + "." + f->name() + " has options");
    }
  }
  for (int i = 0; i < file->service_count(); ++i) {
    const ServiceDescriptor* s = file->service(i);
    check(s->options().ByteSizeLong() != 0, s->name() + " has options");
    for (int j = 0; j < s->method_count(); ++j)
      check(s->method(j)->options().ByteSizeLong() != 0,
            s->name() + "." + s->method(j)->name() + " has options");
  }
  return out;
}

// The words match the three labels LoadSchemaTable accepts; "?" comes only for a value outside the
// enum.
std::string LabelName(const FieldDescriptor* field) {
  switch (field->label()) {
    case FieldDescriptor::LABEL_REQUIRED:
      return "required";
    case FieldDescriptor::LABEL_OPTIONAL:
      return "optional";
    case FieldDescriptor::LABEL_REPEATED:
      return "repeated";
  }
  return "?";
}

// A type from the home file keeps its short name, one from elsewhere its package-qualified name,
// e.g. "Reply" against "other.pkg.Reply".
std::string MessageName(const Descriptor* message, const FileDescriptor* home) {
  return message->file() == home ? message->name() : message->full_name();
}

// Groups are named like messages; every other type uses its proto type name, such as "int32" or
// "bytes".
std::string TypeName(const FieldDescriptor* field, const FileDescriptor* home) {
  if (field->type() == FieldDescriptor::TYPE_MESSAGE ||
      field->type() == FieldDescriptor::TYPE_GROUP)
    return MessageName(field->message_type(), home);
  return field->type_name();
}

}  // namespace testsupport
