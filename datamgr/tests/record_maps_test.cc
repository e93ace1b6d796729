// The converters of the catalogue records of data types, data sources,
// products, images and ground control, field by field from a transcribed
// table (tables/record_fields.inc), and the cases that matter most on their
// own.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/record_facade.h"

namespace {

using namespace dvdm_test;
namespace gp = google::protobuf;

// One row of the transcribed table: the record type's name as a key of records(), the field's
// name, its byte offset and size within that record, the bean field number it is filled from, the
// rule it is converted by and, for the flagged rules only, its bit in the record's flag word.
struct Field {
  // How each rule is checked: kWhole reads an int32 bean number back as uint32; kText copies a
  // string that must end with a NUL within size; kNumber parses text into a double; the flagged
  // rules parse text and set their bit, while empty text clears it; the last three turn names into
  // int codes.
  enum Rule {
    kWhole,
    kText,
    kNumber,
    kFlaggedDouble,
    kFlaggedInt,
    // kDatum, kProjection and kHemisphere must stay consecutive and in this order, because the
    // test takes e.rule - kDatum as an index 0..2 into both the three names and Place::codes.
    kDatum,
    kProjection,
    kHemisphere
  };
  const char* record;
  const char* field;
  size_t offset, size;
  int bean;
  Rule rule;
  int bit;
};

// Each row's record must be a key of records(), or records().at throws while the row is being
// checked.
const Field kFields[] = {
#include "tables/record_fields.inc"
};

// A record kind as the converter test drives it.
struct Record {
  // sizeof the record struct; the tests allocate this many bytes filled with 0x55, so bytes the
  // converter leaves alone keep that pattern.
  size_t size;
  int flagOffset;  // -1: no flag word
  // 2 makes flags() read a uint16_t, any other value a uint32_t.
  int flagBytes;
  // Makes a fresh, empty bean of the type the converter takes.
  std::function<std::unique_ptr<gp::Message>()> bean;
  // Runs the converter on a bean and raw record bytes, casting both back to the types it was built
  // for.
  std::function<void(RecordFacade&, const gp::Message&, void*)> convert;
};

// R and Bean are deduced from the member pointer, so the casts inside the lambda always match that
// converter's own parameter types; the member is CDvDataMgr's and is applied to a RecordFacade.
template <class R, class Bean>
Record record(void (CDvDataMgr::*convert)(const Bean&, R&), int flagOffset, int flagBytes) {
  return {sizeof(R), flagOffset, flagBytes, [] { return std::unique_ptr<gp::Message>(new Bean); },
          [convert](RecordFacade& f, const gp::Message& b, void* r) {
            (f.*convert)(static_cast<const Bean&>(b), *static_cast<R*>(r));
          }};
}

// Built on first use as a function-local static and shared by every table-driven test; rows of
// kFields find their record kind here by name.
const std::map<std::string, Record>& records() {
  static const std::map<std::string, Record> all = {
      {"tagTypeTable", record(&RecordFacade::getDataTypeFromBean, -1, 0)},
      {"tagDataTable", record(&RecordFacade::getDataFromBean, -1, 0)},
      {"tagDemTable",
       record(&RecordFacade::getDemDataFromBean, offsetof(tagDemTable, valueFlags), 4)},
      {"tagDsmTable",
       record(&RecordFacade::getDsmDataFromBean, offsetof(tagDsmTable, valueFlags), 4)},
      {"tagDomTable",
       record(&RecordFacade::getDomDataFromBean, offsetof(tagDomTable, valueFlags), 4)},
      {"tagKFImageTable",
       record(&RecordFacade::getKFImageDataFromBean, offsetof(tagKFImageTable, valueFlags), 2)},
      {"tagSatTable",
       record(&RecordFacade::getSatImageDataFromBean, offsetof(tagSatTable, valueFlags), 2)},
      {"tagAdsTable",
       record(&RecordFacade::getAdsImageDataFromBean, offsetof(tagAdsTable, valueFlags), 2)},
      {"tagDlgTable",
       record(&RecordFacade::getDlgDataFromBean, offsetof(tagDlgTable, valueFlags), 4)},
      {"tagCtrlFileTable",
       record(&RecordFacade::getCtrlFileDataFromBean, offsetof(tagCtrlFileTable, valueFlags), 2)},
      {"tagCtrlPointTable",
       {sizeof(tagCtrlPointTable), offsetof(tagCtrlPointTable, valueFlags), 2,
        [] { return std::unique_ptr<gp::Message>(new dms::DataSrcControlInfoBean); },
        [](RecordFacade& f, const gp::Message& b, void* r) {
          // This converter takes a third argument, the control file that the point should refer
          // to; the table tests pass nullptr, and the last test checks that the pointer lands in
          // ctrlFile.
          f.getCtrlPointDataFromBean(static_cast<const dms::DataSrcControlInfoBean&>(b),
                                     *static_cast<tagCtrlPointTable*>(r), nullptr);
        }}},
  };
  return all;
}

// Sets bean field #k (declared position k) to a number or a text.
void setBean(gp::Message& bean, int k, const std::string& text, int32_t number = 0) {
  // field(k - 1) picks a field by declared position rather than by number; the ASSERT confirms
  // that position k also carries field number k, so the table's bean numbers can be read as proto
  // field numbers.
  const gp::FieldDescriptor* f = bean.GetDescriptor()->field(k - 1);
  ASSERT_EQ(f->number(), k);
  // int32 fields take the number argument; every other field gets the text, so a numeric field in
  // the table is set as "12.5" or "2.5" and parsed by the converter.
  if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_INT32) {
    bean.GetReflection()->SetInt32(&bean, f, number);
  } else {
    bean.GetReflection()->SetString(&bean, f, text);
  }
}

