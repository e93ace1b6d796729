// Inside the kit: hands a message to the error handler of the process
// (SetControlErrorHandler in standin/control_client.h).
#pragma once

#include <string>

namespace standin {

void ReportKitError(const std::string& message);

}  // namespace standin
