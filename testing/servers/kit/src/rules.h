// What a stand-in rule means against the hosted services: whether it can
// ever apply (checked when it is added) and whether its matches hold for a
// request (checked on every call).
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <vector>

#include "standin_control.pb.h"

namespace standin {

using HostedServices = std::vector<const google::protobuf::ServiceDescriptor*>;

// Why method ("package.Service.Method") names no method of the hosted
// services, or empty when it does.
std::string MethodProblem(const std::string& method, const HostedServices& hosted);

// Why rule could never apply as written, or empty when it can: its method,
// each match path and value against the method's request type (for "*",
// against some hosted method's request), the answer's type, the count.
std::string RuleProblem(const kelmora::standin::Rule& rule, const HostedServices& hosted);

// True when every match of rule holds for request. A repeated field holds a
// value when any element does; numbers compare by value, enums by name.
bool MatchesHold(const kelmora::standin::Rule& rule, const google::protobuf::Message& request);

}  // namespace standin
