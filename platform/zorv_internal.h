// Helpers shared by the platform units; not part of the public interface.
#pragma once

#include <syslog.h>
#include <unistd.h>

#include "vlibc.h"
#include "vlibc_raii.h"

namespace zorv {

// A failed argument check: logs the condition that failed, as the platform
// units always have, and records the bad parameter at the caller's line.
inline void BadArgument(const char *szFile, int iLine, const char *szCondition) {
    syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", szFile, iLine, szCondition, 0);
    VLIBCErrorSet(VLIBC_ERR_BAD_PARAMETER, szFile, iLine);
}

// Texts that may be NULL (the last-error record before any failure, a
// missing parent name) are never handed to "%s" as NULL.
inline const char *Text(const char *sz) { return sz != nullptr ? sz : "(null)"; }

// The file of the last-error record, for the "[0x%04X %s:%d]" suffix.
inline const char *ErrorFile() { return Text(VLIBCErrorGetFile()); }

// A descriptor that is closed on every path.
using Descriptor = vlibc::Descriptor;

}  // namespace zorv

#define ZORV_BAD_ARGUMENT(condition) zorv::BadArgument(__FILE_NAME__, __LINE__, condition)
