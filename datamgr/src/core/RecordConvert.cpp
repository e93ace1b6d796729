/*
 * Fills a fixed-layout record from a protobuf message by reflection, one map row at a time.
 * convertBean finds the message field at each row's 1-based position, checks that it is present,
 * and writes what the row's rule derives at the row's offset. Texts go to the local code page, and
 * numbers are parsed in the C locale. Code rows match against name tables built once per code
 * page. Flagged rows also set or clear a bit in the record's flag word.
 */
#include "core/RecordConvert.h"

#include <google/protobuf/descriptor.h>
#include <locale.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/TextCodec.h"
#include "dvcommon/LocalCodePage.h"

namespace dvdm {

namespace gp = google::protobuf;

namespace {

// Written for an absent whole-number field and for one of any type other than the two 32-bit
// integer kinds; an int32 of -1 gives the same bits.
constexpr uint32_t kAbsentWhole = 0xFFFFFFFFu;

// The names of a code table in code order, as UTF-8; they are compared in
// the local code page, so that they match byte for byte whichever page the
// process uses.
const std::vector<std::string>& names(CodeTable table) {
  // A name's position in its list is its code: the first datum name gives 0 and the fourth
  // projection name gives 3, so inserting or reordering names shifts every later code.
  static const std::vector<std::string> datum = {u8"WGS84", u8"北京54", u8"西安80", u8"中国2000",
                                                 u8"自定义"};
  static const std::vector<std::string> projection = {
      u8"经纬度", u8"TM投影", u8"高斯投影", u8"UTM投影", u8"兰波特等角投影", u8"地心直角坐标"};
  static const std::vector<std::string> hemisphere = {u8"南半球", u8"北半球"};
  static const std::vector<std::string> none;
  switch (table) {
    case CodeTable::kDatum:
      return datum;
    case CodeTable::kProjection:
      return projection;
    case CodeTable::kHemisphere:
      return hemisphere;
    default:
      return none;
  }
}

// The names of a table in the local code page, converted once per page.
const std::vector<std::string>& localNames(CodeTable table) {
  // Indexed by the CodeTable value; slot 0 (kNone) stays empty, which is why four slots hold three
  // filled tables.
  struct Tables {
    std::vector<std::string> byTable[4];
    Tables() {
      for (CodeTable t : {CodeTable::kDatum, CodeTable::kProjection, CodeTable::kHemisphere}) {
        for (const auto& n : names(t)) byTable[static_cast<int>(t)].push_back(utf8ToMultibyte(n));
      }
    }
  };
  // The code page is checked on every call, and each page has its own set of tables, built on
  // first use through thread-safe initialisation of function-local statics.
  if (dvcommon::localCodePage() == dvcommon::CodePage::Gbk) {
    static const Tables gbk;
    return gbk.byTable[static_cast<int>(table)];
  }
  static const Tables utf8;
  return utf8.byTable[static_cast<int>(table)];
}

locale_t cLocale() {
  // Made once and kept for the process, so parsing uses '.' as the decimal point whatever locale
  // the process has set.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// The bean field at position k, or null when the bean is shorter.
const gp::FieldDescriptor* fieldAt(const gp::Message& bean, int k) {
  const gp::Descriptor* d = bean.GetDescriptor();
  // Positions are 1-based: k = 3 reads field(2), while 0, a negative k or one past the end gives
  // null, which present() treats as absent.
  if (k < 1 || k > d->field_count()) return nullptr;
  const gp::FieldDescriptor* f = d->field(k - 1);
  // A repeated field has no single value, so it is reported as null and its row behaves as if the
  // field were absent.
  return f->is_repeated() ? nullptr : f;
}

bool present(const gp::Message& bean, const gp::FieldDescriptor* f) {
  return f && bean.GetReflection()->HasField(bean, f);
}

// The text of a present text field; empty for any other kind.
std::string textOf(const gp::Message& bean, const gp::FieldDescriptor* f) {
  if (f->cpp_type() != gp::FieldDescriptor::CPPTYPE_STRING) return std::string();
  return bean.GetReflection()->GetString(bean, f);
}

uint32_t wholeOf(const gp::Message& bean, const gp::FieldDescriptor* f) {
  const gp::Reflection* r = bean.GetReflection();
  switch (f->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT32:
      // The signed value keeps its bits: -5 is written as 0xFFFFFFFB.
      return static_cast<uint32_t>(r->GetInt32(bean, f));
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(bean, f);
    default:
      return kAbsentWhole;
  }
}

void putText(char* field, int size, const gp::Message& bean, const gp::FieldDescriptor* f,
             TextMisfit misfit) {
  if (!present(bean, f)) {
    std::memset(field, 0, static_cast<size_t>(size));
    return;
  }
  // On success the converter has already zero-filled the bytes after the text; on a misfit it left
  // the field untouched, so kKeep keeps the old bytes.
  if (utf8ToMultibyte(textOf(bean, f), field, size)) return;
  if (misfit == TextMisfit::kEmpty) std::memset(field, 0, static_cast<size_t>(size));
  field[size - 1] = '\0';  // whatever the field held, it ends as a text
}

void setBit(char* record, const RecordMap& map, int bit, bool on) {
  // Without a flag word, with a negative bit or with a bit beyond the word, nothing happens; any
  // flagBytes other than 2 is handled as a 4-byte word. For example, flagBytes 2 and bit 3 use the
  // mask 0x0008.
  if (map.flagOffset < 0 || bit < 0 || bit >= map.flagBytes * 8) return;
  char* word = record + map.flagOffset;
  if (map.flagBytes == 2) {
    uint16_t v;
    std::memcpy(&v, word, sizeof v);
    v = on ? static_cast<uint16_t>(v | (1u << bit)) : static_cast<uint16_t>(v & ~(1u << bit));
    std::memcpy(word, &v, sizeof v);
  } else {
    uint32_t v;
    std::memcpy(&v, word, sizeof v);
    v = on ? (v | (1u << bit)) : (v & ~(1u << bit));
    std::memcpy(word, &v, sizeof v);
  }
}

}  // namespace

double parseNumber(const std::string& text) { return strtod_l(text.c_str(), nullptr, cLocale()); }

int32_t parseWhole(const std::string& text) {
  // Base 10 with no end pointer: trailing text is ignored, and text without digits gives 0.
  long v = strtol_l(text.c_str(), nullptr, 10, cLocale());
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int32_t codeOf(CodeTable table, const std::string& utf8) {
  const std::string local = utf8ToMultibyte(utf8);
  // A text that converts to nothing never matches a name, so it gives -1.
  if (local.empty()) return -1;
  const auto& list = localNames(table);
  for (size_t i = 0; i < list.size(); ++i) {
    if (local == list[i]) return static_cast<int32_t>(i);
  }
  return -1;
}

void convertBean(const RecordMap& map, const gp::Message& bean, void* record, TextMisfit misfit) {
  char* base = static_cast<char*>(record);
  for (size_t i = 0; i < map.count; ++i) {
    const FieldRule& r = map.fields[i];
    // kWhole, kCode and kFlaggedInt write 4 bytes, and kNumber and kFlaggedDouble write 8,
    // whatever the row's size; only kText uses r.size.
    char* field = base + r.offset;
    const gp::FieldDescriptor* f = fieldAt(bean, r.bean);
    switch (r.rule) {
      case Rule::kWhole: {
        const uint32_t v = present(bean, f) ? wholeOf(bean, f) : kAbsentWhole;
        std::memcpy(field, &v, sizeof v);
        break;
      }
      case Rule::kText:
        putText(field, r.size, bean, f, misfit);
        break;
      case Rule::kNumber: {
        const double v = present(bean, f) ? parseNumber(textOf(bean, f)) : 0.0;
        std::memcpy(field, &v, sizeof v);
        break;
      }
      case Rule::kFlaggedDouble:
      case Rule::kFlaggedInt: {
        // An absent field counts as empty text, so both cases clear the bit and leave the value
        // bytes as they were.
        const std::string text = present(bean, f) ? textOf(bean, f) : std::string();
        if (text.empty()) {
          setBit(base, map, r.bit, false);
          break;
        }
        setBit(base, map, r.bit, true);
        if (r.rule == Rule::kFlaggedDouble) {
          const double v = parseNumber(text);
          std::memcpy(field, &v, sizeof v);
        } else {
          const int32_t v = parseWhole(text);
          std::memcpy(field, &v, sizeof v);
        }
        break;
      }
      case Rule::kCode: {
        const int32_t v = present(bean, f) ? codeOf(r.table, textOf(bean, f)) : -1;
        std::memcpy(field, &v, sizeof v);
        break;
      }
    }
  }
}

}  // namespace dvdm
