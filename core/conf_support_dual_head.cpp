// The dual-head flag. Its answer is left in a marker file, which answers for
// every later call in any process until it is removed.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "vlibc.h"

namespace {
int32_t giSupportDualHead = -1;

// A marker answers only when root (or the caller itself) made it: /tmp is
// everyone's, and another user's empty file there must not decide for root
// whether a failed migration copy may be let go. Any kind of file will do,
// as long as it is there.
bool MarkerStands(const char *szMarker) {
    struct stat st;
    return lstat(szMarker, &st) == 0 && (st.st_uid == 0 || st.st_uid == geteuid()) && access(szMarker, F_OK) == 0;
}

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
    if (MarkerStands(VLIBC_DUAL_HEAD_MARKER)) {
        giSupportDualHead = 1;
    } else if (MarkerStands(VLIBC_NOT_DUAL_HEAD_MARKER)) {
        giSupportDualHead = 0;
    } else {
        giSupportDualHead = AnswerFromConfiguration();
    }
    return giSupportDualHead;
}
