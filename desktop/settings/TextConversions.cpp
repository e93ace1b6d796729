/*
 * Wraps dvcommon's local code page and UTF-8 codecs in the flag-returning conversions, going
 * through QString as the shared wide form; only wideToAnsi can report a loss.
 */
#include "settings/TextConversions.h"

#include <QString>

#include "dvcommon/LocalCodePage.h"

namespace desk {

bool ansiToWide(std::wstring& out, const std::string& in) {
  out = dvcommon::fromLocal(in).toStdWString();
  return true;
}

bool wideToAnsi(std::string& out, const std::wstring& in) {
  const QString text = QString::fromStdWString(in);
  // The round trip below finds the loss; for example, a character the code page cannot hold reads
  // back as '?' and fails the comparison.
  out = dvcommon::toLocalString(text);
  // A character the code page lacks became '?': the bytes no longer read back
  // as the text.
  return dvcommon::fromLocal(out) == text;
}

bool utf8ToWide(std::wstring& out, const std::string& in) {
  out = dvcommon::decode(dvcommon::CodePage::Utf8, in).toStdWString();
  return true;
}

bool wideToUtf8(std::string& out, const std::wstring& in) {
  out = dvcommon::encode(dvcommon::CodePage::Utf8, QString::fromStdWString(in));
  return true;
}

bool utf8ToAnsi(std::string& out, const std::string& in) {
  std::wstring wide;
  const bool decoded = utf8ToWide(wide, in);
  // wideToAnsi is called before the && check, so out is written even when decoding reported
  // failure; the result is false when either step fails.
  return wideToAnsi(out, wide) && decoded;
}

// Leaves the whole conversion to dvcommon and reports no loss.
std::string utf8ToAnsi(const std::string& in) { return dvcommon::utf8ToLocal(in); }

std::string ansiToUtf8(const std::string& in) { return dvcommon::localToUtf8(in); }

}  // namespace desk
