/* close of a descriptor. A failed close leaves the descriptor open. */
#define _GNU_SOURCE
#include <unistd.h>

#include "fault.h"

typedef int (*CloseFn)(int);

int close(int fd) {
    struct FaultSite site;
    FaultSiteFd(&site, fd);
    FAULT_AROUND(kFaultClose, &site, int, CloseFn, "close", rc == 0, fd);
}
