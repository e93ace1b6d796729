// The description of one image that a host hands to the data manager's
// image-metadata analysis, and that the analysis signals hand back.
#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

#include "DvDataMgr_export.h"

// A text with a number attached, such as one file of an image and its role.
struct FilterFileItem {
  QString text;    // sent as UTF-8
  int number = 0;  // sent unchanged
};

// One image: its name, its sensor, a code, one reference item and four lists
// of file references. A plain copyable value; the data manager reads every
// member and writes none. The service defines what the code and the numbers
// mean; the data manager passes them on unchanged.
class DVDATAMGR_EXPORT CDvFilterFile {
 public:
  CDvFilterFile();
  CDvFilterFile(const CDvFilterFile&);
  CDvFilterFile& operator=(const CDvFilterFile&);
  virtual ~CDvFilterFile();

  QString imageName;
  QString sensor;
  int code = 0;
  FilterFileItem item;  // only its number is sent
  QList<FilterFileItem> mainFiles;
  QList<FilterFileItem> metaFiles;
  QList<FilterFileItem> attachFiles;
  QList<FilterFileItem> marks;
};

Q_DECLARE_METATYPE(CDvFilterFile)
Q_DECLARE_METATYPE(QList<CDvFilterFile>)
