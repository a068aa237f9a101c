// VLIBCProcFgets: fgets, retried while a signal interrupts it.
#include "proc_retry.h"
#include "vlibc.h"

extern "C" char *VLIBCProcFgets(char *szBuf, int cbBuf, FILE *fp) {
    if (szBuf == nullptr || cbBuf <= 0 || fp == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return vlibc::RetryInterrupted<char *>(nullptr, [&] { return fgets(szBuf, cbBuf, fp); });
}
