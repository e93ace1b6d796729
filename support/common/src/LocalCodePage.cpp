// The process-wide local code page: UTF-8 or GBK through Qt's codecs.
#include "dvcommon/LocalCodePage.h"

#include "dvcommon/EscapeForLog.h"

#include <QTextCodec>

#include <strings.h>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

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

// Characters of GBK bytes as an encoder writes them: a lead byte and its
// trail byte, or one single byte.
int gbkCharacters(const QByteArray& bytes) {
  int count = 0;
  for (int i = 0; i < bytes.size(); ++count)
    i += isGbkLead(static_cast<unsigned char>(bytes[i])) && i + 1 < bytes.size() ? 2 : 1;
  return count;
}

// Code points of text; a surrogate pair counts once, a lone surrogate too.
int codePoints(const QChar* text, int size) {
  int count = 0;
  for (int i = 0; i < size; ++count)
    i += text[i].isHighSurrogate() && i + 1 < size && text[i + 1].isLowSurrogate() ? 2 : 1;
  return count;
}

// Text to GBK through Qt's codec `base`, with '?' for every character that
// GBK lacks. Qt's GBK encoder (ICU's) writes '?' for most of them but leaves
// out the ones that Unicode calls default-ignorable (U+200B, U+FEFF, the
// variation selectors, ...), so that two different names could give one
// file name. When characters went missing, the text is encoded again one
// code point at a time. A high surrogate at the end, with no more text to
// pair it, is unmappable as well. `invalid`, when given, receives the count
// of characters written as '?'.
QByteArray encodeGbk(QTextCodec* base, const QChar* text, int size, int* invalid) {
  QTextCodec::ConverterState state;
  QByteArray bytes = base->fromUnicode(text, size, invalid ? &state : nullptr);
  if (gbkCharacters(bytes) == codePoints(text, size)) {
    if (invalid) *invalid += state.invalidChars;
    return bytes;
  }
  bytes.clear();
  for (int i = 0; i < size;) {
    const int n = text[i].isHighSurrogate() && i + 1 < size && text[i + 1].isLowSurrogate() ? 2 : 1;
    QTextCodec::ConverterState one;
    const QByteArray piece = base->fromUnicode(text + i, n, &one);
    if (piece.isEmpty() || one.invalidChars > 0) {
      bytes += '?';
      if (invalid) ++*invalid;
    } else {
      bytes += piece;
    }
    i += n;
  }
  return bytes;
}

// Qt's GBK codec with the encoding above, so that Qt's own conversions
// through the locale codec (file names in QFile and QDir,
// QString::toLocal8Bit) keep every character as well. Decoding is Qt's.
class GbkCodec final : public QTextCodec {
 public:
  explicit GbkCodec(QTextCodec* base) : base_(base) {}
  QByteArray name() const override { return "Kelmora-GBK"; }
  int mibEnum() const override { return kMib; }

 protected:
  QString convertToUnicode(const char* in, int length, ConverterState* state) const override {
    return base_->toUnicode(in, length, state);
  }

  QByteArray convertFromUnicode(const QChar* in, int length, ConverterState* state) const override {
    if (!state) return encodeGbk(base_, in, length, nullptr);
    // An encoder that gets its text in pieces: a high surrogate at the end
    // of a piece waits for the low surrogate at the start of the next.
    QString text;
    if (state->remainingChars > 0) {
      text += QChar(static_cast<ushort>(state->state_data[0]));
      state->remainingChars = 0;
    }
    text.append(in, length);
    if (!text.isEmpty() && text.at(text.size() - 1).isHighSurrogate()) {
      state->state_data[0] = text.at(text.size() - 1).unicode();
      state->remainingChars = 1;
      text.chop(1);
    }
    return encodeGbk(base_, text.constData(), text.size(), &state->invalidChars);
  }

 private:
  // Outside the registered numbers, so that no look-up by number finds it.
  static constexpr int kMib = -936;
  QTextCodec* base_;
};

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

const char* codePageName(CodePage page) { return page == CodePage::Gbk ? "GBK" : "UTF-8"; }

QTextCodec* codecFor(CodePage page) {
  // Qt keeps its codecs for the life of the process.
  static QTextCodec* const utf8 = QTextCodec::codecForName("UTF-8");
  static QTextCodec* const gbk = []() -> QTextCodec* {
    QTextCodec* codec = QTextCodec::codecForName("GBK");
    if (!codec) {
      qWarning("DvCommon: this Qt has no GBK codec; local texts stay UTF-8");
      return utf8;
    }
    return new GbkCodec(codec);  // registered with Qt, which keeps it
  }();
  return page == CodePage::Gbk ? gbk : utf8;
}

void installLocalCodePageInQt() { QTextCodec::setCodecForLocale(codecFor(localCodePage())); }

QString decode(CodePage page, std::string_view bytes) {
  if (bytes.empty()) return QString();
  if (page == CodePage::Utf8) {
    // Qt drops a byte-order mark at the very start of its input; a
    // conversion keeps every character, so the leading marks are taken
    // here, all of them, and Qt decodes from the first other character.
    static constexpr char kBom[] = "\xEF\xBB\xBF";
    QString text;
    while (bytes.size() >= 3 && std::memcmp(bytes.data(), kBom, 3) == 0) {
      text += QChar(0xFEFF);
      bytes.remove_prefix(3);
    }
    return text + QString::fromUtf8(bytes.data(), clampedSize(bytes.size()));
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
  const QByteArray bytes = codecFor(page)->fromUnicode(text);
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::string escapeLocalForLog(std::string_view local) {
  return escapeForLog(local,
                      localCodePage() == CodePage::Gbk ? LogTextBytes::kGbk : LogTextBytes::kUtf8);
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
