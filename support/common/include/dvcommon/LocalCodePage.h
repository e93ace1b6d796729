// The process-wide local code page and the conversions through it.
//
// The system's "ANSI code page" (the code page of local texts: file names,
// local text files, texts handed to host programs) is one setting of the
// process: UTF-8 by default, GBK when the environment variable
// KELMORA_CODEPAGE is "GBK" (any letter case) when it is first needed.
// Protocol texts are UTF-8. Every module converts between the two through
// these functions and never through QString::fromLocal8Bit/toLocal8Bit,
// Latin-1 or a codec of its own.
//
// Conversions never fail and never throw: bytes that are not valid in the
// source code page become U+FFFD (a truncated trailing sequence included),
// and characters that the target code page lacks become '?', the code page's
// default character. All functions are thread safe.
#pragma once

#include <QByteArray>
#include <QString>

#include <string>
#include <string_view>

#include "DvCommon_export.h"
#include "dvcommon/CodePage.h"

class QTextCodec;

namespace dvcommon {

// The Qt codec of a code page; owned by Qt, never null.
DVCOMMON_EXPORT QTextCodec* codecFor(CodePage page);

// Makes Qt's locale codec (QString::fromLocal8Bit, QFile::encodeName and
// file names in QFile/QDir) the local code page. A program calls it once in
// main(), before it creates files with non-ASCII names.
DVCOMMON_EXPORT void installLocalCodePageInQt();

// ---- local bytes <-> QString ----
// Local-code-page bytes to text. `size` -1 means up to the first zero byte;
// a null `text` gives an empty string.
DVCOMMON_EXPORT QString fromLocal(const char* text, int size = -1);
DVCOMMON_EXPORT QString fromLocal(std::string_view text);
// Text to local-code-page bytes.
DVCOMMON_EXPORT QByteArray toLocal(const QString& text);
DVCOMMON_EXPORT std::string toLocalString(const QString& text);

// ---- UTF-8 bytes <-> local bytes ----
DVCOMMON_EXPORT std::string utf8ToLocal(std::string_view utf8);
DVCOMMON_EXPORT std::string localToUtf8(std::string_view local);

// ---- any page ----
DVCOMMON_EXPORT QString decode(CodePage page, std::string_view bytes);
DVCOMMON_EXPORT std::string encode(CodePage page, const QString& text);

// ---- logs ----
// A text in the local code page for a log line: escapeForLog
// (dvcommon/EscapeForLog.h) with the pairing of the local code page.
DVCOMMON_EXPORT std::string escapeLocalForLog(std::string_view local);

}  // namespace dvcommon
