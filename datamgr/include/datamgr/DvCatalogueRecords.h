// The catalogue's records of data sources, data types, images, products and
// ground control, the image row that holds one record of any kind, and the
// search condition. Plain structures in one native layout, held by
// static_asserts: aggregates with no constructors, so a host may zero one
// with `= {}` and copy it bytewise. Character arrays hold zero-terminated
// texts in the local code page; an id of -1 (all bits set) means that the
// catalogue sent none.
//
// Fields that the data manager does not interpret are named by kind and
// order (text1, text2, ..., value1, value2, ...). A flag word `valueFlags`
// stands before the first flagged number: bit 0 belongs to value1, bit 1 to
// value2 and so on in record order. A set bit says that the value beside it
// was written by the last conversion; a cleared bit says that it was not, so
// a reader uses a flagged value only when its bit is set. Bits beyond the
// last flagged number are never written.
//
// Nine records end with the spatial reference block: datumCode (0 WGS84,
// 1 北京54, 2 西安80, 3 中国2000, 4 自定义), projectionCode (0 经纬度, 1 TM投影,
// 2 高斯投影, 3 UTM投影, 4 兰波特等角投影, 5 地心直角坐标), eight
// referenceParams, hemisphereCode (0 南半球, 1 北半球), referenceText and
// seven referenceValues; -1 for a name that the tables do not hold. The
// eighth parameter and the seventh value always hold the same number.
#pragma once

#include <QString>
#include <cstddef>
#include <type_traits>

// A data type of a data source (DEM, DSM, DOM, DLG or an image kind).
struct tagTypeTable {
  // In every record here except tagCtrlPointTable, id sits at offset 0 and secondId at 4. In
  // tagCtrlPointTable a pointer comes first.
  unsigned int id;
  unsigned int secondId;
  char typeName[64];
  char dataName[64];
  // Although this is 192 bytes like a text, it is named apart from the numbered texts. Its size is
  // what places text3 at offset 328.
  char reserved[192];
  char text3[32];
};

// A data source: the catalogue's record of a project's data.
struct tagDataTable {
  unsigned int id;
  unsigned int secondId;
  char text1[256];
  char text2[32];
  char text3[32];
  char text4[64];
  char text5[64];
  char text6[64];
  char text7[64];
  char text8[32];
  char text9[32];
  // The spatial reference block starts at 648 here (text9 at 616 + 32). Whenever datumCode starts
  // on a multiple of 8, the block takes 648 bytes: params at +8, hemisphereCode at +72,
  // referenceText at +76, referenceValues at +592, end at +648. That is why this record is 648 +
  // 648 = 1296 bytes.
  int datumCode;
  int projectionCode;
  // Eight doubles, 64 bytes, from 656 to 720, where hemisphereCode begins.
  double referenceParams[8];
  int hemisphereCode;
  // 512 bytes from 724 end at 1236, which is not a multiple of 8. Four padding bytes put
  // referenceValues at 1240, so the doubles are 8-byte aligned.
  char referenceText[512];
  double referenceValues[7];
};

// A digital elevation model.
struct tagDemTable {
  unsigned int id;
  unsigned int secondId;
  char text1[256];
  char text2[128];
  char text3[128];
  char text4[16];
  char text5[32];
  char text6[16];
  char text7[16];
  char text8[128];
  char text9[128];
  char text10[128];
  char text11[128];
  char text12[128];
  char text13[128];
  char text14[128];
  char text15[128];
  char text16[32];
  char text17[64];
  // A 32-bit flag word, because this record has twenty numbers (value1 to value20), more than
  // sixteen bits can cover; value20 would use bit 19. The word sits at 1720, and four padding
  // bytes put value1 at 1728.
  unsigned int valueFlags;
  double value1;
  double value2;
  double value3;
  double value4;
  double value5;
  double value6;
  double value7;
  double value8;
  double value9;
  double value10;
  double value11;
  double value12;
  double value13;
  // value14 to value17 are four 4-byte ints from 1832 to 1848. Their 16 bytes leave value18 8-byte
  // aligned at 1848 with no padding.
  int value14;
  int value15;
  int value16;
  int value17;
  double value18;
  // value19 and value20 fill 1856 to 1864, so datumCode starts on a multiple of 8 and the
  // reference block keeps its 648-byte shape.
  int value19;
  int value20;
  int datumCode;
  int projectionCode;
  double referenceParams[8];
  int hemisphereCode;
  char referenceText[512];
  double referenceValues[7];
};

