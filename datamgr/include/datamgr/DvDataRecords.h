// The records that the data manager hands to its host: plain structures of
// 32-bit whole numbers, doubles, flag words and fixed character arrays, in
// one native layout held by static_asserts. They have no constructors, so a
// host may zero one with `= {}` and copy it bytewise. Character arrays hold
// zero-terminated texts in the local code page (UTF-8, or GBK where the
// process uses it); an id of -1 (all bits set) means that the catalogue sent
// none.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

// A disk: a storage area on an appliance.
struct tagDiskTable {
  unsigned int id;
  unsigned int secondId;  // carried for the host
  char halvoCode[128];    // code of the appliance that holds the disk
  char name[256];         // also the name of the disk's top folder
  char path[256];         // root path of the disk on its appliance
};

// A folder on a disk. The top folder of a disk has parentId 0, diskId the
// disk's id and the disk's name.
struct tagFolderTable {
  unsigned int id;
  unsigned int diskId;
  unsigned int parentId;
  char name[256];
  char text2[32];  // carried for the host
  char text3[64];  // carried for the host
};

// A file in a folder.
struct tagFileTable {
  unsigned int id;
  unsigned int secondId;  // carried for the host
  char name[256];
  char text2[32];  // carried for the host
  char text3[64];  // carried for the host
};

// One version of one application, as the version table of the catalogue
// holds it; texts in the local code page. The version look-ups write only
// the members whose field the catalogue sent.
struct tagVersionInfo {
  std::string text2;
  std::string text3;
  std::string text5;
  std::string text6;
  std::string text7;
};

// The layouts are the contract with host programs.
static_assert(std::is_trivially_copyable<tagDiskTable>::value &&
                  std::is_aggregate<tagDiskTable>::value,
              "tagDiskTable is plain data");
static_assert(offsetof(tagDiskTable, secondId) == 4 && offsetof(tagDiskTable, halvoCode) == 8 &&
                  offsetof(tagDiskTable, name) == 136 && offsetof(tagDiskTable, path) == 392 &&
                  sizeof(tagDiskTable) == 648,
              "tagDiskTable layout");
static_assert(std::is_trivially_copyable<tagFolderTable>::value &&
                  std::is_aggregate<tagFolderTable>::value,
              "tagFolderTable is plain data");
static_assert(offsetof(tagFolderTable, diskId) == 4 && offsetof(tagFolderTable, parentId) == 8 &&
                  offsetof(tagFolderTable, name) == 12 && offsetof(tagFolderTable, text2) == 268 &&
                  offsetof(tagFolderTable, text3) == 300 && sizeof(tagFolderTable) == 364,
              "tagFolderTable layout");
static_assert(std::is_trivially_copyable<tagFileTable>::value &&
                  std::is_aggregate<tagFileTable>::value,
              "tagFileTable is plain data");
static_assert(offsetof(tagFileTable, secondId) == 4 && offsetof(tagFileTable, name) == 8 &&
                  offsetof(tagFileTable, text2) == 264 && offsetof(tagFileTable, text3) == 296 &&
                  sizeof(tagFileTable) == 360,
              "tagFileTable layout");

// A comment or an image comment of the catalogue: its id (-1 when the
// catalogue sent none) and its two texts, zero-terminated in the local code
// page; a text of 63 bytes or more does not fit and is left out.
struct tagCommentInfo {
  unsigned int commentId;
  char commentContent[64];
  char commentState[64];
};
static_assert(std::is_trivially_copyable<tagCommentInfo>::value &&
                  std::is_aggregate<tagCommentInfo>::value,
              "tagCommentInfo is plain data");
static_assert(offsetof(tagCommentInfo, commentContent) == 4 &&
                  offsetof(tagCommentInfo, commentState) == 68 && sizeof(tagCommentInfo) == 132,
              "tagCommentInfo layout");
