/*
 * Checks rules against the descriptors of the hosted services, and tests a rule's matches against
 * a request, both through protobuf reflection. RuleProblem and MethodProblem run when a rule is
 * added or a method is named, and return a reason a person can read, or an empty string.
 * MatchesHold runs on each call and answers only yes or no. A match names a field by a
 * dot-separated path through nested messages and gives its value as text, parsed as the field's
 * type; on a repeated field, one element that holds is enough.
 */
#include "rules.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include <google/protobuf/message.h>

namespace standin {

namespace gp = google::protobuf;
using kelmora::standin::Rule;

namespace {

// Whole-text parsers of match values; false when text is not one number.
bool ParseSigned(const std::string& text, int64_t* out) {
  // Without this check, strtoll would parse nothing from "", leave end at the terminator and
  // report 0 as a number.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // errno catches a value out of range and *end catches trailing text, so "12ab" and
  // "99999999999999999999" both fail.
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool ParseUnsigned(const std::string& text, uint64_t* out) {
  // strtoull would accept "-1" and wrap it to the largest value, so a leading minus is refused
  // outright.
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool ParseReal(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

template <typename T>
std::string NameList(int count, T name_of) {
  std::string out;
  // Joins the names with ", ", as in "a, b, c"; a count of 0 gives an empty text.
  for (int i = 0; i < count; ++i) out += (i ? ", " : "") + name_of(i);
  return out;
}

std::string FieldNames(const gp::Descriptor* type) {
  return NameList(type->field_count(), [type](int i) { return type->field(i)->name(); });
}

// Why value can never be the text of field f, or empty.
std::string ValueProblem(const gp::FieldDescriptor* f, const std::string& value) {
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0;
  switch (f->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT32:
      // ParseSigned reads 64 bits, so the 32-bit range is checked here: "3000000000" parses but
      // exceeds 2147483647 and is refused.
      if (ParseSigned(value, &s) && s >= std::numeric_limits<int32_t>::min() &&
          s <= std::numeric_limits<int32_t>::max())
        return {};
      return "\"" + value + "\" is no 32-bit integer";
    case gp::FieldDescriptor::CPPTYPE_INT64:
      if (ParseSigned(value, &s)) return {};
      return "\"" + value + "\" is no 64-bit integer";
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      if (ParseUnsigned(value, &u) && u <= std::numeric_limits<uint32_t>::max()) return {};
      return "\"" + value + "\" is no unsigned 32-bit integer";
    case gp::FieldDescriptor::CPPTYPE_UINT64:
      if (ParseUnsigned(value, &u)) return {};
      return "\"" + value + "\" is no unsigned 64-bit integer";
    case gp::FieldDescriptor::CPPTYPE_DOUBLE:
    case gp::FieldDescriptor::CPPTYPE_FLOAT:
      if (ParseReal(value, &d)) return {};
      return "\"" + value + "\" is no number";
    case gp::FieldDescriptor::CPPTYPE_BOOL:
      // Only these two spellings pass; "1" and "True" are refused.
      if (value == "true" || value == "false") return {};
      return "\"" + value + "\" is no bool (true or false)";
    case gp::FieldDescriptor::CPPTYPE_ENUM: {
      const gp::EnumDescriptor* e = f->enum_type();
      // Enum values are matched by name, so a number such as "2" is refused.
      if (e->FindValueByName(value)) return {};
      return "\"" + value + "\" is no value of " + e->full_name() + " (its values: " +
             NameList(e->value_count(), [e](int i) { return e->value(i)->name(); }) + ")";
    }
    // Every text fits a string field, and bytes fields have this cpp type too.
    case gp::FieldDescriptor::CPPTYPE_STRING:
      return {};
    case gp::FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return "field " + f->name() + " holds no value that text can match";
}

// Why path (field names joined by ".") with value can never match a
// request of type, or empty.
std::string PathProblem(const gp::Descriptor* type, const std::string& path,
                        const std::string& value) {
  size_t start = 0;
  for (;;) {
    // Each pass takes the name up to the next dot. For "opts.id", "opts" must be a message field,
    // type becomes its message type, and "id" is then checked as the last name with ValueProblem.
    size_t dot = path.find('.', start);
    std::string name = path.substr(start, dot == std::string::npos ? dot : dot - start);
    const gp::FieldDescriptor* f = type->FindFieldByName(name);
    if (!f) {
      return type->full_name() + " has no field \"" + name + "\" (its fields: " + FieldNames(type) +
             ")";
    }
    bool is_message = f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE;
    if (dot == std::string::npos) {
      // The last name must be a scalar; naming a message lists that message's fields as a hint.
      if (is_message) {
        return "field " + name + " of " + type->full_name() + " is a " +
               f->message_type()->full_name() + "; name one of its fields (" +
               FieldNames(f->message_type()) + ")";
      }
      return ValueProblem(f, value);
    }
    if (!is_message) {
      return "field " + name + " of " + type->full_name() + " is no message, so \"" +
             path.substr(dot + 1) + "\" cannot follow it";
    }
    type = f->message_type();
    start = dot + 1;
  }
}

// Splits at the last dot, so "pkg.Svc.Ping" looks for service "pkg.Svc" and method "Ping". Returns
// null when there is no dot, no such service or no such method; only the first service with that
// full name is searched.
const gp::MethodDescriptor* FindHosted(const std::string& method, const HostedServices& hosted) {
  size_t dot = method.rfind('.');
  if (dot == std::string::npos) return nullptr;
  for (const gp::ServiceDescriptor* s : hosted) {
    if (s->full_name() == method.substr(0, dot)) return s->FindMethodByName(method.substr(dot + 1));
  }
  return nullptr;
}

// The text of element index of the scalar field f of m (index ignored when
// f is not repeated) equals value, compared as f's type.
bool ElementHolds(const gp::Message& m, const gp::FieldDescriptor* f, int index,
                  const std::string& value) {
  // A value that does not parse gives false here rather than a reason; RuleProblem refuses such
  // values before a rule is stored.
  const gp::Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0;
  switch (f->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_STRING:
      return (rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f)) == value;
    case gp::FieldDescriptor::CPPTYPE_INT32:
      return ParseSigned(value, &s) &&
             (rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)) == s;
    case gp::FieldDescriptor::CPPTYPE_INT64:
      return ParseSigned(value, &s) &&
             (rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)) == s;
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      return ParseUnsigned(value, &u) &&
             (rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f)) == u;
    case gp::FieldDescriptor::CPPTYPE_UINT64:
      return ParseUnsigned(value, &u) &&
             (rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)) == u;
    case gp::FieldDescriptor::CPPTYPE_BOOL:
      return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) == (value == "true");
    case gp::FieldDescriptor::CPPTYPE_ENUM:
      return (rep ? r->GetRepeatedEnum(m, f, index) : r->GetEnum(m, f))->name() == value;
    case gp::FieldDescriptor::CPPTYPE_DOUBLE:
      return ParseReal(value, &d) &&
             (rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f)) == d;
    case gp::FieldDescriptor::CPPTYPE_FLOAT:
      return ParseReal(value, &d) &&
             (rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f)) == static_cast<float>(d);
    case gp::FieldDescriptor::CPPTYPE_MESSAGE:
      return false;
  }
  return false;
}