// A digital surface model. No conversion writes spareInt: a record keeps
// what it held there.
struct tagDsmTable {
  unsigned int id;
  unsigned int secondId;
  char text1[256];
  char text2[128];
  char text3[128];
  char text4[16];
  char text5[32];
  char text6[16];
  char text7[16];
  char text8[32];
  char text9[32];
  char text10[64];
  // A 32-bit flag word for fifteen numbers, so bits 15 to 31 have no value beside them. At 728 it
  // is followed by four padding bytes, putting value1 at 736.
  unsigned int valueFlags;
  double value1;
  double value2;
  double value3;
  double value4;
  double value5;
  double value6;
  double value7;
  double value8;
  double value9;
  double value10;
  int value11;
  int value12;
  int value13;
  int value14;
  int value15;
  // Sits at 836, after value15 at 832. It moves datumCode to 840, a multiple of 8, so the block
  // ends at 840 + 648 = 1488. Without it, datumCode would be at 836 and padding would still put
  // referenceParams at 848.
  int spareInt;
  int datumCode;
  int projectionCode;
  double referenceParams[8];
  int hemisphereCode;
  char referenceText[512];
  double referenceValues[7];
};

// A digital orthophoto map.
struct tagDomTable {
  unsigned int id;
  unsigned int secondId;
  char text1[256];
  char text2[128];
  char text3[128];
  char text4[16];
  char text5[32];
  char text6[16];
  char text7[16];
  char text8[128];
  char text9[128];
  char text10[128];
  char text11[128];
  char text12[128];
  char text13[128];
  char text14[128];
  char text15[128];
  char text16[16];
  char text17[32];
  char text18[32];
  char text19[64];
  // A 32-bit flag word for eighteen numbers, at 1768 with value1 at 1776.
  unsigned int valueFlags;
  double value1;
  double value2;
  double value3;
  double value4;
  double value5;
  double value6;
  double value7;
  double value8;
  double value9;
  double value10;
  // value11 to value18 are eight ints, 32 bytes from 1856 to 1888, and datumCode follows at 1888.
  int value11;
  int value12;
  int value13;
  int value14;
  int value15;
  int value16;
  int value17;
  int value18;
  int datumCode;
  int projectionCode;
  double referenceParams[8];
  int hemisphereCode;
  char referenceText[512];
  double referenceValues[7];
};

// A photograph of a frame camera.
struct tagKFImageTable {
  unsigned int id;
  unsigned int secondId;
  char text1[256];
  char text2[128];
  char text3[128];
  char text4[16];
  char text5[32];
  char text6[16];
  char text7[32];
  char text8[16];
  char text9[64];
  // A 16-bit flag word, one bit for each of value1 to value16. At 696 it is followed by six
  // padding bytes, so value1 sits at 704.
  unsigned short valueFlags;
  double value1;
  double value2;
  double value3;
  double value4;
  double value5;
  double value6;
  double value7;
  double value8;
  double value9;
  double value10;
  // Two ints at 784 and 788 fill exactly 8 bytes, so value13 stays 8-byte aligned at 792.
  int value11;
  int value12;
  double value13;
  double value14;
  double value15;
  double value16;
  int datumCode;
  int projectionCode;
  double referenceParams[8];
  int hemisphereCode;
  char referenceText[512];
  double referenceValues[7];
};

// A satellite image.
struct tagSatTable {
  unsigned int id;
  unsigned int secondId;
  char text1[256];
  char text2[128];
  char text3[128];
  char text4[16];
  char text5[32];
  char text6[16];
  char text7[16];
  char text8[64];
  // A 16-bit flag word for fourteen numbers, so bits 14 and 15 have no value beside them. At 664
  // it is followed by six padding bytes, putting value1 at 672.
  unsigned short valueFlags;
  double value1;
  double value2;
  double value3;
  double value4;
  double value5;
  double value6;
  // value7 and value8 are ints at 720 and 724, so value9 stays aligned at 728.
  int value7;
  int value8;
  double value9;
  double value10;
  double value11;
  double value12;
  double value13;
  double value14;
  int datumCode;
  int projectionCode;
  double referenceParams[8];
  int hemisphereCode;
  char referenceText[512];
  double referenceValues[7];
};

// An image of an airborne three-line-array scanner.
struct tagAdsTable {
  unsigned int id;
  unsigned int secondId;
  char text1[256];
  char text2[128];
  char text3[128];
  char text4[16];
  char text5[32];
  char text6[16];
  char text7[16];
  // The smallest text in these records: 8 bytes from 600 to 608, including its terminating zero.
  char text8[8];
  char text9[64];
  // A 16-bit flag word for eight numbers (bits 0 to 7). At 672 it is followed by six padding
  // bytes, putting value1 at 680.
  unsigned short valueFlags;
  double value1;
  double value2;
  double value3;
  double value4;
  double value5;
  double value6;
  // value7 and value8 are ints at 728 and 732. They end at 736, where datumCode begins with no
  // padding.
  int value7;
  int value8;
  int datumCode;
  int projectionCode;
  double referenceParams[8];
  int hemisphereCode;
  char referenceText[512];
  double referenceValues[7];
};

