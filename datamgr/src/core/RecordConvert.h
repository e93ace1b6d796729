// The conversion of catalogue beans into the exported records, driven by a
// field map per record: one row per record field, naming its rule, its place
// in the record, the bean position (#k: the k-th declared field of the bean,
// Descriptor::field(k - 1)) that feeds it and, for flagged numbers, its bit.
//
// Rules, by what a present / an absent bean field gives:
//   whole number    the number / -1 (all bits set)
//   text (N bytes)  the text in the local code page, when it fits with two
//                   bytes to spare / all N bytes zero
//   number          strtod of the text in the C locale / 0.0
//   flagged number  a non-empty text sets the bit and the value (strtod, or
//                   atoi for a whole number); an empty or absent one clears
//                   the bit and leaves the value
//   code            the text's code in the datum, projection or hemisphere
//                   table / -1
// A text that does not fit leaves a single record's field as it was, and
// empties the field of a list row, so that no row shows the text of the row
// before it. Either way the field ends with a terminating zero. The
// converter writes only the fields of its map, in map order; it logs nothing
// and keeps no state. Any thread.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace dvdm {

enum class Rule : uint8_t { kWhole, kText, kNumber, kFlaggedDouble, kFlaggedInt, kCode };

enum class CodeTable : uint8_t { kNone, kDatum, kProjection, kHemisphere };

struct FieldRule {
  Rule rule;
  uint16_t offset;  // of the record field
  uint16_t size;    // bytes of the record field
  uint8_t bean;     // the bean position #k that feeds it (1-based)
  int8_t bit;       // flagged numbers: the bit of the flag word; else -1
  CodeTable table;  // codes: the name table
};

struct RecordMap {
  const FieldRule* fields;
  size_t count;
  int flagOffset;  // offset of the flag word; -1 when the record has none
  int flagBytes;   // 2 or 4
};

// What a text that does not fit does to its field.
enum class TextMisfit {
  kKeep,   // a single record: the field keeps what it held
  kEmpty,  // a row of a list: the field is emptied
};

void convertBean(const RecordMap& map, const google::protobuf::Message& bean, void* record,
                 TextMisfit misfit);

template <class Record, size_t N>
void convertBean(const FieldRule (&fields)[N], int flagOffset, int flagBytes,
                 const google::protobuf::Message& bean, Record& record, TextMisfit misfit) {
  convertBean(RecordMap{fields, N, flagOffset, flagBytes}, bean, &record, misfit);
}

// The single rules, as the map applies them.
// strtod of text in the C locale: leading white space skipped, the longest
// number prefix converted, 0.0 without one.
double parseNumber(const std::string& text);
// atoi of text: white space, a sign, decimal digits; 0 without digits;
// clamped to the 32-bit range.
int32_t parseWhole(const std::string& text);
// The code of a text (UTF-8, as the bean holds it) in a name table: the
// names are compared with the text in the local code page, byte for byte,
// whole; -1 when none matches.
int32_t codeOf(CodeTable table, const std::string& utf8);

}  // namespace dvdm

// Rows of a field map for record R: field f fed by bean position k.
#define DV_WHOLE(R, f, k)                                                               \
  ::dvdm::FieldRule {                                                                   \
    ::dvdm::Rule::kWhole, offsetof(R, f), sizeof(R::f), k, -1, ::dvdm::CodeTable::kNone \
  }
#define DV_TEXT(R, f, k)                                                               \
  ::dvdm::FieldRule {                                                                  \
    ::dvdm::Rule::kText, offsetof(R, f), sizeof(R::f), k, -1, ::dvdm::CodeTable::kNone \
  }
#define DV_NUMBER_AT(R, f, i, k)                                                         \
  ::dvdm::FieldRule {                                                                    \
    ::dvdm::Rule::kNumber, static_cast<uint16_t>(offsetof(R, f) + (i) * sizeof(double)), \
        sizeof(double), k, -1, ::dvdm::CodeTable::kNone                                  \
  }
#define DV_NUMBER(R, f, k) DV_NUMBER_AT(R, f, 0, k)
#define DV_FLAGGED_DOUBLE(R, f, k, b)                                                          \
  ::dvdm::FieldRule {                                                                          \
    ::dvdm::Rule::kFlaggedDouble, offsetof(R, f), sizeof(R::f), k, b, ::dvdm::CodeTable::kNone \
  }
#define DV_FLAGGED_INT(R, f, k, b)                                                          \
  ::dvdm::FieldRule {                                                                       \
    ::dvdm::Rule::kFlaggedInt, offsetof(R, f), sizeof(R::f), k, b, ::dvdm::CodeTable::kNone \
  }
#define DV_CODE(R, f, k, t)                                                        \
  ::dvdm::FieldRule {                                                              \
    ::dvdm::Rule::kCode, offsetof(R, f), sizeof(R::f), k, -1, ::dvdm::CodeTable::t \
  }

// The spatial reference block that ends nine records: datum, projection,
// eight reference parameters, hemisphere, reference text and seven reference
// values. The eighth parameter and the seventh value come from one bean
// position (v7), as the records define it.
#define DV_SPATIAL_BLOCK(R, datum, projection, p1, p2, p3, p4, p5, p6, p7, hemisphere, text, v1, \
                         v2, v3, v4, v5, v6, v7)                                                 \
  DV_CODE(R, datumCode, datum, kDatum), DV_CODE(R, projectionCode, projection, kProjection),     \
      DV_NUMBER_AT(R, referenceParams, 0, p1), DV_NUMBER_AT(R, referenceParams, 1, p2),          \
      DV_NUMBER_AT(R, referenceParams, 2, p3), DV_NUMBER_AT(R, referenceParams, 3, p4),          \
      DV_NUMBER_AT(R, referenceParams, 4, p5), DV_NUMBER_AT(R, referenceParams, 5, p6),          \
      DV_NUMBER_AT(R, referenceParams, 6, p7), DV_NUMBER_AT(R, referenceParams, 7, v7),          \
      DV_CODE(R, hemisphereCode, hemisphere, kHemisphere), DV_TEXT(R, referenceText, text),      \
      DV_NUMBER_AT(R, referenceValues, 0, v1), DV_NUMBER_AT(R, referenceValues, 1, v2),          \
      DV_NUMBER_AT(R, referenceValues, 2, v3), DV_NUMBER_AT(R, referenceValues, 3, v4),          \
      DV_NUMBER_AT(R, referenceValues, 4, v5), DV_NUMBER_AT(R, referenceValues, 5, v6),          \
      DV_NUMBER_AT(R, referenceValues, 6, v7)
