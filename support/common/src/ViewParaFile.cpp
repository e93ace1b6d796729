// The view-parameter file: classification, the model and its text format.
#include "ViewParaFileImp.h"

#include "dvcommon/FileBeside.h"
#include "dvcommon/LocalCodePage.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace {

// Headers are matched in load() against a line's first word without regard to case; save() writes
// them exactly as spelled here.
const char kGroundControlSection[] = "GeoSysGcd";
// A SatPhoto header carries its sensor in the same line, as "SatPhoto [SensorType = <name>]";
// parseSensor() reads the part after the word.
const char kSatSection[] = "SatPhoto";
// classify() accepts paths other than ground control only when m_category equals this. The info
// constructor sets it; the default constructor leaves m_category empty, so such an object accepts
// ground control alone.
const char kSourceData[] = "SourceData";

// Blank as the C library's scanf takes it.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The suffix of a path's file name (after its last '.'), in lower case.
QString suffixOf(const QString& path) {
  // The later of the last '/' and '\\' ends the directory part, so a dot before it belongs to a
  // directory: "a.b/c" gives dot 1 < sep 3 and no suffix, while "d/x.TIF" gives "tif".
  const int sep = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  const int dot = path.lastIndexOf(QLatin1Char('.'));
  if (dot < 0 || dot < sep) return QString();
  return path.mid(dot + 1).toLower();
}

// An entry counts when it contains the suffix anywhere, so "tif" is found in "*.tif" and so is
// "ti". The comparison keeps case, and suffixOf() lowers the suffix.
bool filterHas(const QStringList& filter, const QString& suffix) {
  if (suffix.isEmpty()) return false;
  for (const QString& entry : filter)
    if (entry.contains(suffix, Qt::CaseSensitive)) return true;
  return false;
}

// Gives the first entry that contains `path` as a substring, ignoring case. With "/d/A.tif"
// listed, both "a.TIF" and "/d/a.tif" give 0.
int indexContaining(const QStringList& list, const QString& path) {
  for (int i = 0; i < list.size(); ++i)
    if (list.at(i).contains(path, Qt::CaseInsensitive)) return i;
  return -1;
}

// Reads the sensor name of "[SensorType = <name>]" at `pos` of `line`, as
// "%s [SensorType = %[^]]" does: blanks are optional around the literal
// parts, the name runs to ']' or the end and holds at least one character.
bool parseSensor(const std::string& line, std::size_t pos, std::string* sensor) {
  // `pos` starts at the end of the line's first word. "SatPhoto [SensorType = Z3]" yields "Z3".
  // "[SensorType=]" fails, because the name would be empty. Blanks inside the name or before ']'
  // are kept.
  const auto skipBlanks = [&] {
    while (pos < line.size() && isBlank(line[pos])) ++pos;
  };
  const auto expect = [&](const char* literal) {
    const std::size_t n = std::char_traits<char>::length(literal);
    if (line.compare(pos, n, literal) != 0) return false;
    pos += n;
    return true;
  };
  skipBlanks();
  if (!expect("[SensorType")) return false;
  skipBlanks();
  if (!expect("=")) return false;
  skipBlanks();
  const std::size_t end = line.find(']', pos);
  const std::size_t stop = end == std::string::npos ? line.size() : end;
  if (stop == pos) return false;
  *sensor = line.substr(pos, stop - pos);
  return true;
}

// Closes the stream when save() returns early. On the success path save() releases the file first,
// so the result of fclose() can be checked.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

// ---- CGVFile ---------------------------------------------------------------

const char* const CGVFile::kSectionNames[CGVFile::kSectionCount] = {
    "IMG", "DEM", "DLG", "PtCloud", "AeroPhoto", "AdsPhoto"};

// sensorNames and sensorPaths are emptied together so that their positions stay paired.
void CGVFile::clear() {
  groundControl.clear();
  for (QStringList& list : sections) list.clear();
  sensorNames.clear();
  sensorPaths.clear();
}

// The sensor is looked up by exact, case-sensitive match. A new sensor is appended to both lists
// in step, which keeps the index `at` valid in each.
QStringList& CGVFile::sensorList(const QString& sensor) {
  int at = sensorNames.indexOf(sensor);
  if (at < 0) {
    sensorNames.append(sensor);
    sensorPaths.append(QStringList());
    at = sensorNames.size() - 1;
  }
  return sensorPaths[at];
}

// ---- CDvViewParaFileImp -------------------------------------------------------

