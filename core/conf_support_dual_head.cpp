// The dual-head flag. Its answer is left in a marker file, which answers for
// every later call in any process until it is removed.
#include <syslog.h>
#include <unistd.h>

#include "vlibc.h"

namespace {
int32_t giSupportDualHead = -1;

int AnswerFromConfiguration() {
    int answer = VLIBCFileCheckKeyValue(VLIBC_PLATFORM_CONF, "support_dual_head", "yes", 0);
    const char *szMarker = answer == 1 ? VLIBC_DUAL_HEAD_MARKER : VLIBC_NOT_DUAL_HEAD_MARKER;
    // The answer stands for this process even when the marker is not made.
    if (VLIBCFileTouch(szMarker) != 0)
        syslog(LOG_ERR, "%s:%d Failed to touch '%s'", __FILE_NAME__, __LINE__, szMarker);
    return answer == 1 ? 1 : 0;
}

}  // namespace

extern "C" int VLIBCConfSupportDualHead(void) {
    if (giSupportDualHead != -1) return giSupportDualHead;
    if (access(VLIBC_DUAL_HEAD_MARKER, F_OK) == 0) {
        giSupportDualHead = 1;
    } else if (access(VLIBC_NOT_DUAL_HEAD_MARKER, F_OK) == 0) {
        giSupportDualHead = 0;
    } else {
        giSupportDualHead = AnswerFromConfiguration();
    }
    return giSupportDualHead;
}
