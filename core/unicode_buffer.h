// Heap work buffers of the Unicode functions and the UTF-8 to upper-case
// UTF-16 step that upper-casing and comparison share.
#pragma once

#include <unicode/utypes.h>

#include <cstdint>
#include <cstdlib>

#include "vlibc.h"

namespace vlibc::unicode {

// The largest text ICU can take: capacities and lengths are int32.
constexpr int64_t kMaxCapacity = INT32_MAX;

// A malloc'd buffer freed on every path; `p` may be replaced by realloc.
template <typename T>
struct HeapBuffer {
    T *p = nullptr;
    HeapBuffer() = default;
    HeapBuffer(const HeapBuffer &) = delete;
    HeapBuffer &operator=(const HeapBuffer &) = delete;
    ~HeapBuffer() { free(p); }
    // Allocates `count` elements; false when that fails (the caller
    // records it).
    bool Allocate(int32_t count) {
        free(p);
        p = static_cast<T *>(malloc(static_cast<size_t>(count) * sizeof(T)));
        return p != nullptr;
    }
};

// Upper-case UTF-16 form of the UTF-8 text `szSrc`, NUL-terminated in
// `upper`. Returns its length in code units, or -1 with the error recorded.
int32_t ToUpperUTF16(const char *szSrc, HeapBuffer<UChar> &upper);

}  // namespace vlibc::unicode