template <class T>
T at(const std::vector<char>& r, size_t offset) {
  // Reading through memcpy lets a value be taken from any offset of the char buffer, whatever its
  // alignment.
  T v;
  std::memcpy(&v, r.data() + offset, sizeof v);
  return v;
}

// Only meaningful for a record whose flagOffset is not -1; the width follows flagBytes.
uint32_t flags(const Record& rec, const std::vector<char>& r) {
  return rec.flagBytes == 2 ? at<uint16_t>(r, rec.flagOffset) : at<uint32_t>(r, rec.flagOffset);
}

// The datum, projection and hemisphere names of two places, with their codes.
struct Place {
  const char* datum;
  const char* projection;
  const char* hemisphere;
  // The codes the converter must give for the datum, the projection and the hemisphere, in that
  // order.
  int codes[3];
};
const Place kPlaces[] = {{u8"中国2000", u8"高斯投影", u8"北半球", {3, 2, 1}},
                         {"WGS84", u8"UTM投影", u8"南半球", {0, 3, 0}}};

// For each table row, a 0x55-filled record and an empty bean get only that row's bean field set
// and are converted, and then only that field's bytes are checked; for example, a kWhole field at
// bean #4 is set to 1004 and must read back as 1004.
TEST(RecordMaps, EveryFieldComesFromItsBeanPositionByItsRuleWithItsFlagBit) {
  RecordFacade f;
  for (const Field& e : kFields) {
    SCOPED_TRACE(std::string(e.record) + "." + e.field + " #" + std::to_string(e.bean));
    const Record& rec = records().at(e.record);
    std::vector<char> r(rec.size, '\x55');
    auto bean = rec.bean();
    switch (e.rule) {
      case Field::kWhole:
        // The text is unused here, since a kWhole bean field is int32 and takes the number.
        setBean(*bean, e.bean, "", 1000 + e.bean);
        rec.convert(f, *bean, r.data());
        EXPECT_EQ(at<uint32_t>(r, e.offset), 1000u + e.bean);
        break;
      case Field::kText: {
        const std::string text = "t" + std::to_string(e.bean);
        setBean(*bean, e.bean, text);
        rec.convert(f, *bean, r.data());
        EXPECT_EQ(std::string(r.data() + e.offset), text);
        // The field's last byte must be NUL, which shows the short text was terminated inside the
        // field's size.
        EXPECT_EQ(r[e.offset + e.size - 1], '\0');
        break;
      }
      case Field::kNumber:
        setBean(*bean, e.bean, "12.5");
        rec.convert(f, *bean, r.data());
        EXPECT_EQ(at<double>(r, e.offset), 12.5);
        break;
      case Field::kFlaggedDouble:
      case Field::kFlaggedInt: {
        const bool whole = e.rule == Field::kFlaggedInt;
        setBean(*bean, e.bean, whole ? "12" : "2.5");
        rec.convert(f, *bean, r.data());
        if (whole) {
          EXPECT_EQ(at<int32_t>(r, e.offset), 12);
        } else {
          EXPECT_EQ(at<double>(r, e.offset), 2.5);
        }
        EXPECT_TRUE(flags(rec, r) & (1u << e.bit));
        // An empty text clears the bit and leaves the value.
        setBean(*bean, e.bean, "");
        rec.convert(f, *bean, r.data());
        EXPECT_FALSE(flags(rec, r) & (1u << e.bit));
        if (whole) {
          EXPECT_EQ(at<int32_t>(r, e.offset), 12);
        } else {
          EXPECT_EQ(at<double>(r, e.offset), 2.5);
        }
        break;
      }
      case Field::kDatum:
      case Field::kProjection:
      case Field::kHemisphere:
        for (const Place& p : kPlaces) {
          // An index 0..2 taken from the rule; for a kProjection row with the second place, for
          // example, the projection name is set and code 3 is expected.
          const int which = e.rule - Field::kDatum;
          setBean(*bean, e.bean, which == 0 ? p.datum : which == 1 ? p.projection : p.hemisphere);
          rec.convert(f, *bean, r.data());
          EXPECT_EQ(at<int32_t>(r, e.offset), p.codes[which]) << p.datum;
        }
        break;
    }
  }
}

