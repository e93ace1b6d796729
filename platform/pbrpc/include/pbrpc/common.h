// Shared definitions of the pbrpc library: error codes, compression types,
// log priorities and the library's log sink.
#pragma once

#include <boost/function.hpp>
#include <cstdint>
#include <string>

#include "pbrpc_export.h"

namespace pbrpc {

// Why a call failed; RpcController::ErrorCode() returns one of these.
enum ErrorCode {
  RPC_SUCCESS = 0,
  RPC_ERROR_CONNECT_FAILED = 1,     // no connection to the address; request not sent
  RPC_ERROR_CONNECTION_CLOSED = 2,  // the connection closed before the answer came
  RPC_ERROR_TIMEOUT = 3,            // no answer within the time-out
  RPC_ERROR_CANCELED = 4,           // StartCancel() ended the call
  RPC_ERROR_SEND_BUFFER_FULL = 5,   // too many bytes already waiting to be sent
  RPC_ERROR_REQUEST_TOO_LARGE = 6,  // request over the frame size limit
  RPC_ERROR_BAD_ADDRESS = 7,        // address is not "host:port" or does not resolve
  RPC_ERROR_RESPONSE_PARSE = 8,     // the answer could not be read as the response type
  RPC_ERROR_SERVICE_NOT_FOUND = 9,  // the peer serves no service of that name
  RPC_ERROR_METHOD_NOT_FOUND = 10,  // the service has no method of that name
  RPC_ERROR_REQUEST_PARSE = 11,     // the peer could not read the request
  RPC_ERROR_FROM_SERVICE = 12,      // the service failed the call (SetFailed)
  RPC_ERROR_STOPPED = 13,           // the client or server is shutting down
  RPC_ERROR_BAD_FRAME = 14,         // the peer sent bytes that are not a valid frame
};

// Returns a short English name of an error code ("timeout", ...).
PBRPC_EXPORT const char* ErrorCodeName(int code);

// Compression of a request or response body. Values 2 and 3 are not used.
enum CompressType {
  CompressTypeNone = 0,
  CompressTypeZlib = 1,
  CompressTypeLZ4 = 4,
};

// Log priorities, with log4cpp's values.
enum LogPriority {
  LOG_ERROR = 300,
  LOG_WARN = 400,
  LOG_NOTICE = 500,
  LOG_INFO = 600,
  LOG_DEBUG = 700,
};

typedef boost::function<void(int priority, const std::string& text)> LogFunction;

// Routes the library's log lines to fn (priority in log4cpp values). An empty
// function restores the default sink, which writes warnings and errors to
// stderr. May be called from any thread at any time.
PBRPC_EXPORT void SetLogger(const LogFunction& fn);

}  // namespace pbrpc
