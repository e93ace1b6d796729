// The process-wide local code page: UTF-8 or GBK through Qt's codecs.
#include "dvcommon/LocalCodePage.h"

#include <QTextCodec>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace dvcommon {
namespace {

constexpr int kUnset = -1;
std::atomic<int> g_localPage{kUnset};

// Qt's decoders take an int length; longer inputs are cut (texts of that size
// are not local texts).
int clampedSize(std::size_t size) {
  return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

bool isGbkLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool isGbkTrail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }

// True when the GBK bytes end in a lead byte without its trail byte. Qt's
// GBK decoder drops such a byte silently; it is replaced like any other
// invalid sequence instead. A lead byte followed by a byte that cannot trail
// it stands alone and the next byte is read afresh, as the decoder does.
bool endsInLoneGbkLead(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (!isGbkLead(c)) {
      ++i;
    } else if (i + 1 == n) {
      return true;
    } else {
      i += isGbkTrail(static_cast<unsigned char>(bytes[i + 1])) ? 2 : 1;
    }
  }
  return false;
}

}  // namespace

CodePage codePageFromSetting(const char* value) {
  if (value && strcasecmp(value, "GBK") == 0) return CodePage::Gbk;
  return CodePage::Utf8;
}

CodePage localCodePage() {
  int page = g_localPage.load(std::memory_order_acquire);
  if (page == kUnset) {
    const int fromEnv = static_cast<int>(codePageFromSetting(std::getenv("KELMORA_CODEPAGE")));
    // A concurrent setLocalCodePage() wins over the environment.
    if (g_localPage.compare_exchange_strong(page, fromEnv, std::memory_order_acq_rel))
      page = fromEnv;
  }
  return static_cast<CodePage>(page);
}

void setLocalCodePage(CodePage page) {
  g_localPage.store(static_cast<int>(page), std::memory_order_release);
}

const char* codePageName(CodePage page) {
  return page == CodePage::Gbk ? "GBK" : "UTF-8";
}

QTextCodec* codecFor(CodePage page) {
  // Qt keeps its codecs for the life of the process.
  static QTextCodec* const utf8 = QTextCodec::codecForName("UTF-8");
  static QTextCodec* const gbk = [] {
    QTextCodec* codec = QTextCodec::codecForName("GBK");
    if (!codec) qWarning("DvCommon: this Qt has no GBK codec; local texts stay UTF-8");
    return codec ? codec : utf8;
  }();
  return page == CodePage::Gbk ? gbk : utf8;
}

void installLocalCodePageInQt() { QTextCodec::setCodecForLocale(codecFor(localCodePage())); }

QString decode(CodePage page, std::string_view bytes) {
  if (bytes.empty()) return QString();
  if (page == CodePage::Utf8) {
    // Qt drops a leading byte-order mark; a conversion keeps every character.
    static constexpr char kBom[] = "\xEF\xBB\xBF";
    if (bytes.size() >= 3 && std::memcmp(bytes.data(), kBom, 3) == 0) {
      QString text(QChar(0xFEFF));
      text += QString::fromUtf8(bytes.data() + 3, clampedSize(bytes.size() - 3));
      return text;
    }
    return QString::fromUtf8(bytes.data(), clampedSize(bytes.size()));
  }
  QString text = codecFor(page)->toUnicode(bytes.data(), clampedSize(bytes.size()));
  if (endsInLoneGbkLead(bytes)) text += QChar(QChar::ReplacementCharacter);
  return text;
}

std::string encode(CodePage page, const QString& text) {
  if (text.isEmpty()) return std::string();
  if (page == CodePage::Utf8) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  }
  // Qt's GBK encoder holds back a trailing high surrogate as the start of a
  // pair to come; with no more text it is unmappable like any other.
  const bool danglingSurrogate = text.back().isHighSurrogate();
  const QByteArray bytes = codecFor(page)->fromUnicode(danglingSurrogate ? text.chopped(1) : text);
  std::string out(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  if (danglingSurrogate) out.push_back('?');
  return out;
}

QString fromLocal(const char* text, int size) {
  if (!text) return QString();
  const std::size_t n = size < 0 ? std::strlen(text) : static_cast<std::size_t>(size);
  return decode(localCodePage(), std::string_view(text, n));
}

QString fromLocal(std::string_view text) { return decode(localCodePage(), text); }

QByteArray toLocal(const QString& text) {
  const std::string bytes = encode(localCodePage(), text);
  return QByteArray(bytes.data(), clampedSize(bytes.size()));
}

std::string toLocalString(const QString& text) { return encode(localCodePage(), text); }

std::string utf8ToLocal(std::string_view utf8) {
  return encode(localCodePage(), decode(CodePage::Utf8, utf8));
}

std::string localToUtf8(std::string_view local) {
  return encode(CodePage::Utf8, decode(localCodePage(), local));
}

}  // namespace dvcommon