// A digital line graph: the largest record, whose size sets the size of an
// image row's record area.
struct tagDlgTable {
  unsigned int id;
  unsigned int secondId;
  char text1[256];
  char text2[128];
  char text3[128];
  char text4[16];
  char text5[32];
  char text6[16];
  char text7[16];
  char text8[16];
  char text9[128];
  char text10[128];
  char text11[128];
  char text12[128];
  char text13[128];
  char text14[128];
  char text15[128];
  char text16[128];
  // At 256 bytes, this text is the main reason this record reaches 2736 bytes, the largest here.
  char text17[256];
  char text18[64];
  // A 32-bit flag word for twenty numbers, at 1960 with value1 at 1968.
  unsigned int valueFlags;
  double value1;
  double value2;
  double value3;
  double value4;
  double value5;
  double value6;
  double value7;
  double value8;
  double value9;
  double value10;
  int value11;
  int value12;
  int value13;
  int value14;
  int value15;
  int value16;
  int value17;
  int value18;
  int value19;
  int value20;
  // Ten ints (value11 to value20) run from 2048 to 2088, so datumCode lands on a multiple of 8 and
  // the record ends at 2088 + 648 = 2736.
  int datumCode;
  int projectionCode;
  double referenceParams[8];
  int hemisphereCode;
  char referenceText[512];
  double referenceValues[7];
};

// A control file of ground control.
struct tagCtrlFileTable {
  unsigned int id;
  unsigned int secondId;
  char text1[256];
  char text2[256];
  char text3[256];
  char text4[64];
  char text5[64];
  char text6[64];
  char text7[32];
  char text8[32];
  char text9[128];
  char text10[64];
  // A 16-bit word for a single flagged number, so only bit 0 has a value beside it. At 1224 it is
  // followed by six padding bytes, putting value1 at 1232.
  unsigned short valueFlags;
  double value1;
  int datumCode;
  int projectionCode;
  double referenceParams[8];
  int hemisphereCode;
  char referenceText[512];
  double referenceValues[7];
};

// A control point. ctrlFile points to the record of its control file where
// the host sets it; every record the data manager returns holds null there.
// The point does not own the control file's record.
struct tagCtrlPointTable {
  // This pointer takes 8 bytes at offset 0 and pushes id to 8 and secondId to 12. A bytewise copy
  // of the record copies only the pointer, so both copies refer to the same control-file record.
  const tagCtrlFileTable* ctrlFile;
  unsigned int id;
  unsigned int secondId;
  char text1[32];
  char text2[512];
  // Bits 0 to 2 belong to value1 to value3. The word sits at 560, and six padding bytes put value1
  // at 568.
  unsigned short valueFlags;
  double value1;
  double value2;
  double value3;
};

// One row of a list that holds records of several kinds. `kind` (an
// ENUM_DATA_TYPE code) names the member of `record` that holds the row's
// record, from the start of the union; a reader looks at `kind` first. The
// bytes of `record` behind that member are zero in the rows the data
// manager appends.
struct tagImageData {
  // A union is as large as its largest member and as aligned as its most aligned member. That
  // makes the record area 2736 bytes, the size of tagDlgTable, aligned to 8.
  union {
    tagDlgTable dlg;  // first: `= {}` zeroes the whole record area
    tagDataTable data;
    tagTypeTable type;
    tagKFImageTable kfImage;
    tagSatTable sat;
    tagAdsTable ads;
    tagCtrlPointTable ctrlPoint;
    tagDemTable dem;
    tagDsmTable dsm;
    tagDomTable dom;
  } record;
  // Sits at 2736, right after the record area. Four padding bytes follow to round the row up to
  // the 8-byte alignment of the doubles and the pointer.
  int kind;
};

// A search condition of searchDataType and searchByDataType; the caller owns
// it and the data manager only reads it. The five texts always travel, empty
// or not; the flag and the four numbers go to the search fields.
struct tagQueryCondition {
  int userData;         // the host's own; never read by the data manager
  QString projectName;  // name of the data (project) to search in
  QString dataType;     // name of the data type
  QString sensorType;
  QString startDate;
  QString endDate;
  // The five QString members make this struct not trivially copyable. It must be copied by
  // assignment rather than bytewise, and unlike the records it has no layout assertion.
  bool searchFlag;
  double searchValues[4];
};

// The layouts are the contract with host programs.
static_assert(std::is_trivially_copyable<tagTypeTable>::value &&
                  std::is_aggregate<tagTypeTable>::value,
              "tagTypeTable is plain data");
// This record holds only ints and chars, so its alignment is 4 and it has no padding. The offsets
// run 8, 8 + 64 = 72, 72 + 64 = 136, 136 + 192 = 328, and 328 + 32 = 360 is the size.
static_assert(offsetof(tagTypeTable, id) == 0 && offsetof(tagTypeTable, secondId) == 4 &&
                  offsetof(tagTypeTable, typeName) == 8 && offsetof(tagTypeTable, dataName) == 72 &&
                  offsetof(tagTypeTable, reserved) == 136 && offsetof(tagTypeTable, text3) == 328 &&
                  sizeof(tagTypeTable) == 360,
              "tagTypeTable layout");