// True when the field at path (dot-separated) of m holds value.
bool FieldHolds(const gp::Message& m, const std::string& path, const std::string& value) {
  size_t dot = path.find('.');
  const gp::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(path.substr(0, dot));
  if (!f) return false;
  const gp::Reflection* r = m.GetReflection();
  const bool is_message = f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE;
  // A message field must be followed by more path and a scalar must end it; any other shape never
  // holds.
  if (is_message != (dot != std::string::npos)) return false;
  if (!f->is_repeated()) {
    // Unset singular fields read as their defaults, so a match of "opts.id" with "0" holds when
    // opts is not set at all.
    return is_message ? FieldHolds(r->GetMessage(m, f), path.substr(dot + 1), value)
                      : ElementHolds(m, f, 0, value);
  }
  // One matching element is enough; an empty repeated field never holds.
  for (int i = 0; i < r->FieldSize(m, f); ++i) {
    if (is_message ? FieldHolds(r->GetRepeatedMessage(m, f, i), path.substr(dot + 1), value)
                   : ElementHolds(m, f, i, value))
      return true;
  }
  return false;
}

}  // namespace

std::string MethodProblem(const std::string& method, const HostedServices& hosted) {
  std::string hosted_names =
      NameList(static_cast<int>(hosted.size()), [&](int i) { return hosted[i]->full_name(); });
  size_t dot = method.rfind('.');
  // A bare name such as "Ping" earns a suggestion when a hosted service has that method; when
  // several do, the last service searched gives it.
  if (method.empty() || dot == std::string::npos) {
    std::string suggestion;
    for (const gp::ServiceDescriptor* s : hosted) {
      if (const gp::MethodDescriptor* m = s->FindMethodByName(method)) {
        suggestion = "; did you mean " + m->full_name() + "?";
      }
    }
    return "\"" + method + "\" is no full method name (package.Service.Method)" + suggestion;
  }
  std::string service = method.substr(0, dot);
  // Only the first hosted service with the named full name is consulted.
  for (const gp::ServiceDescriptor* s : hosted) {
    if (s->full_name() != service) continue;
    if (s->FindMethodByName(method.substr(dot + 1))) return {};
    return "service " + service + " has no method \"" + method.substr(dot + 1) +
           "\" (its methods: " +
           NameList(s->method_count(), [s](int i) { return s->method(i)->name(); }) + ")";
  }
  return "no hosted service has the method " + method + ": the stand-in hosts no service " +
         service + " (it hosts " + hosted_names + ")";
}

