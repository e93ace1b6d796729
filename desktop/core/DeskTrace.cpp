/*
 * Shortens the source path and function text that KM_TRACE passes into the module and operation
 * names of each record.
 */
#include "core/DeskTrace.h"

namespace desk {

std::string traceModuleName(const char* sourcePath) {
  std::string name = dvcommon::traceFileName(sourcePath ? sourcePath : "");
  const std::size_t dot = name.rfind('.');
  // A name whose only dot is its first character stays whole; "a.b.cpp" loses only ".cpp".
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

std::string traceOperationName(const char* prettyFunction) {
  std::string name = dvcommon::traceFunctionName(prettyFunction);
  static const std::string kNamespace = "desk::";
  // Only a leading "desk::" is removed; one further inside the text stays.
  if (name.compare(0, kNamespace.size(), kNamespace) == 0) name.erase(0, kNamespace.size());
  return name;
}

}  // namespace desk