// These two traits are what make a `= {}` zeroing and a bytewise copy valid. Adding a constructor,
// a virtual function or a member such as QString to a record stops the build at its trait
// assertion.
static_assert(std::is_trivially_copyable<tagDataTable>::value &&
                  std::is_aggregate<tagDataTable>::value,
              "tagDataTable is plain data");
// The offsets advance by each text's size: 8 + 256 = 264, then +32, +32, four times +64, +32, +32,
// reaching 648. The reference block then follows the 648-byte pattern, giving 1296.
static_assert(offsetof(tagDataTable, id) == 0 && offsetof(tagDataTable, secondId) == 4 &&
                  offsetof(tagDataTable, text1) == 8 && offsetof(tagDataTable, text2) == 264 &&
                  offsetof(tagDataTable, text3) == 296 && offsetof(tagDataTable, text4) == 328 &&
                  offsetof(tagDataTable, text5) == 392 && offsetof(tagDataTable, text6) == 456 &&
                  offsetof(tagDataTable, text7) == 520 && offsetof(tagDataTable, text8) == 584 &&
                  offsetof(tagDataTable, text9) == 616 &&
                  offsetof(tagDataTable, datumCode) == 648 &&
                  offsetof(tagDataTable, projectionCode) == 652 &&
                  offsetof(tagDataTable, referenceParams) == 656 &&
                  offsetof(tagDataTable, hemisphereCode) == 720 &&
                  offsetof(tagDataTable, referenceText) == 724 &&
                  offsetof(tagDataTable, referenceValues) == 1240 && sizeof(tagDataTable) == 1296,
              "tagDataTable layout");
static_assert(std::is_trivially_copyable<tagDemTable>::value &&
                  std::is_aggregate<tagDemTable>::value,
              "tagDemTable is plain data");
// The checks cover the whole layout. The texts end at 1720; the flag word and four padding bytes
// give value1 at 1728; thirteen doubles end at 1832; four ints run to 1848; value18 ends at 1856;
// two ints end at 1864; and 1864 + 648 = 2512.
static_assert(
    offsetof(tagDemTable, id) == 0 && offsetof(tagDemTable, secondId) == 4 &&
        offsetof(tagDemTable, text1) == 8 && offsetof(tagDemTable, text2) == 264 &&
        offsetof(tagDemTable, text3) == 392 && offsetof(tagDemTable, text4) == 520 &&
        offsetof(tagDemTable, text5) == 536 && offsetof(tagDemTable, text6) == 568 &&
        offsetof(tagDemTable, text7) == 584 && offsetof(tagDemTable, text8) == 600 &&
        offsetof(tagDemTable, text9) == 728 && offsetof(tagDemTable, text10) == 856 &&
        offsetof(tagDemTable, text11) == 984 && offsetof(tagDemTable, text12) == 1112 &&
        offsetof(tagDemTable, text13) == 1240 && offsetof(tagDemTable, text14) == 1368 &&
        offsetof(tagDemTable, text15) == 1496 && offsetof(tagDemTable, text16) == 1624 &&
        offsetof(tagDemTable, text17) == 1656 && offsetof(tagDemTable, valueFlags) == 1720 &&
        offsetof(tagDemTable, value1) == 1728 && offsetof(tagDemTable, value2) == 1736 &&
        offsetof(tagDemTable, value3) == 1744 && offsetof(tagDemTable, value4) == 1752 &&
        offsetof(tagDemTable, value5) == 1760 && offsetof(tagDemTable, value6) == 1768 &&
        offsetof(tagDemTable, value7) == 1776 && offsetof(tagDemTable, value8) == 1784 &&
        offsetof(tagDemTable, value9) == 1792 && offsetof(tagDemTable, value10) == 1800 &&
        offsetof(tagDemTable, value11) == 1808 && offsetof(tagDemTable, value12) == 1816 &&
        offsetof(tagDemTable, value13) == 1824 && offsetof(tagDemTable, value14) == 1832 &&
        offsetof(tagDemTable, value15) == 1836 && offsetof(tagDemTable, value16) == 1840 &&
        offsetof(tagDemTable, value17) == 1844 && offsetof(tagDemTable, value18) == 1848 &&
        offsetof(tagDemTable, value19) == 1856 && offsetof(tagDemTable, value20) == 1860 &&
        offsetof(tagDemTable, datumCode) == 1864 && offsetof(tagDemTable, projectionCode) == 1868 &&
        offsetof(tagDemTable, referenceParams) == 1872 &&
        offsetof(tagDemTable, hemisphereCode) == 1936 &&
        offsetof(tagDemTable, referenceText) == 1940 &&
        offsetof(tagDemTable, referenceValues) == 2456 && sizeof(tagDemTable) == 2512,
    "tagDemTable layout");
