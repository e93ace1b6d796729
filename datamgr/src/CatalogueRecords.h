// The field maps (core/RecordConvert.h) of the catalogue's records of data
// types, data sources, products, images and ground control; the converters
// of list items built on them; and the request fields of a search
// condition.
#pragma once

#include <google/protobuf/message.h>

#include "core/CatalogueCall.h"
#include "core/RecordConvert.h"
#include "datamgr/DvDataMgr.h"

namespace datamsgserver {
class DataUtilBeanReq;
}

namespace dvdm {

extern const RecordMap kTypeMap;      // tagTypeTable from DataSrcTypeBean
extern const RecordMap kDataMap;      // tagDataTable from DataSrcBean
extern const RecordMap kDemMap;       // tagDemTable from DataSrcDemBean
extern const RecordMap kDsmMap;       // tagDsmTable from DataSrcDsmBean
extern const RecordMap kDomMap;       // tagDomTable from DataSrcDomBean
extern const RecordMap kKFImageMap;   // tagKFImageTable from DataSrcPhotoBean
extern const RecordMap kSatMap;       // tagSatTable from DataSrcSatBean
extern const RecordMap kAdsMap;       // tagAdsTable from DataSrcAdsBean
extern const RecordMap kDlgMap;       // tagDlgTable from DataSrcDlgBean
extern const RecordMap kCtrlFileMap;  // tagCtrlFileTable from DataSrcControlBean
extern const RecordMap
    kCtrlPointMap;  // tagCtrlPointTable (after ctrlFile) from DataSrcControlInfoBean

// Rows of image-row lists carry the kind of their record.
template <>
struct RowKind<tagImageData> {
  static void set(tagImageData& row, int kind) { row.kind = kind; }
};

// Converts a bean into an item of a list: a record, or the record at the
// start of an image row's record area. A text that does not fit empties its
// field, so that no item shows the text of the item before it.
struct ListItem {
  const RecordMap* map;
  void operator()(const google::protobuf::Message& bean, tagImageData& row) const {
    convertBean(*map, bean, &row.record, TextMisfit::kEmpty);
  }
  template <class Record>
  void operator()(const google::protobuf::Message& bean, Record& record) const {
    convertBean(*map, bean, &record, TextMisfit::kEmpty);
  }
};

// The same for control points, which the data manager returns without a
// control file.
struct ControlPointItem {
  void operator()(const google::protobuf::Message& bean, tagCtrlPointTable& point) const {
    point.ctrlFile = nullptr;
    convertBean(kCtrlPointMap, bean, &point, TextMisfit::kEmpty);
  }
  void operator()(const google::protobuf::Message& bean, tagImageData& row) const {
    (*this)(bean, row.record.ctrlPoint);
  }
};

// The five texts of the condition (always, empty or not) as UTF-8, its flag
// and its four numbers (#18 to #22, in that order).
void putCondition(const tagQueryCondition& condition, datamsgserver::DataUtilBeanReq& req);

}  // namespace dvdm
