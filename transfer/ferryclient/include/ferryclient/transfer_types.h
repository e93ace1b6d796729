// The types that both transfer libraries (ferryclient, ferryclient_general)
// share with their host programs: the per-task progress callback, the log
// callback and the result codes.
#pragma once

#include <boost/function.hpp>
#include <cstdint>
#include <string>

// Progress and result of one task: (task id, result, percent, bytes done,
// bytes total).
// - Zero or more calls with result 0, then exactly one final call with the
//   task's TransferErrorCode (0 success); nothing follows the final call.
// - percent is bytesDone * 100 / bytesTotal; 1 while no total is known (then
//   bytesTotal is all bits set); 100 in the final call of a task without a
//   total. Uploads report bytesDone and bytesTotal as 0.
// - Every call of every task runs on the library's one callback thread, one
//   at a time in the order posted, never on the caller's thread.
// - An empty callback makes Download/Upload synchronous (they block and
//   return the task's result).
typedef boost::function<void(const std::string& taskId, int result, int percent, uint64_t bytesDone,
                             uint64_t bytesTotal)>
    TransferProgressCallback;

// Log lines of a library: priority 300 error, 600 info, 700 debug. Called on
// whatever thread writes the line, without a lock: it must be callable from
// several threads at once.
typedef boost::function<void(int priority, const std::string& text)> TransferLogCallback;

// Result of a transfer: 0 success. The named codes come from the transfer
// server (10 to 21) or the libraries (101 and above); codes 1 to 9 and 31 are
// the engine's own:
//   1 upload path (or, in the general-share front end, either local path)
//     missing or empty; 2 CancelTask: the task still ran after 2 s;
//   3 the parent folder of a download path does not exist; 4 a task with the
//     same id is registered; 5 an upload file cannot be opened; 6 a folder of
//     a downloaded tree cannot be created; 7 the upload path is neither a
//     file nor a folder; 8 a downloaded file cannot be opened or written;
//   9 the server refused an upload chunk; 31 no channel for the task.
// Any other code a server puts in a refusal passes through unchanged.
typedef int TransferErrorCode;

enum TransferErrorCodeName : int {
  FTP_ERROR_REMOTE_FILE_NOT_EXIST = 10,
  FTP_ERROR_REMOTE_FILE_ILLEGAL = 11,
  FTP_ERROR_FILEURL_NOT_EXIST = 12,
  FTP_ERROR_OPEN_REMOTE_FILE_FAILED = 13,
  FTP_ERROR_DOWNLOAD_TRUNK_SEQ_ILLEGAL = 14,
  FTP_ERROR_REMOTE_PARENT_PATH_NOT_EXIST = 16,
  FTP_ERROR_REQUEST_REFUSED = 21,
  FTP_ERROR_RPC_FAILED = 101,
  FTP_ERROR_OUT_OF_MEMORY = 102,
  FTP_ERROR_SYSTEM_EXCEPTION = 103,
  FTP_ERROR_USER_CANCELLED = 201,
  FTP_ERROR_UNKNOWN = 999,
};

// Log priorities of TransferLogCallback, on log4cpp's scale.
enum TransferLogPriority : int {
  TRANSFER_LOG_ERROR = 300,
  TRANSFER_LOG_INFO = 600,
  TRANSFER_LOG_DEBUG = 700,
};
