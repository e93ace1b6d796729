// The names of transfer results and the start of a package.
#include "releasewatch/packages.h"

#include <sys/stat.h>

#include <cerrno>

#include "dvcommon/DvPaths.h"
#include "dvcommon/Spawn.h"
#include "ferryclient/transfer_types.h"
#include "releasewatch/local_files.h"
#include "releasewatch/logger.h"

namespace release_watch {

// Returns the constant's name for each listed transfer result code; any code not listed gives
// nullptr, so a caller must check before using the text.
const char* transferErrorName(int code) {
  switch (code) {
    case FTP_ERROR_REMOTE_FILE_NOT_EXIST:
      return "FTP_ERROR_REMOTE_FILE_NOT_EXIST";
    case FTP_ERROR_REMOTE_FILE_ILLEGAL:
      return "FTP_ERROR_REMOTE_FILE_ILLEGAL";
    case FTP_ERROR_FILEURL_NOT_EXIST:
      return "FTP_ERROR_FILEURL_NOT_EXIST";
    case FTP_ERROR_OPEN_REMOTE_FILE_FAILED:
      return "FTP_ERROR_OPEN_REMOTE_FILE_FAILED";
    case FTP_ERROR_DOWNLOAD_TRUNK_SEQ_ILLEGAL:
      return "FTP_ERROR_DOWNLOAD_TRUNK_SEQ_ILLEGAL";
    case FTP_ERROR_REMOTE_PARENT_PATH_NOT_EXIST:
      return "FTP_ERROR_REMOTE_PARENT_PATH_NOT_EXIST";
    case FTP_ERROR_REQUEST_REFUSED:
      return "FTP_ERROR_REQUEST_REFUSED";
    case FTP_ERROR_RPC_FAILED:
      return "FTP_ERROR_RPC_FAILED";
    case FTP_ERROR_OUT_OF_MEMORY:
      return "FTP_ERROR_OUT_OF_MEMORY";
    case FTP_ERROR_SYSTEM_EXCEPTION:
      return "FTP_ERROR_SYSTEM_EXCEPTION";
    case FTP_ERROR_UNKNOWN:
      return "FTP_ERROR_UNKNOWN";
    default:
      return nullptr;
  }
}

// Only a code with a name is logged; an unknown code leaves no line in the log.
void logTransferError(int code) {
  if (const char* name = transferErrorName(code)) Logger::Instance()->error(name);
}

// Returns the pid of the started package, or -1 with the error set to errno (stat or chmod
// failing) or to EACCES; error may be null.
pid_t startPackage(const std::string& packagePath, int* error) {
  // The program is looked up after the change of folder: a relative path
  // is made absolute first.
  const std::string path = dvcommon::isAbsolutePath(packagePath)
                               ? packagePath
                               : dvcommon::joinPath(currentFolder(), packagePath);
  // The dummy lets err be written on every road, whether or not the caller passed error.
  int dummy = 0;
  int& err = error ? *error : dummy;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return -1;
  }
  // Directories, devices and pipes are refused before any permission is changed.
  if (!S_ISREG(st.st_mode)) {
    err = EACCES;
    return -1;
  }
  // Files come from the transfer without execute permission.
  if ((st.st_mode & S_IXUSR) == 0 && ::chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0) {
    // The chmod keeps the permission bits (07777 drops the file-type bits) and adds only the
    // owner's execute bit.
    err = errno;
    return -1;
  }
  dvcommon::SpawnOptions options;
  options.argv = {path};
  // The package runs in the folder it lies in.
  options.workingDir = folderWithSeparator(path);
  return dvcommon::spawnProcess(options, &err);
}

}  // namespace release_watch