// With no bean field set, kWhole fields become 0xFFFFFFFF, texts are zeroed over their full size,
// numbers become 0.0 and codes become -1, while flagged values keep their 0x55 bytes and only
// their bits are cleared.
TEST(RecordMaps, ABeanWithoutFieldsGivesAbsentValuesAndLeavesFlaggedValuesAndFreeBits) {
  RecordFacade f;
  for (const auto& [name, rec] : records()) {
    SCOPED_TRACE(name);
    std::vector<char> r(rec.size, '\x55');
    auto bean = rec.bean();
    rec.convert(f, *bean, r.data());
    // Collects the bits of this record's flagged fields, which an empty bean must clear.
    uint32_t used = 0;
    for (const Field& e : kFields) {
      if (name != e.record) continue;
      SCOPED_TRACE(e.field);
      switch (e.rule) {
        case Field::kWhole:
          EXPECT_EQ(at<uint32_t>(r, e.offset), 0xFFFFFFFFu);
          break;
        case Field::kText:
          EXPECT_EQ(std::string(r.data() + e.offset, e.size), std::string(e.size, '\0'));
          break;
        case Field::kNumber:
          EXPECT_EQ(at<double>(r, e.offset), 0.0);
          break;
        case Field::kFlaggedDouble:
        case Field::kFlaggedInt:
          used |= 1u << e.bit;
          EXPECT_EQ(std::string(r.data() + e.offset, e.size), std::string(e.size, '\x55'));
          break;
        default:
          EXPECT_EQ(at<int32_t>(r, e.offset), -1);
      }
    }
    if (rec.flagOffset >= 0) {
      // Bits that no flagged field uses keep the fill; for example, a 2-byte word whose fields use
      // bits 0 and 3 must read 0x5555 & ~0x9 = 0x5554.
      const uint32_t pattern = rec.flagBytes == 2 ? 0x5555u : 0x55555555u;
      EXPECT_EQ(flags(rec, r), pattern & ~used) << "only the bits of flagged numbers change";
    }
  }
}

// Converts a bean with the given fields into a record of 0x55 bytes (or the
// given record).
template <class R, class Bean>
R converted(void (CDvDataMgr::*convert)(const Bean&, R&),
            const std::vector<std::pair<int, std::string>>& fields, const R* start = nullptr) {
  // Builds a bean from (field number, text) pairs and converts it into a record that starts either
  // as 0x55 bytes or as a copy of start.
  RecordFacade f;
  Bean bean;
  for (const auto& [k, text] : fields) setBean(bean, k, text);
  R r;
  if (start) {
    r = *start;
  } else {
    std::memset(&r, 0x55, sizeof r);
  }
  (f.*convert)(bean, r);
  return r;
}

