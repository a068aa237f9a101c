// Joining the items of a packed string list into one text.
#include <syslog.h>

#include <cstring>

#include "list_block.h"

extern "C" int VLIBCListDump2Str(const VLIBC_LIST *pList, const char *szSep, char *szBuf, int cbBuf) {
    if (pList == nullptr || szSep == nullptr || szBuf == nullptr || cbBuf <= 0) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        syslog(LOG_ERR, "%s:%d Parameter error", __FILE_NAME__, __LINE__);
        return -1;
    }
    memset(szBuf, 0, static_cast<size_t>(cbBuf));
    size_t cbSep = strlen(szSep);
    size_t cbJoined = 0;
    for (int32_t i = 0; i < pList->nItem; ++i) {
        const char *szItem = pList->rgszItem[i];
        size_t cbItem = strlen(szItem);
        size_t cbAdd = cbItem + (i > 0 ? cbSep : 0);
        // The text so far stays terminated: the buffer was zeroed.
        if (cbJoined + cbAdd >= static_cast<size_t>(cbBuf)) {
            VLIBC_ERROR(VLIBC_ERR_OUTPUT_TOO_LONG);
            return -1;
        }
        if (i > 0) memcpy(szBuf + cbJoined, szSep, cbSep);
        memcpy(szBuf + cbJoined + cbAdd - cbItem, szItem, cbItem);
        cbJoined += cbAdd;
    }
    return static_cast<int>(cbJoined);
}
