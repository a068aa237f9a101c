// Removing items from a packed string list. Only the slot is given back:
// the text's bytes stay used until the block is cleared or repacked.
#include <cstring>

#include "list_block.h"

using namespace vlibc::list;

extern "C" char *VLIBCListRemove(VLIBC_LIST *pList, int index) {
    if (pList == nullptr || index < 0 || index >= pList->nItem) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char *szItem = pList->rgszItem[index];
    memmove(&pList->rgszItem[index], &pList->rgszItem[index + 1],
            static_cast<size_t>(pList->nItem - index - 1) * kSlotSize);
    pList->nItem -= 1;
    pList->cbFree += kSlotSize;
    return szItem;
}

extern "C" char *VLIBCListRemoveFirst(VLIBC_LIST *pList) {
    if (pList == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return VLIBCListRemove(pList, 0);
}

extern "C" char *VLIBCListRemoveLast(VLIBC_LIST *pList) {
    if (pList == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return VLIBCListRemove(pList, pList->nItem - 1);
}
