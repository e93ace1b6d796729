// The view-parameter file: the data sets that a photogrammetry viewer shows
// for one job, and their text file. One ground-control file and lists of
// image ("IMG"), elevation ("DEM"), line-graphics ("DLG"), point-cloud
// ("PtCloud"), aerial-photograph ("AeroPhoto") and "AdsPhoto" files, with
// the satellite images grouped by sensor ("SatPhoto [SensorType = <name>]").
//
// File format (paths in the local code page, one per line):
//   GeoSysGcd            <- only when a ground-control file is set
//   <ground-control path>
//   <empty line>
//   IMG                  <- then DEM, DLG, PtCloud, AeroPhoto, AdsPhoto,
//   <path>                  each only when its list is not empty
//   <empty line>
//   SatPhoto [SensorType = TH]   <- one section per sensor, in order of first use
//   <path>
//   <empty line>
// Lines may end in "\n" or "\r\n"; section names are read in any letter case.
//
// A CDvGViewParaFile is used by one thread at a time; copies share one model.
#pragma once

#include <memory>
#include <string>

#include "DvCommon_export.h"

class CDvViewParaFileImp;

// What kind of images a model takes.
struct DVCOMMON_EXPORT IMAGE_TYPE_INFO {
  // Sensor of satellite images, in the local code page. "天绘一号" is kept
  // as "TH" and "资源三号" as "Z3".
  std::string sensor;
  // 1 aerial photographs, 2 satellite images, 3 "AdsPhoto" photographs.
  int imageType = 0;
  // Category text (a model made from this record always uses "SourceData").
  std::string category;
};

class DVCOMMON_EXPORT CDvGViewParaFile {
 public:
  // Kind codes of isCanShow() and of what addViewFile() accepts.
  enum Kind {
    kRejected = -1,
    kGroundControl = 1,
    kAerialPhoto = 6,
    kSatelliteImage = 7,
    kAdsPhoto = 8,
  };

  // A model without image type: it takes only a ground-control file given
  // as such.
  CDvGViewParaFile();
  // A model for one sensor and image type.
  explicit CDvGViewParaFile(const IMAGE_TYPE_INFO& info);
  // Copies share the model of the original; the model lives until the last
  // of them is destroyed.
  CDvGViewParaFile(const CDvGViewParaFile& other);
  CDvGViewParaFile& operator=(const CDvGViewParaFile& other);
  virtual ~CDvGViewParaFile();

  // The kind of a path (Kind), by the suffix after the last '.' of its file
  // name, any letter case: with image type 1 ".tif;*.jpg;*.km;*.raw" gives
  // 6, with type 2 "*.tif;.raw;*.xml;*.txt;*.raw;*.km" gives 7, with type 3
  // "*.sup" gives 8 (a suffix that is part of an entry counts: "jp" is
  // found in "*.jpg"); everything else, and a null path, -1.
  int isCanShow(const char* path);
  // Adds the path (local code page) where its kind says: with
  // `groundControl` true it becomes the ground-control file, otherwise it is
  // appended to its list unless an entry already contains it (compared
  // without regard to case; the path keeps its case). False when the kind
  // is -1, and for a path that holds a line break ("\n" or "\r"), which
  // the file cannot hold.
  bool addViewFile(const char* path, bool groundControl = false);
  // Removes the first entry of the path's list that contains it (without
  // regard to case). False when the kind is -1, true otherwise (also when
  // the path was not listed).
  bool delViewFile(const char* path);
  // Writes the file: a new one beside it, put in its place only when whole.
  // False when it cannot be made or a write fails; the file that was there
  // then stays as it was.
  bool save2File(const char* path);
  // Replaces the model's content with what the file holds (the content is
  // emptied first). Lines of any length are read whole. False when the file
  // does not open.
  bool load4File(const char* path);
  // Has no effect.
  void removeParaFile(const char* path);

 private:
  std::shared_ptr<CDvViewParaFileImp> m_imp;
};