static_assert(std::is_trivially_copyable<tagDsmTable>::value &&
                  std::is_aggregate<tagDsmTable>::value,
              "tagDsmTable is plain data");
// The texts end at 728; the flag word and padding give value1 at 736; ten doubles end at 816; five
// ints and spareInt end at 840; and 840 + 648 = 1488.
static_assert(offsetof(tagDsmTable, id) == 0 && offsetof(tagDsmTable, secondId) == 4 &&
                  offsetof(tagDsmTable, text1) == 8 && offsetof(tagDsmTable, text2) == 264 &&
                  offsetof(tagDsmTable, text3) == 392 && offsetof(tagDsmTable, text4) == 520 &&
                  offsetof(tagDsmTable, text5) == 536 && offsetof(tagDsmTable, text6) == 568 &&
                  offsetof(tagDsmTable, text7) == 584 && offsetof(tagDsmTable, text8) == 600 &&
                  offsetof(tagDsmTable, text9) == 632 && offsetof(tagDsmTable, text10) == 664 &&
                  offsetof(tagDsmTable, valueFlags) == 728 &&
                  offsetof(tagDsmTable, value1) == 736 && offsetof(tagDsmTable, value2) == 744 &&
                  offsetof(tagDsmTable, value3) == 752 && offsetof(tagDsmTable, value4) == 760 &&
                  offsetof(tagDsmTable, value5) == 768 && offsetof(tagDsmTable, value6) == 776 &&
                  offsetof(tagDsmTable, value7) == 784 && offsetof(tagDsmTable, value8) == 792 &&
                  offsetof(tagDsmTable, value9) == 800 && offsetof(tagDsmTable, value10) == 808 &&
                  offsetof(tagDsmTable, value11) == 816 && offsetof(tagDsmTable, value12) == 820 &&
                  offsetof(tagDsmTable, value13) == 824 && offsetof(tagDsmTable, value14) == 828 &&
                  offsetof(tagDsmTable, value15) == 832 && offsetof(tagDsmTable, spareInt) == 836 &&
                  offsetof(tagDsmTable, datumCode) == 840 &&
                  offsetof(tagDsmTable, projectionCode) == 844 &&
                  offsetof(tagDsmTable, referenceParams) == 848 &&
                  offsetof(tagDsmTable, hemisphereCode) == 912 &&
                  offsetof(tagDsmTable, referenceText) == 916 &&
                  offsetof(tagDsmTable, referenceValues) == 1432 && sizeof(tagDsmTable) == 1488,
              "tagDsmTable layout");
static_assert(std::is_trivially_copyable<tagDomTable>::value &&
                  std::is_aggregate<tagDomTable>::value,
              "tagDomTable is plain data");
// text16 to text19 (16, 32, 32, 64 bytes) run from 1624 to 1768. value1 sits at 1776, ten doubles
// end at 1856, eight ints end at 1888, and 1888 + 648 = 2536.
static_assert(
    offsetof(tagDomTable, id) == 0 && offsetof(tagDomTable, secondId) == 4 &&
        offsetof(tagDomTable, text1) == 8 && offsetof(tagDomTable, text2) == 264 &&
        offsetof(tagDomTable, text3) == 392 && offsetof(tagDomTable, text4) == 520 &&
        offsetof(tagDomTable, text5) == 536 && offsetof(tagDomTable, text6) == 568 &&
        offsetof(tagDomTable, text7) == 584 && offsetof(tagDomTable, text8) == 600 &&
        offsetof(tagDomTable, text9) == 728 && offsetof(tagDomTable, text10) == 856 &&
        offsetof(tagDomTable, text11) == 984 && offsetof(tagDomTable, text12) == 1112 &&
        offsetof(tagDomTable, text13) == 1240 && offsetof(tagDomTable, text14) == 1368 &&
        offsetof(tagDomTable, text15) == 1496 && offsetof(tagDomTable, text16) == 1624 &&
        offsetof(tagDomTable, text17) == 1640 && offsetof(tagDomTable, text18) == 1672 &&
        offsetof(tagDomTable, text19) == 1704 && offsetof(tagDomTable, valueFlags) == 1768 &&
        offsetof(tagDomTable, value1) == 1776 && offsetof(tagDomTable, value2) == 1784 &&
        offsetof(tagDomTable, value3) == 1792 && offsetof(tagDomTable, value4) == 1800 &&
        offsetof(tagDomTable, value5) == 1808 && offsetof(tagDomTable, value6) == 1816 &&
        offsetof(tagDomTable, value7) == 1824 && offsetof(tagDomTable, value8) == 1832 &&
        offsetof(tagDomTable, value9) == 1840 && offsetof(tagDomTable, value10) == 1848 &&
        offsetof(tagDomTable, value11) == 1856 && offsetof(tagDomTable, value12) == 1860 &&
        offsetof(tagDomTable, value13) == 1864 && offsetof(tagDomTable, value14) == 1868 &&
        offsetof(tagDomTable, value15) == 1872 && offsetof(tagDomTable, value16) == 1876 &&
        offsetof(tagDomTable, value17) == 1880 && offsetof(tagDomTable, value18) == 1884 &&
        offsetof(tagDomTable, datumCode) == 1888 && offsetof(tagDomTable, projectionCode) == 1892 &&
        offsetof(tagDomTable, referenceParams) == 1896 &&
        offsetof(tagDomTable, hemisphereCode) == 1960 &&
        offsetof(tagDomTable, referenceText) == 1964 &&
        offsetof(tagDomTable, referenceValues) == 2480 && sizeof(tagDomTable) == 2536,
    "tagDomTable layout");
