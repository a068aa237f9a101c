// Whether a path names a regular file.
#include <sys/stat.h>

#include "vlibc.h"

extern "C" int VLIBCFileExist(const char *szPath) {
    struct stat st;
    return szPath != nullptr && stat(szPath, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
