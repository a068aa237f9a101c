// Doubling a packed string list: the live texts are packed anew in slot
// order, so the bytes of removed items are won back.
#include <cstdlib>
#include <cstring>

#include "list_block.h"

using namespace vlibc::list;

extern "C" VLIBC_LIST *VLIBCListExpand(VLIBC_LIST *pList) {
    if (pList == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // The block size is an int32: a doubling past it cannot be made.
    if (pList->cbSize > INT32_MAX / 2) {
        VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    int32_t cbNew = pList->cbSize * 2;
    void *block = malloc(static_cast<size_t>(cbNew));
    if (block == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    VLIBC_LIST *pNew = InitBlock(block, cbNew);
    pNew->nItem = pList->nItem;
    pNew->sortType = pList->sortType;
    for (int32_t i = 0; i < pList->nItem; ++i) {
        const char *szOld = pList->rgszItem[i];
        if (szOld == pList->pszEmpty) {
            pNew->rgszItem[i] = pNew->pszEmpty;
            pNew->cbFree -= kSlotSize;
            continue;
        }
        // The old block held these texts in less than half this size.
        size_t cb = strlen(szOld) + 1;
        pNew->pszTail -= cb;
        memcpy(pNew->pszTail, szOld, cb);
        pNew->rgszItem[i] = pNew->pszTail;
        pNew->cbFree -= static_cast<int32_t>(cb) + kSlotSize;
    }
    free(pList);
    return pNew;
}