static_assert(std::is_trivially_copyable<tagKFImageTable>::value &&
                  std::is_aggregate<tagKFImageTable>::value,
              "tagKFImageTable is plain data");
// With a 16-bit flag word at 696 and six padding bytes, value1 sits at 704. Ten doubles end at
// 784, two ints at 792, four doubles at 824, and 824 + 648 = 1472.
static_assert(
    offsetof(tagKFImageTable, id) == 0 && offsetof(tagKFImageTable, secondId) == 4 &&
        offsetof(tagKFImageTable, text1) == 8 && offsetof(tagKFImageTable, text2) == 264 &&
        offsetof(tagKFImageTable, text3) == 392 && offsetof(tagKFImageTable, text4) == 520 &&
        offsetof(tagKFImageTable, text5) == 536 && offsetof(tagKFImageTable, text6) == 568 &&
        offsetof(tagKFImageTable, text7) == 584 && offsetof(tagKFImageTable, text8) == 616 &&
        offsetof(tagKFImageTable, text9) == 632 && offsetof(tagKFImageTable, valueFlags) == 696 &&
        offsetof(tagKFImageTable, value1) == 704 && offsetof(tagKFImageTable, value2) == 712 &&
        offsetof(tagKFImageTable, value3) == 720 && offsetof(tagKFImageTable, value4) == 728 &&
        offsetof(tagKFImageTable, value5) == 736 && offsetof(tagKFImageTable, value6) == 744 &&
        offsetof(tagKFImageTable, value7) == 752 && offsetof(tagKFImageTable, value8) == 760 &&
        offsetof(tagKFImageTable, value9) == 768 && offsetof(tagKFImageTable, value10) == 776 &&
        offsetof(tagKFImageTable, value11) == 784 && offsetof(tagKFImageTable, value12) == 788 &&
        offsetof(tagKFImageTable, value13) == 792 && offsetof(tagKFImageTable, value14) == 800 &&
        offsetof(tagKFImageTable, value15) == 808 && offsetof(tagKFImageTable, value16) == 816 &&
        offsetof(tagKFImageTable, datumCode) == 824 &&
        offsetof(tagKFImageTable, projectionCode) == 828 &&
        offsetof(tagKFImageTable, referenceParams) == 832 &&
        offsetof(tagKFImageTable, hemisphereCode) == 896 &&
        offsetof(tagKFImageTable, referenceText) == 900 &&
        offsetof(tagKFImageTable, referenceValues) == 1416 && sizeof(tagKFImageTable) == 1472,
    "tagKFImageTable layout");
static_assert(std::is_trivially_copyable<tagSatTable>::value &&
                  std::is_aggregate<tagSatTable>::value,
              "tagSatTable is plain data");
// The 16-bit flags at 664 put value1 at 672. Six doubles end at 720, two ints at 728, six doubles
// at 776, and 776 + 648 = 1424.
static_assert(offsetof(tagSatTable, id) == 0 && offsetof(tagSatTable, secondId) == 4 &&
                  offsetof(tagSatTable, text1) == 8 && offsetof(tagSatTable, text2) == 264 &&
                  offsetof(tagSatTable, text3) == 392 && offsetof(tagSatTable, text4) == 520 &&
                  offsetof(tagSatTable, text5) == 536 && offsetof(tagSatTable, text6) == 568 &&
                  offsetof(tagSatTable, text7) == 584 && offsetof(tagSatTable, text8) == 600 &&
                  offsetof(tagSatTable, valueFlags) == 664 &&
                  offsetof(tagSatTable, value1) == 672 && offsetof(tagSatTable, value2) == 680 &&
                  offsetof(tagSatTable, value3) == 688 && offsetof(tagSatTable, value4) == 696 &&
                  offsetof(tagSatTable, value5) == 704 && offsetof(tagSatTable, value6) == 712 &&
                  offsetof(tagSatTable, value7) == 720 && offsetof(tagSatTable, value8) == 724 &&
                  offsetof(tagSatTable, value9) == 728 && offsetof(tagSatTable, value10) == 736 &&
                  offsetof(tagSatTable, value11) == 744 && offsetof(tagSatTable, value12) == 752 &&
                  offsetof(tagSatTable, value13) == 760 && offsetof(tagSatTable, value14) == 768 &&
                  offsetof(tagSatTable, datumCode) == 776 &&
                  offsetof(tagSatTable, projectionCode) == 780 &&
                  offsetof(tagSatTable, referenceParams) == 784 &&
                  offsetof(tagSatTable, hemisphereCode) == 848 &&
                  offsetof(tagSatTable, referenceText) == 852 &&
                  offsetof(tagSatTable, referenceValues) == 1368 && sizeof(tagSatTable) == 1424,
              "tagSatTable layout");
