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

// Result of a transfer: 0 success. Codes below 10 and 31 are the engine's
// own (1 and 7 also the general-share front end's), codes 10 to 21 come from
// the transfer server, 101 and above from the libraries. Any other code a
// server puts in a refusal passes through unchanged.
typedef int TransferErrorCode;

enum TransferErrorCodeName : int {
  // Upload: the local path does not exist; the general-share front end also
  // for an empty local path of either call.
  FTP_ERROR_LOCAL_PATH_NOT_EXIST = 1,
  // Download: the parent folder of the local path does not exist.
  FTP_ERROR_LOCAL_PARENT_NOT_EXIST = 3,
  // A task with the same id is registered.
  FTP_ERROR_TASK_ALREADY_REGISTERED = 4,
  // An upload file cannot be opened for reading.
  FTP_ERROR_OPEN_LOCAL_FILE_FAILED = 5,
  // A folder of a downloaded tree cannot be created.
  FTP_ERROR_CREATE_LOCAL_DIRECTORY_FAILED = 6,
  // The upload path is neither a regular file nor a folder.
  FTP_ERROR_LOCAL_PATH_NOT_FILE_OR_DIRECTORY = 7,
  // A downloaded file cannot be opened or written.
  FTP_ERROR_WRITE_LOCAL_FILE_FAILED = 8,
  // The server refused an upload chunk.
  FTP_ERROR_UPLOAD_CHUNK_REFUSED = 9,
  FTP_ERROR_REMOTE_FILE_NOT_EXIST = 10,
  FTP_ERROR_REMOTE_FILE_ILLEGAL = 11,
  FTP_ERROR_FILEURL_NOT_EXIST = 12,
  FTP_ERROR_OPEN_REMOTE_FILE_FAILED = 13,
  FTP_ERROR_DOWNLOAD_TRUNK_SEQ_ILLEGAL = 14,
  FTP_ERROR_REMOTE_PARENT_PATH_NOT_EXIST = 16,
  FTP_ERROR_REQUEST_REFUSED = 21,
  // The task has no channel and the engine was started without a default one.
  FTP_ERROR_NO_CHANNEL = 31,
  FTP_ERROR_RPC_FAILED = 101,
  FTP_ERROR_OUT_OF_MEMORY = 102,
  FTP_ERROR_SYSTEM_EXCEPTION = 103,
  FTP_ERROR_USER_CANCELLED = 201,
  FTP_ERROR_UNKNOWN = 999,
};

// Results of CancelTask.
enum CancelTaskResult : int {
  CANCEL_TASK_ENDED = 0,
  CANCEL_TASK_NOT_REGISTERED = 1,
  CANCEL_TASK_STILL_RUNNING = 2,  // the task still ran after 2 s
};

// Log priorities of TransferLogCallback, on log4cpp's scale.
enum TransferLogPriority : int {
  TRANSFER_LOG_ERROR = 300,
  TRANSFER_LOG_INFO = 600,
  TRANSFER_LOG_DEBUG = 700,
};