TEST(RecordMaps, FlagBitsFollowTheRecordOrderAndOnlyTheirOwnBitsChange) {
  const auto dem = converted(&RecordFacade::getDemDataFromBean, {{5, "2.5"}});
  EXPECT_EQ(dem.value12, 2.5);
  // Bean #5 gives value12 and bit 11; the other flagged fields are absent, so their bits clear,
  // and the expected word is 0x55555555 & ~0xFFFFF = 0x55500000, with 0x800 added for bit 11.
  EXPECT_EQ(dem.valueFlags, (0x55555555u & ~0xFFFFFu) | (1u << 11));

  // A zeroed start makes the whole flag word predictable and shows that spareInt, which no bean
  // field sets, keeps its 5.
  tagDsmTable dsmStart;
  std::memset(&dsmStart, 0, sizeof dsmStart);
  dsmStart.spareInt = 5;
  const auto dsm = converted(&RecordFacade::getDsmDataFromBean, {{36, "7"}}, &dsmStart);
  EXPECT_EQ(dsm.spareInt, 5);
  EXPECT_EQ(dsm.value15, 7);
  EXPECT_EQ(dsm.valueFlags, 1u << 14);

  // Empty text at #7 leaves bit 10 clear, while "4" at #40 sets value12 and bit 11.
  const auto dom = converted(&RecordFacade::getDomDataFromBean, {{7, ""}, {40, "4"}});
  EXPECT_FALSE(dom.valueFlags & (1u << 10));
  EXPECT_TRUE(dom.valueFlags & (1u << 11));
  EXPECT_EQ(dom.value12, 4);

  const auto sat = converted(&RecordFacade::getSatImageDataFromBean, {{6, "1"}, {17, "2"}});
  // The 16-bit word starts as 0x5555, whose top bits 15 and 14 are 0 and 1, so masking with 0xC000
  // must still give 0x4000; bean #6 sets bit 0 and #17 sets bit 13.
  EXPECT_EQ(sat.valueFlags & 0xC000u, 0x4000u) << "bits 14 and 15 keep what they held";
  EXPECT_TRUE(sat.valueFlags & 1u);
  EXPECT_TRUE(sat.valueFlags & (1u << 13));

  const auto photo = converted(&RecordFacade::getKFImageDataFromBean, {{11, "2.5"}});
  EXPECT_EQ(photo.value9, 2.5);
  EXPECT_TRUE(photo.valueFlags & (1u << 8));

  const auto dlg = converted(&RecordFacade::getDlgDataFromBean, {{64, "12.5"}});
  EXPECT_EQ(dlg.value10, 12.5);
  EXPECT_TRUE(dlg.valueFlags & (1u << 9));
  // The absent text at text6 is zeroed over its whole size.
  EXPECT_EQ(std::string(dlg.text6, sizeof dlg.text6), std::string(sizeof dlg.text6, '\0'));
}

// A 7-character text (8 bytes with its NUL) is refused and leaves the old text, while 6 characters
// are taken; "1.5" at #15 sets bit 0, so 0xFF00 becomes 0xFF01 and the high byte is left alone.
TEST(RecordMaps, TheAirborneEightByteTextTakesSixBytesAndItsHighFlagBitsStay) {
  tagAdsTable start;
  std::memset(&start, 0, sizeof start);
  std::strcpy(start.text8, "old");
  start.valueFlags = 0xFF00;
  const auto refused =
      converted(&RecordFacade::getAdsImageDataFromBean, {{16, "7bytes!"}, {15, "1.5"}}, &start);
  EXPECT_STREQ(refused.text8, "old");
  EXPECT_EQ(refused.valueFlags, 0xFF01u) << "bits 8 to 15 untouched";
  // Starts again from start, not from refused, so "old" is replaced only when the text fits.
  const auto taken = converted(&RecordFacade::getAdsImageDataFromBean, {{16, "6bytes"}}, &start);
  EXPECT_STREQ(taken.text8, "6bytes");
}

TEST(RecordMaps, ReservedBytesSurviveAndAMissingSharedNumberGivesZeroInBothPlaces) {
  const auto type = converted(&RecordFacade::getDataTypeFromBean, {{4, "DEM"}});
  // The reserved bytes keep the 0x55 fill, while typeName is filled from bean #4.
  EXPECT_EQ(std::string(type.reserved, sizeof type.reserved),
            std::string(sizeof type.reserved, '\x55'));
  EXPECT_STREQ(type.typeName, "DEM");

  // With the shared number at #36 absent, both referenceParams[7] and referenceValues[6] read 0.0;
  // "9.25" at #36 fills both places.
  const auto data = converted(&RecordFacade::getDataFromBean, {{16, "1"}});
  EXPECT_EQ(data.referenceParams[7], 0.0);
  EXPECT_EQ(data.referenceValues[6], 0.0);
  const auto shared = converted(&RecordFacade::getDataFromBean, {{36, "9.25"}});
  EXPECT_EQ(shared.referenceParams[7], 9.25);
  EXPECT_EQ(shared.referenceValues[6], 9.25);
}

// The point stores the control-file pointer it is given and takes its id from the bean; a later
// conversion with nullptr resets the pointer.
TEST(RecordMaps, AControlPointHoldsTheControlFileItWasGivenAndTheQueriesGiveNone) {
  RecordFacade f;
  dms::DataSrcControlInfoBean bean;
  bean.set_id(3);
  tagCtrlFileTable file{};
  tagCtrlPointTable point;
  std::memset(&point, 0x55, sizeof point);
  f.getCtrlPointDataFromBean(bean, point, &file);
  EXPECT_EQ(point.ctrlFile, &file);
  EXPECT_EQ(point.id, 3u);
  f.getCtrlPointDataFromBean(bean, point, nullptr);
  EXPECT_EQ(point.ctrlFile, nullptr);
}

}  // namespace