static_assert(std::is_trivially_copyable<tagAdsTable>::value &&
                  std::is_aggregate<tagAdsTable>::value,
              "tagAdsTable is plain data");
// The 8-byte text8 ends the texts at 672. value1 sits at 680, six doubles end at 728, two ints at
// 736, and 736 + 648 = 1384.
static_assert(offsetof(tagAdsTable, id) == 0 && offsetof(tagAdsTable, secondId) == 4 &&
                  offsetof(tagAdsTable, text1) == 8 && offsetof(tagAdsTable, text2) == 264 &&
                  offsetof(tagAdsTable, text3) == 392 && offsetof(tagAdsTable, text4) == 520 &&
                  offsetof(tagAdsTable, text5) == 536 && offsetof(tagAdsTable, text6) == 568 &&
                  offsetof(tagAdsTable, text7) == 584 && offsetof(tagAdsTable, text8) == 600 &&
                  offsetof(tagAdsTable, text9) == 608 && offsetof(tagAdsTable, valueFlags) == 672 &&
                  offsetof(tagAdsTable, value1) == 680 && offsetof(tagAdsTable, value2) == 688 &&
                  offsetof(tagAdsTable, value3) == 696 && offsetof(tagAdsTable, value4) == 704 &&
                  offsetof(tagAdsTable, value5) == 712 && offsetof(tagAdsTable, value6) == 720 &&
                  offsetof(tagAdsTable, value7) == 728 && offsetof(tagAdsTable, value8) == 732 &&
                  offsetof(tagAdsTable, datumCode) == 736 &&
                  offsetof(tagAdsTable, projectionCode) == 740 &&
                  offsetof(tagAdsTable, referenceParams) == 744 &&
                  offsetof(tagAdsTable, hemisphereCode) == 808 &&
                  offsetof(tagAdsTable, referenceText) == 812 &&
                  offsetof(tagAdsTable, referenceValues) == 1328 && sizeof(tagAdsTable) == 1384,
              "tagAdsTable layout");
static_assert(std::is_trivially_copyable<tagDlgTable>::value &&
                  std::is_aggregate<tagDlgTable>::value,
              "tagDlgTable is plain data");
// The texts end at 1960, value1 sits at 1968, ten doubles end at 2048, ten ints at 2088, and 2088
// + 648 = 2736. Any other record growing past 2736 bytes would change the union's size and trip
// the image-row assertion.
static_assert(
    offsetof(tagDlgTable, id) == 0 && offsetof(tagDlgTable, secondId) == 4 &&
        offsetof(tagDlgTable, text1) == 8 && offsetof(tagDlgTable, text2) == 264 &&
        offsetof(tagDlgTable, text3) == 392 && offsetof(tagDlgTable, text4) == 520 &&
        offsetof(tagDlgTable, text5) == 536 && offsetof(tagDlgTable, text6) == 568 &&
        offsetof(tagDlgTable, text7) == 584 && offsetof(tagDlgTable, text8) == 600 &&
        offsetof(tagDlgTable, text9) == 616 && offsetof(tagDlgTable, text10) == 744 &&
        offsetof(tagDlgTable, text11) == 872 && offsetof(tagDlgTable, text12) == 1000 &&
        offsetof(tagDlgTable, text13) == 1128 && offsetof(tagDlgTable, text14) == 1256 &&
        offsetof(tagDlgTable, text15) == 1384 && offsetof(tagDlgTable, text16) == 1512 &&
        offsetof(tagDlgTable, text17) == 1640 && offsetof(tagDlgTable, text18) == 1896 &&
        offsetof(tagDlgTable, valueFlags) == 1960 && offsetof(tagDlgTable, value1) == 1968 &&
        offsetof(tagDlgTable, value2) == 1976 && offsetof(tagDlgTable, value3) == 1984 &&
        offsetof(tagDlgTable, value4) == 1992 && offsetof(tagDlgTable, value5) == 2000 &&
        offsetof(tagDlgTable, value6) == 2008 && offsetof(tagDlgTable, value7) == 2016 &&
        offsetof(tagDlgTable, value8) == 2024 && offsetof(tagDlgTable, value9) == 2032 &&
        offsetof(tagDlgTable, value10) == 2040 && offsetof(tagDlgTable, value11) == 2048 &&
        offsetof(tagDlgTable, value12) == 2052 && offsetof(tagDlgTable, value13) == 2056 &&
        offsetof(tagDlgTable, value14) == 2060 && offsetof(tagDlgTable, value15) == 2064 &&
        offsetof(tagDlgTable, value16) == 2068 && offsetof(tagDlgTable, value17) == 2072 &&
        offsetof(tagDlgTable, value18) == 2076 && offsetof(tagDlgTable, value19) == 2080 &&
        offsetof(tagDlgTable, value20) == 2084 && offsetof(tagDlgTable, datumCode) == 2088 &&
        offsetof(tagDlgTable, projectionCode) == 2092 &&
        offsetof(tagDlgTable, referenceParams) == 2096 &&
        offsetof(tagDlgTable, hemisphereCode) == 2160 &&
        offsetof(tagDlgTable, referenceText) == 2164 &&
        offsetof(tagDlgTable, referenceValues) == 2680 && sizeof(tagDlgTable) == 2736,
    "tagDlgTable layout");
