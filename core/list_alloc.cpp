// Making, reading, emptying and freeing a packed string list.
#include <cstdlib>

#include "list_block.h"

using namespace vlibc::list;

extern "C" VLIBC_LIST *VLIBCListAlloc(int cbSize) {
    // Requests below kMinBlockSize are raised to it, so zero or negative sizes still give a usable
    // block (100 becomes 512).
    if (cbSize < kMinBlockSize) cbSize = kMinBlockSize;
    void *block = malloc(static_cast<size_t>(cbSize));
    if (block == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return InitBlock(block, cbSize);
}

// The header sits at the start of the single allocation, so this one free releases the slots and
// texts too.
extern "C" void VLIBCListFree(VLIBC_LIST *pList) { free(pList); }

extern "C" const char *VLIBCListGet(const VLIBC_LIST *pList, int index) {
    if (pList == nullptr || index < 0 || index >= pList->nItem) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return pList->rgszItem[index];
}

extern "C" void VLIBCListClear(VLIBC_LIST *pList) {
    if (pList == nullptr) return;
    pList->nItem = 0;
    // The counters are set as InitBlock sets them, while sortType is kept.
    pList->cbFree = pList->cbSize - kHeaderSize;
    pList->pszTail = BlockEnd(pList);
}
