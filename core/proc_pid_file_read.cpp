// VLIBCProcPidFileRead: the process id that a pid file names.
#include "vlibc.h"

extern "C" int VLIBCProcPidFileRead(const char *szPath) {
    if (szPath == nullptr) return -1;
    FILE *fp = fopen(szPath, "r");
    if (fp == nullptr) return -1;
    unsigned int value = 0;
    if (fscanf(fp, "%u\n", &value) != 1) value = 0;
    fclose(fp);
    return static_cast<int>(value);
}
