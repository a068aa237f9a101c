// Layout helpers of the packed string list block, shared by its operations.
#pragma once

#include <cstdint>

#include "vlibc.h"

namespace vlibc::list {

// The header and a slot follow the pointer width (24 and 4 bytes on the
// 32-bit board).
constexpr int32_t kHeaderSize = sizeof(VLIBC_LIST);
constexpr int32_t kSlotSize = sizeof(char *);
constexpr int32_t kMinBlockSize = 512;

static_assert(sizeof(VLIBC_LIST) == 4 * sizeof(int32_t) + 2 * sizeof(char *),
              "the list header is four 32-bit words and two pointers");
static_assert(offsetof(VLIBC_LIST, rgszItem) == sizeof(VLIBC_LIST), "slots follow the header");

inline char *BlockStart(const VLIBC_LIST *pList) {
    return reinterpret_cast<char *>(const_cast<VLIBC_LIST *>(pList));
}

inline char *BlockEnd(const VLIBC_LIST *pList) { return BlockStart(pList) + pList->cbSize; }

// True when `p` points into the list's block (a text taken from it).
inline bool InBlock(const VLIBC_LIST *pList, const char *p) {
    auto addr = reinterpret_cast<uintptr_t>(p);
    auto start = reinterpret_cast<uintptr_t>(pList);
    return addr >= start && addr < start + static_cast<uint32_t>(pList->cbSize);
}

// Sets up an empty list over a block of `cbSize` bytes.
inline VLIBC_LIST *InitBlock(void *block, int32_t cbSize) {
    auto *pList = static_cast<VLIBC_LIST *>(block);
    pList->cbSize = cbSize;
    pList->nItem = 0;
    pList->cbFree = cbSize - kHeaderSize;
    pList->sortType = VLIBC_LIST_SORT_NONE;
    pList->pszTail = BlockEnd(pList);
    pList->pszEmpty = BlockEnd(pList) - 1;
    *pList->pszEmpty = '\0';
    return pList;
}

// Binary search that also tells a comparison error apart from an insertion
// point. Returns what VLIBCListBinarySearch returns; `*pfError` is set when
// a caseless comparison failed.
int BinarySearch(const VLIBC_LIST *pList, int iHigh, int iLow, const char *szItem, bool fCaseless,
                 bool *pfError);

}  // namespace vlibc::list
