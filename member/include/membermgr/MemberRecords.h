// The records of the member manager: the member with his current company
// (CtrUserInfo), one organisation membership (OrgInfo) and an appliance
// account (HalvoAccount). Plain values; texts are QStrings (the account
// service's UTF-8 texts decoded).
#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

#include "dvcommon/DvCommonName.h"

// The member who logged in.
struct CtrUserInfo {
  // The member's mobile number.
  QString mobile;
  // name: the member's display name; id: his uid (also his login name).
  // Look-ups leave the index as it is.
  DvCommonName user;
  // One entry per membership, in the service's order: {-1, company name,
  // company id}; a company appears once per membership in it.
  QList<DvCommonName> companies;
  // Name and id of the member's current company (look-ups leave the index).
  DvCommonName curCompany;
  // One entry per membership, in the same order: {-1, department name,
  // department id}.
  QList<DvCommonName> departments;
};

// One organisation membership of the member.
struct OrgInfo {
  // The kind of membership; 0 and 1 matter to the automatic choice of the
  // organisation. -1 until filled.
  int orgType = -1;
  // The member's title in the organisation.
  QString title;
  // Reserved for the membership's further text; look-ups leave it empty.
  QString extraInfo;
  // The member's job number in the organisation.
  QString jobNo;
  // {-1, company name, company id}.
  DvCommonName company;
  // {-1, department name, department id}.
  DvCommonName department;
};

// An appliance account.
struct HalvoAccount {
  // Reserved: no look-up fills it and no caller reads it.
  int reserved = 0;
  QString boxName;
  QString boxId;
  QString boxCode;
  // The id of the company that the appliance belongs to.
  QString companyId;
};

Q_DECLARE_METATYPE(CtrUserInfo)
Q_DECLARE_METATYPE(OrgInfo)
