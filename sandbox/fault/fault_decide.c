/* The decision around one call: which faults it matches, which of them has
 * come due, and what that one does. Each fault counts its own matching
 * calls, in the process it applies in: a call that fails or kills counts
 * when it is made, a kill after a call only once the call succeeded. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "fault.h"

/* True when `name` is `wanted`, or starts with what comes before a final
 * '*' of it; any name when nothing is wanted. */
static int PathMatches(const char *wanted, const char *name) {
    if (wanted == NULL) return 1;
    size_t n = strlen(wanted);
    if (n > 0 && wanted[n - 1] == '*') return strncmp(name, wanted, n - 1) == 0;
    return strcmp(name, wanted) == 0;
}

static int Matches(const struct Fault *fault, enum FaultCall call, struct FaultSite *site) {
    if (fault->call != call || !FaultHere(fault)) return 0;
    if (fault->path == NULL && fault->to == NULL) return 1;
    FaultSiteName(site);
    return PathMatches(fault->path, site->name) && PathMatches(fault->to, site->toName);
}

/* Counts one more matching call; true when it is one of those to fault. */
static int Due(struct Fault *fault) {
    long n = __atomic_add_fetch(&fault->seen, 1, __ATOMIC_RELAXED);
    return n >= fault->nth && (fault->count == 0 || n < fault->nth + fault->count);
}

/* As a power cut would: nothing more of the program runs. */
static void Kill(void) {
    kill(getpid(), SIGKILL);
    for (;;) pause();
}

int FaultBefore(enum FaultCall call, struct FaultSite *site) {
    const struct Fault *due = NULL;
    for (int i = 0; i < FaultCount(); ++i) {
        struct Fault *fault = FaultAt(i);
        if (fault->action == kFaultKillAfter) {
            /* Named now: after a close or a rename the names are gone. */
            if (fault->call == call && (fault->path != NULL || fault->to != NULL)) FaultSiteName(site);
            continue;
        }
        if (Matches(fault, call, site) && Due(fault) && due == NULL) due = fault;
    }
    if (due == NULL) return 0;
    if (due->action == kFaultKillBefore) Kill();
    errno = due->error;
    return -1;
}

void FaultAfter(enum FaultCall call, struct FaultSite *site, int succeeded) {
    if (!succeeded) return;
    int saved = errno;
    for (int i = 0; i < FaultCount(); ++i) {
        struct Fault *fault = FaultAt(i);
        if (fault->action == kFaultKillAfter && Matches(fault, call, site) && Due(fault)) Kill();
    }
    errno = saved;
}
