/* The faults of a run, read from the environment when the library is
 * loaded, and the process they apply in. Each fault is a group of
 * variables under one number, so that the entries of several faults can be
 * put together in one environment:
 *   OVX_FAULT_<n>_CALL     sync, rename, write, create, unlink, close, open or stat
 *   OVX_FAULT_<n>_PATH     the path it stands on (none: any)
 *   OVX_FAULT_<n>_TO       a rename's new name (none: any)
 *   OVX_FAULT_<n>_NTH      the first matching call that fails (1)
 *   OVX_FAULT_<n>_COUNT    how many fail from it on, 0 every one (1)
 *   OVX_FAULT_<n>_ERRNO    the errno they fail with (EIO)
 *   OVX_FAULT_<n>_ACTION   fail, kill-before or kill-after (fail)
 *   OVX_FAULT_<n>_PROGRAM  the name of the program's file (none: any)
 *   OVX_FAULT_<n>_FORKS    1: its forks too
 * The programs a program starts inherit the library with its environment;
 * the name of the program's file, not what it calls itself, tells them
 * apart. A fork runs the same file: the process the library was loaded in
 * tells it apart, unless its fault asks for forks too. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fault.h"

enum { kMaxFaults = 16 };

extern char **environ;

static struct Fault gFaults[kMaxFaults];
static int gCount;
static pid_t gLoadedIn;

int FaultCount(void) { return gCount; }

struct Fault *FaultAt(int i) {
    return &gFaults[i];
}

int FaultHere(const struct Fault *fault) { return fault->selected && (fault->forks || getpid() == gLoadedIn); }

/* The variable OVX_FAULT_<number>_<field>, or NULL. */
static const char *Field(const char *number, const char *field) {
    char name[96];
    snprintf(name, sizeof(name), "OVX_FAULT_%s_%s", number, field);
    return getenv(name);
}

static long Number(const char *number, const char *field, long otherwise) {
    const char *value = Field(number, field);
    return value != NULL ? strtol(value, NULL, 10) : otherwise;
}

/* Kept apart from the environment, which the program may change. */
static const char *Copy(const char *value) { return value != NULL ? strdup(value) : NULL; }

static int CallNamed(const char *name, enum FaultCall *call) {
    static const char *const kNames[] = {"sync", "rename", "write", "create", "unlink", "close", "open", "stat"};
    for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i)
        if (strcmp(name, kNames[i]) == 0) {
            *call = (enum FaultCall)i;
            return 1;
        }
    return 0;
}

static int Action(const char *number) {
    const char *action = Field(number, "ACTION");
    if (action != NULL && strcmp(action, "kill-before") == 0) return kFaultKillBefore;
    if (action != NULL && strcmp(action, "kill-after") == 0) return kFaultKillAfter;
    return kFaultFail;
}

/* The name of the file this process runs ("/proc/self/exe"). */
static const char *Program(char *buf, size_t size) {
    ssize_t n = readlink("/proc/self/exe", buf, size - 1);
    buf[n > 0 ? n : 0] = '\0';
    const char *slash = strrchr(buf, '/');
    return slash != NULL ? slash + 1 : buf;
}

static void Read(const char *number, const char *program) {
    struct Fault *fault = &gFaults[gCount];
    if (gCount == kMaxFaults || !CallNamed(Field(number, "CALL"), &fault->call)) return;
    const char *wanted = Field(number, "PROGRAM");
    fault->path = Copy(Field(number, "PATH"));
    fault->to = Copy(Field(number, "TO"));
    fault->nth = Number(number, "NTH", 1);
    if (fault->nth < 1) fault->nth = 1;
    fault->count = Number(number, "COUNT", 1);
    fault->error = (int)Number(number, "ERRNO", EIO);
    fault->action = Action(number);
    fault->selected = wanted == NULL || strcmp(wanted, program) == 0;
    fault->forks = Number(number, "FORKS", 0) == 1;
    ++gCount;
}

/* The number of an "OVX_FAULT_<number>_CALL=" entry, or 0. */
static size_t NumberOf(const char *entry, char *number, size_t size) {
    static const char kPrefix[] = "OVX_FAULT_";
    if (strncmp(entry, kPrefix, sizeof(kPrefix) - 1) != 0) return 0;
    const char *digits = entry + sizeof(kPrefix) - 1;
    size_t n = strspn(digits, "0123456789");
    if (n == 0 || n >= size || strncmp(digits + n, "_CALL=", 6) != 0) return 0;
    memcpy(number, digits, n);
    number[n] = '\0';
    return n;
}

__attribute__((constructor)) static void Load(void) {
    char exe[PATH_MAX];
    const char *program = Program(exe, sizeof(exe));
    gLoadedIn = getpid();
    for (char **entry = environ; entry != NULL && *entry != NULL; ++entry) {
        char number[24];
        if (NumberOf(*entry, number, sizeof(number)) > 0) Read(number, program);
    }
}
