// The model behind CDvGViewParaFile: classification of files by kind and
// suffix (CDvViewParaFileImp) and the content of one file (CGVFile).
#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <string>

#include "dvcommon/DvGViewParaFile.h"

// Content of one view-parameter file.
class CGVFile {
 public:
  virtual ~CGVFile() = default;

  // Section names in file order, and the list of each.
  static constexpr int kSectionCount = 6;
  static const char* const kSectionNames[kSectionCount];
  enum Section { kImg, kDem, kDlg, kPtCloud, kAeroPhoto, kAdsPhoto };

  void clear();
  // The list of a sensor, created (and the sensor appended) when missing.
  QStringList& sensorList(const QString& sensor);

  QString groundControl;  // empty when unset
  QStringList sections[kSectionCount];
  QStringList sensorNames;         // in order of first use
  QList<QStringList> sensorPaths;  // same positions as sensorNames
};

class CDvViewParaFileImp {
 public:
  CDvViewParaFileImp();
  explicit CDvViewParaFileImp(const IMAGE_TYPE_INFO& info);
  virtual ~CDvViewParaFileImp() = default;

  int classify(const char* path, bool groundControl) const;
  bool add(const char* path, bool groundControl);
  bool remove(const char* path);
  bool save(const char* path) const;
  bool load(const char* path);

 private:
  // The list that a path of kind 6, 7 or 8 goes into.
  QStringList& listOf(int kind);

  std::string m_sensor;  // local code page
  int m_imageType = 0;
  std::string m_category;
  std::map<std::string, std::string> m_sensorNames;  // local-code-page bytes
  QStringList m_aeroFilter;
  QStringList m_adsFilter;
  QStringList m_satFilter;
  CGVFile m_content;
};
