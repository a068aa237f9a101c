// Inserting texts into a packed string list, growing its block by doubling.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "list_block.h"
#include "vlibc_raii.h"

using namespace vlibc::list;

namespace {

// The index a sorted list gives the text, or -1 when a caseless comparison
// failed (its error stays recorded and the list is left as it was).
int SortedIndex(const VLIBC_LIST *pList, const char *szItem) {
    bool fCaseless = pList->sortType == VLIBC_LIST_SORT_CASELESS;
    // The search makes no comparison in an empty list: a text that cannot
    // be collated would go in and make every later insertion fail.
    if (fCaseless && pList->nItem == 0 && VLIBCUnicodeUTF8StrCaseCmp(szItem, szItem) == -2) return -1;
    bool fError = false;
    int r = BinarySearch(pList, pList->nItem - 1, 0, szItem, fCaseless, &fError);
    if (fError) return -1;
    return r >= 0 ? r : -r - 1;
}

bool IsSorted(const VLIBC_LIST *pList) {
    return pList->sortType == VLIBC_LIST_SORT_BYTES || pList->sortType == VLIBC_LIST_SORT_CASELESS;
}

}  // namespace

extern "C" int VLIBCListInsert(VLIBC_LIST **ppList, int index, const char *szItem) {
    if (ppList == nullptr || *ppList == nullptr || szItem == nullptr || index < 0) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    VLIBC_LIST *pList = *ppList;
    if (IsSorted(pList)) {
        index = SortedIndex(pList, szItem);
        if (index < 0) return -1;
    }
    // Computed wide: a long text or an index far past the end must not wrap.
    uint64_t cbText = strlen(szItem) + 1;
    uint64_t nSlots = index < pList->nItem ? 1 : static_cast<uint64_t>(index) - pList->nItem + 1;
    uint64_t cost = cbText + nSlots * kSlotSize;
    if (cost > static_cast<uint64_t>(INT32_MAX - kHeaderSize)) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Growing frees the old block: a text that lives in it is copied first.
    vlibc::HeapPtr<char> ownCopy;
    while (static_cast<uint64_t>(pList->cbFree) < cost) {
        if (ownCopy == nullptr && InBlock(pList, szItem)) {
            ownCopy.reset(strdup(szItem));
            if (ownCopy == nullptr) {
                VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
                return -1;
            }
            szItem = ownCopy.get();
        }
        VLIBC_LIST *pNew = VLIBCListExpand(pList);
        if (pNew == nullptr) {
            VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        *ppList = pList = pNew;
    }
    pList->pszTail -= cbText;
    memmove(pList->pszTail, szItem, cbText);
    if (index < pList->nItem) {
        memmove(&pList->rgszItem[index + 1], &pList->rgszItem[index],
                static_cast<size_t>(pList->nItem - index) * kSlotSize);
        pList->nItem += 1;
    } else {
        for (int32_t i = pList->nItem; i < index; ++i) pList->rgszItem[i] = pList->pszEmpty;
        pList->nItem = index + 1;
    }
    pList->rgszItem[index] = pList->pszTail;
    pList->cbFree -= static_cast<int32_t>(cost);
    return index;
}

extern "C" int VLIBCListAppend(VLIBC_LIST **ppList, const char *szItem) {
    if (ppList == nullptr || *ppList == nullptr || szItem == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return VLIBCListInsert(ppList, (*ppList)->nItem, szItem);
}

extern "C" int VLIBCListPrepend(VLIBC_LIST **ppList, const char *szItem) {
    if (ppList == nullptr || *ppList == nullptr || szItem == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return VLIBCListInsert(ppList, 0, szItem);
}