CDvViewParaFileImp::CDvViewParaFileImp() {
  // Keys are stored as local-code-page bytes, converted with the page in force when the object is
  // built, so they match info.sensor given in that page.
  m_sensorNames[dvcommon::utf8ToLocal("天绘一号")] = "TH";
  m_sensorNames[dvcommon::utf8ToLocal("资源三号")] = "Z3";
  m_aeroFilter = QStringLiteral(".tif;*.jpg;*.km;*.raw").split(QLatin1Char(';'));
  m_adsFilter = QStringLiteral("*.sup").split(QLatin1Char(';'));
  m_satFilter = QStringLiteral("*.tif;.raw;*.xml;*.txt;*.raw;*.km").split(QLatin1Char(';'));
}

// Delegating first fills m_sensorNames and the filters, which the lookup below needs.
CDvViewParaFileImp::CDvViewParaFileImp(const IMAGE_TYPE_INFO& info) : CDvViewParaFileImp() {
  m_sensor = info.sensor;
  m_imageType = info.imageType;
  m_category = kSourceData;
  // A known long name is replaced by its short code, e.g. "天绘一号" becomes "TH". Unknown names are
  // kept as given.
  const auto known = m_sensorNames.find(m_sensor);
  if (known != m_sensorNames.end()) m_sensor = known->second;
}

// The checks run in order: a null path is rejected before anything else, and a ground-control path
// is accepted whatever its suffix, category or image type. Otherwise image type 1, 2 or 3 picks
// the aerial, satellite or ADS filter.
int CDvViewParaFileImp::classify(const char* path, bool groundControl) const {
  if (!path) return CDvGViewParaFile::kRejected;
  if (groundControl) return CDvGViewParaFile::kGroundControl;
  if (m_category != kSourceData) return CDvGViewParaFile::kRejected;
  const QString suffix = suffixOf(dvcommon::fromLocal(path));
  switch (m_imageType) {
    case 1:
      return filterHas(m_aeroFilter, suffix) ? CDvGViewParaFile::kAerialPhoto
                                             : CDvGViewParaFile::kRejected;
    case 2:
      return filterHas(m_satFilter, suffix) ? CDvGViewParaFile::kSatelliteImage
                                            : CDvGViewParaFile::kRejected;
    case 3:
      return filterHas(m_adsFilter, suffix) ? CDvGViewParaFile::kAdsPhoto
                                            : CDvGViewParaFile::kRejected;
    default:
      return CDvGViewParaFile::kRejected;
  }
}

// Kinds other than aerial and ADS go to the list of m_sensor, which is created on first use.
QStringList& CDvViewParaFileImp::listOf(int kind) {
  if (kind == CDvGViewParaFile::kAerialPhoto) return m_content.sections[CGVFile::kAeroPhoto];
  if (kind == CDvGViewParaFile::kAdsPhoto) return m_content.sections[CGVFile::kAdsPhoto];
  return m_content.sensorList(dvcommon::fromLocal(m_sensor));
}

bool CDvViewParaFileImp::add(const char* path, bool groundControl) {
  // The file holds one path a line: a path with a line break is no path
  // that it can hold (it would load back as several).
  if (path && std::strpbrk(path, "\r\n")) return false;
  const int kind = classify(path, groundControl);
  if (kind == CDvGViewParaFile::kRejected) return false;
  const QString text = dvcommon::fromLocal(path);
  // There is only one ground-control path; a new one replaces the old.
  if (kind == CDvGViewParaFile::kGroundControl) {
    m_content.groundControl = text;
    return true;
  }
  // Paths keep their case; a path is listed once, compared without case.
  QStringList& list = listOf(kind);
  // Because indexContaining() matches substrings, adding "a.tif" after "/d/A.tif" appends nothing.
  if (indexContaining(list, text) < 0) list.append(text);
  return true;
}

// Returns true even when nothing matched. Only the first matching entry is removed. A
// ground-control path is never removed here, since classify() is called with false.
bool CDvViewParaFileImp::remove(const char* path) {
  const int kind = classify(path, false);
  if (kind == CDvGViewParaFile::kRejected) return false;
  QStringList& list = listOf(kind);
  const int at = indexContaining(list, dvcommon::fromLocal(path));
  if (at >= 0) list.removeAt(at);
  return true;
}

