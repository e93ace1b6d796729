/*
 * Small helpers that both transfer runnables use for paths, names, task ids and progress reports.
 */
#include "TransferCommon.h"

#include <QUuid>

#include "dvcommon/LocalCodePage.h"

namespace dvdm {

QString normalisedPath(const QString& path, bool chopTrailing) {
  QString out = path;
  out.replace(QLatin1Char('\\'), QLatin1Char('/'));
  // Example: "a\b\" becomes "a/b"; "a//" becomes "a/", keeping one "/".
  if (chopTrailing && out.endsWith(QLatin1Char('/'))) out.chop(1);
  return out;
}

QString lastPart(const QString& path) {
  const int slash = path.lastIndexOf(QLatin1Char('/'));
  // A text with no "/" is returned whole; a trailing "/" gives an empty part.
  return slash < 0 ? path : path.mid(slash + 1);
}

bool isPlainName(const QString& name) {
  // A name such as ".." or "a/b" fails here.
  return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
         !name.contains(QChar(0));
}

QString newTaskId(const QString& name) { return name + QUuid::createUuid().toString(); }

std::string localText(const QString& text) { return dvcommon::toLocalString(text); }

void report(const TransferProgress& progress, const std::string& taskId, int direction, int result,
            int percent) {
  if (progress) progress(taskId.c_str(), direction, result, percent);
}

}  // namespace dvdm
