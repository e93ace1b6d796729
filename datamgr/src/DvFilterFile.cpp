/*
 * Defaulted special members of CDvFilterFile, so construction, copying, assignment and destruction
 * are member-wise.
 */
#include "datamgr/DvFilterFile.h"

CDvFilterFile::CDvFilterFile() = default;
CDvFilterFile::CDvFilterFile(const CDvFilterFile&) = default;
CDvFilterFile& CDvFilterFile::operator=(const CDvFilterFile&) = default;
CDvFilterFile::~CDvFilterFile() = default;