// Sections are written in a fixed order: ground control, then the six named sections in
// kSectionNames order, then the sensors in order of first use. Empty lists are skipped, and each
// section ends with an empty line.
bool CDvViewParaFileImp::save(const char* path) const {
  if (!path) return false;
  std::string text;
  const auto line = [&](const std::string& t) {
    text += t;
    text += '\n';
  };
  const auto section = [&](const std::string& header, const QStringList& paths) {
    line(header);
    for (const QString& p : paths) line(dvcommon::toLocalString(p));
    line(std::string());
  };
  if (!m_content.groundControl.isEmpty())
    section(kGroundControlSection, QStringList{m_content.groundControl});
  for (int i = 0; i < CGVFile::kSectionCount; ++i)
    if (!m_content.sections[i].isEmpty()) section(CGVFile::kSectionNames[i], m_content.sections[i]);
  for (int i = 0; i < m_content.sensorNames.size(); ++i) {
    if (m_content.sensorPaths.at(i).isEmpty()) continue;
    section("SatPhoto [SensorType = " + dvcommon::toLocalString(m_content.sensorNames.at(i)) + "]",
            m_content.sensorPaths.at(i));
  }

  // A file (or none) at the path is replaced only by a whole new one, written
  // beside it: a save that fails (a full disk) keeps the file that was there.
  // Links at the path are followed, as an open of it would follow them.
  // Something else than a file there (a device, a FIFO) has no content to
  // keep and is written as before.
  const std::string target = dvcommon::followLinks(path);
  // lstat() on the already-followed target finds what is really there. When nothing exists at the
  // target, the call fails and the file-beside path is taken.
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(target.c_str(), "w"));
    if (!file) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    // fclose() flushes buffered data, so its result counts toward success just as much as
    // fwrite()'s.
    return std::fclose(file.release()) == 0 && written;
  }
  dvcommon::FileBeside file;
  // The && chain stops at the first step that returns nonzero, so a failed write skips commit().
  return file.create(AT_FDCWD, target) == 0 && file.write(text.data(), text.size()) == 0 &&
         file.commit() == 0;
}

bool CDvViewParaFileImp::load(const char* path) {
  // Content is cleared before the path is checked, so a failed load leaves an empty model. Any
  // file that opens returns true, even with no sections in it.
  m_content.clear();
  if (!path) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  QStringList* current = nullptr;
  bool groundControlNext = false;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    std::size_t begin = 0;
    while (begin < line.size() && isBlank(line[begin])) ++begin;
    std::size_t end = begin;
    while (end < line.size() && !isBlank(line[end])) ++end;
    // Blank-only lines are skipped everywhere, including inside a section.
    if (end == begin) continue;  // no word: an empty line
    if (groundControlNext) {
      // The whole line is taken, blanks included, not just its first word.
      m_content.groundControl = dvcommon::fromLocal(line);
      groundControlNext = false;
      continue;
    }
    // A path line whose first word equals a header name is read as that header.
    const std::string word = line.substr(begin, end - begin);
    if (strcasecmp(word.c_str(), kGroundControlSection) == 0) {
      groundControlNext = true;
      current = nullptr;
      continue;
    }
    bool isSection = false;
    for (int i = 0; i < CGVFile::kSectionCount; ++i) {
      if (strcasecmp(word.c_str(), CGVFile::kSectionNames[i]) == 0) {
        current = &m_content.sections[i];
        isSection = true;
        break;
      }
    }
    if (isSection) continue;
    if (strcasecmp(word.c_str(), kSatSection) == 0) {
      std::string sensor;
      // A SatPhoto line without a valid sensor sets current to null, so the lines after it are
      // dropped until the next header.
      current = parseSensor(line, end, &sensor) ? &m_content.sensorList(dvcommon::fromLocal(sensor))
                                                : nullptr;
      continue;
    }
    // Lines before the first header are dropped.
    if (current) current->append(dvcommon::fromLocal(line));
  }
  return true;
}

// ---- CDvGViewParaFile -----------------------------------------------------------

CDvGViewParaFile::CDvGViewParaFile() : m_imp(std::make_shared<CDvViewParaFileImp>()) {}

CDvGViewParaFile::CDvGViewParaFile(const IMAGE_TYPE_INFO& info)
    : m_imp(std::make_shared<CDvViewParaFileImp>(info)) {}

// Copying the shared pointer makes a copy share its model with the original, so an add through one
// is seen by the other.
CDvGViewParaFile::CDvGViewParaFile(const CDvGViewParaFile& other) = default;

CDvGViewParaFile& CDvGViewParaFile::operator=(const CDvGViewParaFile& other) = default;

CDvGViewParaFile::~CDvGViewParaFile() = default;

// Returns the kind that addViewFile() would use, without adding anything.
int CDvGViewParaFile::isCanShow(const char* path) { return m_imp->classify(path, false); }

bool CDvGViewParaFile::addViewFile(const char* path, bool groundControl) {
  return m_imp->add(path, groundControl);
}

bool CDvGViewParaFile::delViewFile(const char* path) { return m_imp->remove(path); }

bool CDvGViewParaFile::save2File(const char* path) { return m_imp->save(path); }

bool CDvGViewParaFile::load4File(const char* path) { return m_imp->load(path); }

void CDvGViewParaFile::removeParaFile(const char*) {}
