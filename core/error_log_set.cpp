// The process-wide last-error record and the one-line log appender.
#include "vlibc.h"

#include <unistd.h>

namespace {
// Plain process-wide variables: the system runs one thread, and a forked
// child works on its own copy.
int iCode = 0;
const char *szFile = nullptr;
int iLine = 0;
}  // namespace

extern "C" void VLIBCErrorSet(int code, const char *file, int line) {
    iCode = code;
    szFile = file;
    iLine = line;
}

extern "C" int VLIBCErrorGet(void) { return iCode; }
extern "C" const char *VLIBCErrorGetFile(void) { return szFile; }
extern "C" int VLIBCErrorGetLine(void) { return iLine; }

extern "C" int VLIBCErrorLogSet(const char *szPath, const char *szText) {
    if (szPath == nullptr || szText == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    FILE *fp = fopen(szPath, "a+");
    if (fp == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }
    // The text is data, never a format.
    if (fputs(szText, fp) == EOF || fputc('\n', fp) == EOF) {
        VLIBC_ERROR(VLIBC_ERR_WRITE);
        fclose(fp);
        return -1;
    }
    // A line that never reached the file is a failure, not a success.
    bool flushed = fflush(fp) == 0;
    fsync(fileno(fp));
    bool closed = fclose(fp) == 0;
    if (!flushed || !closed) {
        VLIBC_ERROR(VLIBC_ERR_WRITE);
        return -1;
    }
    return 0;
}
