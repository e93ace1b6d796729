// CDvCommon: the common utilities of the platform's programs, a manager
// singleton whose members are called on CDvCommon::GetSinglePton():
// conversions between the local code page and UTF-8, path splitting,
// directory creation and walks, file comparison, ending a process by name,
// line breaking, separator normalisation and the map-sheet geometry of point
// lists, block grids and block-to-sheet relations.
//
// Texts called "local" or "ANSI" are in the process's local code page
// (LocalCodePage.h). The operations keep no state and may run on several
// threads at once on the one instance; none throws, writes a trace or logs.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <set>
#include <string>
#include <vector>

#include "DvCommon_export.h"
#include "dvcommon/DvSingleton.h"

// A map sheet: its bounds and id.
struct SheetScope {
  float minX = 0;  // smallest x
  float maxX = 0;  // largest x
  float maxY = 0;  // largest y
  float minY = 0;  // smallest y
  int sheetId = 0;
};

// A block of a grid: two corner x values, two corner y values and the ids of
// the sheets that it touches.
struct Block {
  // Set and read by the callers; this library neither sets nor reads it.
  int value = 0;
  float x1 = 0;
  float y1 = 0;
  float x2 = 0;
  float y2 = 0;
  std::set<int> sheetIds;
};

class DVCOMMON_EXPORT CDvCommon : public QObject {
  Q_OBJECT
  DV_DECLARE_SINGLETON(CDvCommon)

 public:
  ~CDvCommon() override;

  // ---- code pages -------------------------------------------------------

  // Local-code-page bytes to UTF-8 in `out` (emptied first). `length` is the
  // byte count, or -1 for the text up to and including its terminating zero
  // (which is then converted too). False, with `out` empty, for a null text,
  // a length of 0 (or below -1) and a text that converts to nothing.
  bool MBToUTF8(std::vector<char>& out, const char* text, int length);
  // UTF-8 bytes to the local code page in `out`, as MBToUTF8.
  bool UTF8ToMB(std::vector<char>& out, const char* text, int length);

  // UTF-8 text to the local code page; characters the code page lacks
  // become '?'. The member manager passes every text of the account service
  // through it.
  std::string convertToMB(std::string utf8);
  // Converts the zero-terminated UTF-8 text in place and returns it. Returns
  // null, leaving the text unchanged, for a null or empty text, and when the
  // converted text is 512 bytes or more or longer than the original (it
  // must fit the caller's buffer, which holds the original).
  char* convertToMB(char* utf8);
  // Local-code-page text to UTF-8.
  std::string convertToU8(std::string local);
  // UTF-8 text to the local code page, up to its first zero byte; empty when
  // the conversion gives nothing.
  std::string fromUtf8(std::string utf8);

  // Copies the bytes of `source` to `target` and adds a zero. False, with
  // nothing copied, when `target` is null, `source` is empty or `targetSize`
  // is not larger than the source's byte count.
  bool vtrcToChar(char* target, std::vector<char>& source, int targetSize);

  // ---- paths and texts (a separator is '/' or '\') ------------------------

  // The text before the first separator; empty when there is none or the
  // path starts with one ("C:\data\x.tif" gives "C:", "/data/x" "").
  std::string getRootPath(std::string path);
  // The text before the last separator; empty when there is none or it is
  // the first character ("C:\data\x.tif" gives "C:\data").
  std::string getParentPath(std::string path);
  // The last name of the path: one trailing separator is dropped, then the
  // text after the last '\', or after the last '/' when it holds no '\', or
  // the whole text ("C:\data\sub\" gives "sub", "a\b/c" "b/c"). Empty for a
  // null path. Any length.
  std::string getFileNameFormPath(const char* path);
  // The text before the first '.'; the whole text when there is none.
  std::string getFileNameWithOutSuffix(std::string fileName);
  // The text from the first '.' (included); empty when there is none or it
  // is the first character ("img.tar.gz" gives ".tar.gz").
  std::string getSuffixByFileName(std::string fileName);
  // Index of the first (`fromFront`) or last occurrence of `ch`; -1 when it
  // does not occur.
  int findIndex(std::string text, char ch, bool fromFront);
  // Normalises separators to the system's '/': every '\' becomes '/', and
  // the text is then cut at its first zero byte. A text without '\' is left
  // unchanged.
  void serialStr(std::string& text);
  // Inserts "\n" every `step` bytes: with k = length / step (taken before
  // inserting), for t = 1..k one "\n" at index t*step-1 of the growing text
  // (t*step when that is below 2). Nothing when the text is not longer than
  // the step, or the step is 0. Step 3 turns "abcdefghij" into
  // "ab\ncd\nef\nghij".
  void insertLineBreak(std::string& text, unsigned int step);
  // As above, but the count is taken again from the grown text after each
  // insertion, so the breaks go on to the end: step 3 turns "abcdefghij"
  // into "ab\ncd\nef\ngh\nij". A step below 2 leaves the text unchanged (a
  // step of 1 would never end).
  void insertLineBreak(QString& text, int step);

  // ---- directories, files and processes ---------------------------------

  // Creates the folder part of `path` (everything before its last
  // separator, '/' or '\') with every missing level above it; a path ending
  // in a separator names a folder, one ending in a name a file whose folder
  // is created. Nothing for a path without separator; failures are silent.
  void createDir(const QString& path);
  // Every file below `dir`, depth first, in the order the file system lists
  // the entries: files as `dir` + name, sub-folders walked with `dir` +
  // name + "/" as prefix. Entries whose names begin with '.' are skipped
  // with everything below them. A folder that cannot be listed adds
  // nothing. `dir` should end with a separator; one is added when it does
  // not. A folder reached again through a symbolic link is not walked twice.
  QStringList RecureDir(const QString& dir);
  // True when both files open and hold the same bytes; false for a null
  // path, a file that does not open, or any difference.
  bool compareFile(const char* path1, const char* path2);
  // Ends the first running process (lowest id) whose executable file name
  // equals `exeName` without regard to case, with SIGKILL. True when such a
  // process was found (whether or not it could be ended); false when none
  // was, or for a null or empty name.
  bool killProcessFromName(const char* exeName);

  // ---- map-sheet geometry -----------------------------------------------

  // Appends the x values and the y values of "x1;x2;...|y1;y2;..." to the
  // two lists (a part that is no number gives 0). Without "|" only x values
  // are appended.
  void ptTransfer(QList<double>& xs, QList<double>& ys, QString text);
  // Appends one row per grid row of the blocks of size blockWidth x
  // blockHeight that cover the area (x, y, width, height), aligned to whole
  // multiples of the block size; each row holds the (x, y) pairs of its
  // blocks' lower-left corners. Nothing for a block size that is not above 0.
  void calBlock(std::vector<std::vector<float>>& rows, float x, float y, float width, float height,
                float blockWidth, float blockHeight);
  // Adds to each block's sheet ids every sheet that holds one of its four
  // corners strictly inside.
  void blockUserRelation(const std::vector<SheetScope>& sheets, std::vector<Block>& blocks);

 protected:
  CDvCommon();
};
