// The facade with the converters of the catalogue records reachable from
// tests.
#pragma once

#include "facade_fixture.h"

namespace dvdm_test {

class RecordFacade : public Facade {
 public:
  using CDvDataMgr::getAdsImageDataFromBean;
  using CDvDataMgr::getCtrlFileDataFromBean;
  using CDvDataMgr::getCtrlPointDataFromBean;
  using CDvDataMgr::getDataFromBean;
  using CDvDataMgr::getDataTypeFromBean;
  using CDvDataMgr::getDemDataFromBean;
  using CDvDataMgr::getDlgDataFromBean;
  using CDvDataMgr::getDomDataFromBean;
  using CDvDataMgr::getDsmDataFromBean;
  using CDvDataMgr::getKFImageDataFromBean;
  using CDvDataMgr::getSatImageDataFromBean;
};

}  // namespace dvdm_test
