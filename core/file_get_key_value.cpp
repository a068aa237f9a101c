// Reading one key's value from a key=value file.
#include <climits>
#include <cstring>

#include "key_value_file.h"
#include "key_value_line.h"
#include "vlibc.h"

using namespace vlibc::keyvalue;

extern "C" int VLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szBuf, int cbBuf, int flags) {
    if (szFile == nullptr || szKey == nullptr || flags < 0 || cbBuf < 0 || (szBuf == nullptr && cbBuf != 0)) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Never a FIFO or a device, which would hold the caller.
    struct stat st;
    File fp(OpenForReading(szFile, &st));
    if (fp == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }
    const bool fLast = flags & VLIBC_FILE_LAST_MATCH;
    int64_t result = 0;
    LineReader reader(fp.get());
    KeyLine kl;
    while (reader.Next()) {
        if (!LineHasKey(reader.View(), szKey, &kl)) continue;
        if (!kl.hasValue) {
            if (fLast) continue;
            break;
        }
        std::string_view value = Trim(kl.valueField);
        result = static_cast<int64_t>(value.size()) + 1;
        if (szBuf != nullptr && result <= cbBuf) {
            value.copy(szBuf, value.size());
            szBuf[value.size()] = '\0';
        }
        if (!fLast) break;
    }
    // A line too long to hold would hide the rest of the file: the answer
    // would be a guess. Other read failures end the scan like the end.
    if (reader.OutOfMemory()) {
        VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if ((szBuf != nullptr && result > cbBuf) || result > INT_MAX) {
        VLIBC_ERROR(VLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (result == 0) {
        VLIBC_ERROR(VLIBC_ERR_KEY_NOT_FOUND);
        return 0;
    }
    return static_cast<int>(result);
}