static_assert(std::is_trivially_copyable<tagCtrlFileTable>::value &&
                  std::is_aggregate<tagCtrlFileTable>::value,
              "tagCtrlFileTable is plain data");
// Three 256-byte texts, then 64, 64, 64, 32, 32, 128 and 64 bytes, end at 1224. The 16-bit flags
// and six padding bytes put value1 at 1232, and its 8 bytes bring datumCode to 1240; 1240 + 648 =
// 1888.
static_assert(
    offsetof(tagCtrlFileTable, id) == 0 && offsetof(tagCtrlFileTable, secondId) == 4 &&
        offsetof(tagCtrlFileTable, text1) == 8 && offsetof(tagCtrlFileTable, text2) == 264 &&
        offsetof(tagCtrlFileTable, text3) == 520 && offsetof(tagCtrlFileTable, text4) == 776 &&
        offsetof(tagCtrlFileTable, text5) == 840 && offsetof(tagCtrlFileTable, text6) == 904 &&
        offsetof(tagCtrlFileTable, text7) == 968 && offsetof(tagCtrlFileTable, text8) == 1000 &&
        offsetof(tagCtrlFileTable, text9) == 1032 && offsetof(tagCtrlFileTable, text10) == 1160 &&
        offsetof(tagCtrlFileTable, valueFlags) == 1224 &&
        offsetof(tagCtrlFileTable, value1) == 1232 &&
        offsetof(tagCtrlFileTable, datumCode) == 1240 &&
        offsetof(tagCtrlFileTable, projectionCode) == 1244 &&
        offsetof(tagCtrlFileTable, referenceParams) == 1248 &&
        offsetof(tagCtrlFileTable, hemisphereCode) == 1312 &&
        offsetof(tagCtrlFileTable, referenceText) == 1316 &&
        offsetof(tagCtrlFileTable, referenceValues) == 1832 && sizeof(tagCtrlFileTable) == 1888,
    "tagCtrlFileTable layout");
static_assert(std::is_trivially_copyable<tagCtrlPointTable>::value &&
                  std::is_aggregate<tagCtrlPointTable>::value,
              "tagCtrlPointTable is plain data");
// These offsets hold only where a pointer is 8 bytes. With 4-byte pointers, id would move to 4 and
// this assertion would fail. The texts end at 560, and the three doubles run from 568 to 592.
static_assert(offsetof(tagCtrlPointTable, ctrlFile) == 0 && offsetof(tagCtrlPointTable, id) == 8 &&
                  offsetof(tagCtrlPointTable, secondId) == 12 &&
                  offsetof(tagCtrlPointTable, text1) == 16 &&
                  offsetof(tagCtrlPointTable, text2) == 48 &&
                  offsetof(tagCtrlPointTable, valueFlags) == 560 &&
                  offsetof(tagCtrlPointTable, value1) == 568 &&
                  offsetof(tagCtrlPointTable, value2) == 576 &&
                  offsetof(tagCtrlPointTable, value3) == 584 && sizeof(tagCtrlPointTable) == 592,
              "tagCtrlPointTable layout");
// A union of trivially copyable members is itself trivially copyable, so a whole row, whichever
// kind it holds, may be copied bytewise.
static_assert(std::is_trivially_copyable<tagImageData>::value &&
                  std::is_aggregate<tagImageData>::value,
              "tagImageData is plain data");
// The record area is 2736 bytes, kind follows at 2736, and four padding bytes make 2744. Rows in
// an array therefore lie 2744 bytes apart.
static_assert(sizeof(tagImageData::record) == sizeof(tagDlgTable) &&
                  offsetof(tagImageData, kind) == sizeof(tagDlgTable) &&
                  sizeof(tagImageData) == 2744,
              "an image row is a DLG record and its kind");
