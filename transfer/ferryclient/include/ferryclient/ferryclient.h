// ferryclient: the transfer engine. Moves download and upload tasks that a
// transfer server has created beforehand, in chunks over the
// filetransfer.FileTransferService protocol ("filetransfer_service.pb.h",
// compiled into this library).
//
// Threads: an upload pool and a download pool of the sizes given at start,
// one callback thread on which every progress call runs, one small-file
// writer thread and one directory-file thread shared by all tree downloads.
//
// Paths given to and reported by the library are in the local code page;
// paths on the wire are UTF-8 and use "/". Paths that a server names in a
// tree listing must stay inside the task's local folder: an absolute path, a
// ".." part or a path through a link already inside the folder (to a folder
// or a file) fails the task with FTP_ERROR_REMOTE_FILE_ILLEGAL. The folder
// itself may be a link. A downloaded file shorter than its announced size, or
// an answer for another chunk than the one asked for, fails it with
// FTP_ERROR_DOWNLOAD_TRUNK_SEQ_ILLEGAL.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "ferryclient/transfer_types.h"
#include "ferryclient_export.h"

namespace pbrpc {
class RpcChannel;
}

namespace ferryclient {

// Starts the engine: pools of uploadThreads and downloadThreads threads (at
// least 1 each) plus the callback, small-file writer and directory-file
// threads. defaultChannel (may be null) serves tasks given without a channel;
// it is lent, never deleted, and must outlive EndFerryClient. A non-empty log
// callback replaces the one set before; an empty one keeps it. A start while
// started first ends the running engine (its tasks end with
// FTP_ERROR_RPC_FAILED). Logs "StartFerryClient"; returns true. Any thread,
// but not while other exports run.
FERRYCLIENT_EXPORT bool StartFerryClient(pbrpc::RpcChannel* defaultChannel, int uploadThreads,
                                         int downloadThreads, TransferLogCallback log);

// Ends the engine: calls in flight are given a short grace and then
// cancelled, queued tasks and tree files end with FTP_ERROR_RPC_FAILED (each
// task still gets its final progress call, and its completion notice a short
// wait of its own), the threads are joined. Logs "EndFerryClient". Does
// nothing when not started. May be called from a progress callback. Not
// while other exports run.
FERRYCLIENT_EXPORT void EndFerryClient();

// Queues the download of task taskId into localPath (a file, or the root
// folder of a tree). skipOnExist leaves existing local files untouched.
// Every file is written beside its name, under a hidden name of its own
// (".<name>.part-XXXXXX"), and renamed over the name only when it is whole
// and closed: a task that fails leaves each file it did not finish as it was
// (absent, or the file that was there) and removes its partial ones, so that
// a later skipOnExist never takes a part of a file for the whole. A file
// that is replaced keeps the access it gave: the new one takes its owner,
// group and mode, or its group and mode where that leaves everyone their
// access, or is copied over it in place once whole (dvcommon/FileBeside.h;
// a copy in place that fails past its first old byte, an I/O error, leaves
// old and new bytes at the name, and the whole new file beside it; in a
// folder that takes no file from the process, the new file is an unnamed
// one in $TMPDIR, and its bytes are lost). Every part is the writing
// user's alone until it is at its name; a new file then takes the access
// that a file created in its folder gets (0666 less the umask, or what the
// folder's default ACL gives).
// A killed download's parts of a name are removed by the next download of
// that name; those of a download still under way stay.
// Files are written only where a regular file is, or nothing: a local file
// that is something else (a FIFO, a device, a socket, a folder), single or
// below the folder, fails the task with FTP_ERROR_WRITE_LOCAL_FILE_FAILED,
// without waiting for a FIFO's reader. A name of a tree goes to the local
// code page only when that holds it exactly (its conversion back gives the
// server's bytes): a file whose name it cannot hold (a name that is no UTF-8,
// a character that GBK lacks) is not written and fails the task with
// FTP_ERROR_WRITE_LOCAL_FILE_FAILED (a folder: FTP_ERROR_CREATE_LOCAL_DIRECTORY_FAILED),
// its name logged; so does a file whose local name another file of the same
// tree was written to (two spellings of one path, names that differ only in
// case in a folder that ignores case): no file of a tree replaces another.
// A name whose local form the file system cannot hold (longer than a name
// may be: 86 CJK characters are 258 bytes in UTF-8) fails its file or folder
// alike, with the reason in the log.
// The other files of the tree are written. Returns at once with 0 when queued and a progress
// callback is given (the result comes in the final call); with an empty callback blocks and returns
// the task's result. Returned without any callback: FTP_ERROR_LOCAL_PARENT_NOT_EXIST the parent
// folder of localPath does not exist; FTP_ERROR_TASK_ALREADY_REGISTERED taskId is registered
// already; FTP_ERROR_NO_CHANNEL no channel and no default channel; FTP_ERROR_UNKNOWN the engine is
// not started. The channel is shared by the task until it ends; the engine's calls on it are all
// blocking, so the client behind it may keep its callback threads busy. Any thread.
FERRYCLIENT_EXPORT int Download(const boost::shared_ptr<pbrpc::RpcChannel>& channel,
                                const std::string& taskId, const std::string& localPath,
                                bool skipOnExist, TransferProgressCallback progress);
// As above, on the default channel.
FERRYCLIENT_EXPORT int Download(const std::string& taskId, const std::string& localPath,
                                bool skipOnExist, TransferProgressCallback progress);

// Queues the upload of localPath (a file, or every regular file below a
// folder) for task taskId, in chunks of 10 MiB. As Download, except that
// FTP_ERROR_LOCAL_PATH_NOT_EXIST is returned when localPath does not exist.
// Uploads ignore CancelTask. A file below a folder goes by its path as the
// walk met it; the task ends with FTP_ERROR_SYSTEM_EXCEPTION at an entry
// that cannot be read, at a link (or an opened file) that leads outside the
// folder, and at a name that does not convert whole from the local code page
// to UTF-8 (ferryclient/internal/upload_tree.h). The walk passes over the
// parts that downloads write beside a name (".<name>.part-XXXXXX"). A
// file, single or below a folder, that is no regular file when it is opened
// (a FIFO or a device put at its path after its kind was judged) ends the
// task with FTP_ERROR_SYSTEM_EXCEPTION at once: the open never waits. A file
// that gives fewer bytes than the size it was announced with (it shrank
// while it was sent) fails the task with FTP_ERROR_OPEN_LOCAL_FILE_FAILED
// before such a chunk is sent.
FERRYCLIENT_EXPORT int Upload(const boost::shared_ptr<pbrpc::RpcChannel>& channel,
                              const std::string& taskId, const std::string& localPath,
                              TransferProgressCallback progress);
FERRYCLIENT_EXPORT int Upload(const std::string& taskId, const std::string& localPath,
                              TransferProgressCallback progress);

// Cancels a download: the task ends with FTP_ERROR_USER_CANCELLED at its next
// chunk, file or wait step, and a chunk call in flight is cancelled. Waits up
// to 2 s for the task to end. Returns a CancelTaskResult: CANCEL_TASK_ENDED,
// CANCEL_TASK_NOT_REGISTERED, or CANCEL_TASK_STILL_RUNNING after the wait.
// Any thread; called from a progress callback it holds the other callbacks
// back while it waits.
FERRYCLIENT_EXPORT int CancelTask(const std::string& taskId);

// In place, from the local code page to UTF-8, and back. Any thread.
FERRYCLIENT_EXPORT void ConvertGBKToUtf8(std::string& text);
FERRYCLIENT_EXPORT void ConvertUtf8ToGBK(std::string& text);

}  // namespace ferryclient
