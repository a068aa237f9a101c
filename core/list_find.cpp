// Searching a packed string list: binary search in sorted lists, a scan in
// the others.
#include <cstring>

#include "list_block.h"

namespace vlibc::list {

// A match gives its index, otherwise -(insertion point)-1: for "c" in ["a","b","d"], mid 1 sets
// iLow 2, mid 2 sets iHigh 1, and the result is -3.
int BinarySearch(const VLIBC_LIST *pList, int iHigh, int iLow, const char *szItem, bool fCaseless,
                 bool *pfError) {
    *pfError = false;
    if (iHigh == -1) return -1;
    while (iLow <= iHigh) {
        // The sum is taken in 64 bits so two large indices cannot overflow an int.
        int mid = static_cast<int>((static_cast<int64_t>(iLow) + iHigh) / 2);
        int cmp = fCaseless ? VLIBCUnicodeUTF8StrCaseCmp(szItem, pList->rgszItem[mid])
                            : strcmp(szItem, pList->rgszItem[mid]);
        // On a failed caseless comparison (-2), the loop stops and the usual -iLow-1 comes back;
        // only pfError marks it.
        if (cmp == -2 && fCaseless) {
            *pfError = true;
            break;
        }
        if (cmp < 0) {
            iHigh = mid - 1;
        } else if (cmp > 0) {
            iLow = mid + 1;
        } else {
            return mid;
        }
    }
    return -iLow - 1;
}

}  // namespace vlibc::list

using namespace vlibc::list;

extern "C" int VLIBCListBinarySearch(const VLIBC_LIST *pList, int iHigh, int iLow, const char *szItem,
                                     int fCaseless) {
    bool fError;
    // The error flag is dropped here, so callers cannot tell a failed comparison from an insertion
    // point.
    return BinarySearch(pList, iHigh, iLow, szItem, fCaseless != 0, &fError);
}

extern "C" int VLIBCListFind(const VLIBC_LIST *pList, const char *szItem) {
    if (pList == nullptr || szItem == nullptr || pList->sortType == VLIBC_LIST_SORT_CASELESS) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (pList->sortType == VLIBC_LIST_SORT_BYTES) {
        int r = VLIBCListBinarySearch(pList, pList->nItem - 1, 0, szItem, 0);
        // Insertion points collapse to -1.
        return r < 0 ? -1 : r;
    }
    for (int32_t i = 0; i < pList->nItem; ++i) {
        // Placeholder slots are skipped, so they never match, even an empty search text.
        if (pList->rgszItem[i] != pList->pszEmpty && strcmp(pList->rgszItem[i], szItem) == 0) return i;
    }
    return -1;
}
