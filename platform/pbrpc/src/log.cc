/*
 * Keeps the sink set by SetLogger as a shared pointer behind a mutex. Log copies the pointer under
 * the lock and calls the sink outside it, so a sink swapped meanwhile stays alive for the call in
 * progress. With no sink set, warnings and errors go to stderr. The file also names error codes
 * and quotes peer text for log lines.
 */
#include "log.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace pbrpc {

namespace {

std::mutex g_log_mu;
std::shared_ptr<const LogFunction> g_log_fn;

void DefaultSink(int priority, const std::string& text) {
  // Lower numbers are more severe: values up to LOG_WARN are printed, and those up to LOG_ERROR
  // are tagged ERROR.
  if (priority <= LOG_WARN) {
    std::fprintf(stderr, "pbrpc [%s] %s\n", priority <= LOG_ERROR ? "ERROR" : "WARN", text.c_str());
  }
}

}  // namespace

void SetLogger(const LogFunction& fn) {
  std::shared_ptr<const LogFunction> next;
  // An empty function leaves next null, so Log falls back to stderr.
  if (fn) next = std::make_shared<const LogFunction>(fn);
  std::lock_guard<std::mutex> lock(g_log_mu);
  // The old sink ends up in next, which is destroyed after the lock is released.
  g_log_fn.swap(next);
}

const char* ErrorCodeName(int code) {
  switch (code) {
    case RPC_SUCCESS:
      return "success";
    case RPC_ERROR_CONNECT_FAILED:
      return "connect failed";
    case RPC_ERROR_CONNECTION_CLOSED:
      return "connection closed";
    case RPC_ERROR_TIMEOUT:
      return "timeout";
    case RPC_ERROR_CANCELED:
      return "canceled";
    case RPC_ERROR_SEND_BUFFER_FULL:
      return "send buffer full";
    case RPC_ERROR_REQUEST_TOO_LARGE:
      return "request too large";
    case RPC_ERROR_BAD_ADDRESS:
      return "bad address";
    case RPC_ERROR_RESPONSE_PARSE:
      return "response parse error";
    case RPC_ERROR_SERVICE_NOT_FOUND:
      return "service not found";
    case RPC_ERROR_METHOD_NOT_FOUND:
      return "method not found";
    case RPC_ERROR_REQUEST_PARSE:
      return "request parse error";
    case RPC_ERROR_FROM_SERVICE:
      return "failed by service";
    case RPC_ERROR_STOPPED:
      return "stopped";
    case RPC_ERROR_BAD_FRAME:
      return "bad frame";
    default:
      return "unknown error";
  }
}

namespace internal {

void Log(int priority, const std::string& text) {
  std::shared_ptr<const LogFunction> fn;
  {
    std::lock_guard<std::mutex> lock(g_log_mu);
    fn = g_log_fn;
  }
  if (fn) {
    (*fn)(priority, text);
  } else {
    DefaultSink(priority, text);
  }
}

size_t CutBetweenCharacters(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  size_t end = max_bytes;
  // Not inside a character: back over its continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

std::string Quoted(const std::string& text) {
  const size_t end = CutBetweenCharacters(text, kQuotedBytes);
  std::string out;
  out.reserve(end + 16);
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes of 0x80 and above pass through, so UTF-8 stays readable. The backslash is escaped too,
    // so a peer's literal "\x0a" cannot pass for an escaped newline.
    if (c < 0x20 || c == 0x7F || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  // Example: a 300-byte name keeps its first 200 bytes, followed by "... (300 bytes)".
  if (end < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace internal
}  // namespace pbrpc