std::string RuleProblem(const Rule& rule, const HostedServices& hosted) {
  const bool every = rule.method() == "*";
  const std::string what =
      "the rule for " + (every ? std::string("every method") : rule.method()) + ": ";
  // A times of -1 means the rule never runs out, and a count of n serves n calls before Take
  // removes the rule; 0 and anything below -1 are refused.
  if (rule.times() == 0 || rule.times() < -1) {
    return what + "times is " + std::to_string(rule.times()) +
           "; give -1 (for ever) or a count of at least 1";
  }
  if (rule.delay_ms() < 0) return what + "delay_ms is negative";

  if (every) {
    // One answer has one type, which cannot fit every method's response, so an answer rule for
    // every method is refused.
    if (rule.action() == Rule::RESPOND) {
      return what + "one answer cannot suit every method; name the method";
    }
    // Each match must be able to hold for the request of some hosted method.
    for (const auto& match : rule.match()) {
      std::string first_problem;
      bool some = false;
      for (const gp::ServiceDescriptor* s : hosted) {
        // Each match needs at least one hosted method whose request it fits; when none fits, the
        // first problem met is reported.
        for (int i = 0; i < s->method_count() && !some; ++i) {
          std::string p = PathProblem(s->method(i)->input_type(), match.field(), match.value());
          if (p.empty())
            some = true;
          else if (first_problem.empty())
            first_problem = p;
        }
      }
      if (!some) {
        return what + "match \"" + match.field() + "\" fits the request of no hosted method (" +
               first_problem + ")";
      }
    }
    return {};
  }

  std::string method_problem = MethodProblem(rule.method(), hosted);
  if (!method_problem.empty()) return method_problem;
  // Not null here: MethodProblem has just found the same service and method by splitting at the
  // same last dot.
  const gp::MethodDescriptor* method = FindHosted(rule.method(), hosted);

  for (const auto& match : rule.match()) {
    std::string p = PathProblem(method->input_type(), match.field(), match.value());
    if (!p.empty()) return what + "match \"" + match.field() + "\": " + p;
  }

  if (rule.action() == Rule::RESPOND) {
    const gp::Descriptor* answer = method->output_type();
    if (!rule.has_response_type()) {
      return what + "an answer must name its type (response_type " + answer->full_name() + ")";
    }
    if (rule.response_type() != answer->full_name()) {
      return what + "the answer is a " + rule.response_type() + ", but the method answers " +
             answer->full_name();
    }
    const gp::Message* prototype = gp::MessageFactory::generated_factory()->GetPrototype(answer);
    // A type with no generated prototype in this process leaves parsed null, and the rule is then
    // refused with the same reason as bad bytes.
    std::unique_ptr<gp::Message> parsed(prototype ? prototype->New() : nullptr);
    if (!parsed || !parsed->ParsePartialFromString(rule.response())) {
      return what + "the answer's bytes are no " + answer->full_name();
    }
  }
  return {};
}

// Every match must hold; a rule with no matches applies to each call of its method.
bool MatchesHold(const Rule& rule, const gp::Message& request) {
  for (const auto& m : rule.match()) {
    if (!FieldHolds(request, m.field(), m.value())) return false;
  }
  return true;
}

}  // namespace standin
