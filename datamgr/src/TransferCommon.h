// What the two transfer runnables share: the progress function, its result
// codes, path normalising, the plain-name test of names that become local
// file names, and the task ids.
#pragma once

#include <QString>
#include <boost/function.hpp>
#include <string>

namespace dvdm {

// (task id, direction, result, percent); may be empty.
using TransferProgress = boost::function<void(const char*, int, int, int)>;

constexpr int kDownload = 0;
constexpr int kUpload = 1;

// Results that the runnables report themselves (the transfer clients' codes).
constexpr int kResultLocalDir = 6;      // a local folder was not made or not copied
constexpr int kResultLocalFile = 8;     // a local file was not copied or not written
constexpr int kResultLookUp = 10;       // a catalogue look-up failed, or a name was refused
constexpr int kResultThroughLink = 11;  // a local folder on the way is a link
constexpr int kResultNoChannel = 101;   // no channel to the appliance
constexpr int kResultNotStarted = 999;  // the transfer library did not take the transfer

// "\" and "/" both separate (Qt on Linux keeps "\" as a character, so it is
// replaced here); with chopTrailing one trailing "/" goes.
QString normalisedPath(const QString& path, bool chopTrailing);

// The part after the last "/" (the whole text without one).
QString lastPart(const QString& path);

// True for a name that may become one local file or folder name: not
// empty, not "." or "..", no "/", "\" or NUL.
bool isPlainName(const QString& name);

// name followed by a new braced UUID.
QString newTaskId(const QString& name);

// The local code page bytes of a local path or a task id.
std::string localText(const QString& text);

// Calls progress with (taskId in the local code page, direction, result,
// percent) unless it is empty.
void report(const TransferProgress& progress, const std::string& taskId, int direction, int result,
            int percent);

}  // namespace dvdm
