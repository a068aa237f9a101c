/*
 * vlibc: the core library of OVX.
 *
 * C interface: results are 0 or a count on success, -1 / NULL on failure,
 * with the reason in the process-wide last-error record (VLIBCErrorGet).
 * Buffers are owned and sized by the caller.
 */
#ifndef VLIBC_H
#define VLIBC_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <unicode/umachine.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Last-error record
 * ------------------------------------------------------------------------ */

#define VLIBC_ERR_BUFFER_TOO_SMALL 0x0100
#define VLIBC_ERR_OUT_OF_MEMORY 0x0200
#define VLIBC_ERR_NOT_FOUND 0x0700
#define VLIBC_ERR_EXISTS 0x0800
#define VLIBC_ERR_OPEN 0x0900
#define VLIBC_ERR_READ 0x0A00
#define VLIBC_ERR_WRITE 0x0B00
#define VLIBC_ERR_BAD_PARAMETER 0x0D00
#define VLIBC_ERR_KEY_NOT_FOUND 0x2000
#define VLIBC_ERR_SEEK 0x2600
#define VLIBC_ERR_STAT 0x2700
#define VLIBC_ERR_RENAME 0x2800
#define VLIBC_ERR_EXEC 0x2A00
#define VLIBC_ERR_EMPTY_ARGUMENT 0x3100
#define VLIBC_ERR_OUT_OF_RANGE 0x3200
#define VLIBC_ERR_CHECKSUM 0x3800
#define VLIBC_ERR_MKDIR 0x3C00
#define VLIBC_ERR_JSON_TYPE 0x4000
#define VLIBC_ERR_UNICODE 0x8000
#define VLIBC_ERR_SYSTEM 0x8100
#define VLIBC_ERR_FORK 0x9700
#define VLIBC_ERR_NOT_DIRECTORY 0xA100
#define VLIBC_ERR_OUTPUT_TOO_LONG 0xBF00
#define VLIBC_ERR_PCLOSE 0xE300

void VLIBCErrorSet(int iCode, const char *szFile, int iLine);
int VLIBCErrorGet(void);
const char *VLIBCErrorGetFile(void);
int VLIBCErrorGetLine(void);
int VLIBCErrorLogSet(const char *szPath, const char *szText);

/* Records a failure at the calling statement. */
#define VLIBC_ERROR(code) VLIBCErrorSet((code), __FILE_NAME__, __LINE__)

/* ------------------------------------------------------------------------
 * Packed string list
 *
 * One heap block: this header, the item slots growing upward right after
 * it, and the texts packed downward from the end of the block. The sizes
 * follow the pointer width: header and slot are sizeof(VLIBC_LIST) and
 * sizeof(char *) bytes. Operations that may grow the block take the
 * address of the holder's pointer and store the new block there; every text
 * pointer taken from a list is valid only until it grows, is cleared or is
 * freed.
 * ------------------------------------------------------------------------ */

#define VLIBC_LIST_SORT_NONE 0
#define VLIBC_LIST_SORT_BYTES 1
#define VLIBC_LIST_SORT_CASELESS 16

typedef struct VLIBC_LIST {
    int32_t cbSize;   /* bytes of the whole block, at least 512 */
    int32_t nItem;    /* item slots in use */
    int32_t cbFree;   /* bytes between the end of the last slot and pszTail */
    int32_t sortType; /* VLIBC_LIST_SORT_*; other values keep items where put */
    char *pszTail;    /* lowest byte in use of the string area */
    char *pszEmpty;   /* the block's last byte, always 0: text of filler slots */
    char *rgszItem[]; /* the slots */
} VLIBC_LIST;

VLIBC_LIST *VLIBCListAlloc(int cbSize);
void VLIBCListFree(VLIBC_LIST *pList);
int VLIBCListInsert(VLIBC_LIST **ppList, int index, const char *szItem);
int VLIBCListAppend(VLIBC_LIST **ppList, const char *szItem);
int VLIBCListPrepend(VLIBC_LIST **ppList, const char *szItem);
const char *VLIBCListGet(const VLIBC_LIST *pList, int index);
int VLIBCListFind(const VLIBC_LIST *pList, const char *szItem);
int VLIBCListBinarySearch(const VLIBC_LIST *pList, int iHigh, int iLow, const char *szItem, int fCaseless);
char *VLIBCListRemove(VLIBC_LIST *pList, int index);
char *VLIBCListRemoveFirst(VLIBC_LIST *pList);
char *VLIBCListRemoveLast(VLIBC_LIST *pList);
void VLIBCListClear(VLIBC_LIST *pList);
VLIBC_LIST *VLIBCListExpand(VLIBC_LIST *pList);
int VLIBCListDump2Str(const VLIBC_LIST *pList, const char *szSep, char *szBuf, int cbBuf);


/* ------------------------------------------------------------------------
 * Key=value files, line matching, string helpers
 * ------------------------------------------------------------------------ */

#define VLIBC_FILE_LAST_MATCH 0x01
#define VLIBC_FILE_MATCH_PREFIX 0x02
#define VLIBC_FILE_MATCH_SUFFIX 0x04
#define VLIBC_FILE_ENUM_DIR 0x40
#define VLIBC_FILE_ENUM_REGULAR 0x80
#define VLIBC_FILE_MATCH_CASELESS 0x400

/*
 * Lines are "key=value": comments begin with '#' or ';' as their first byte;
 * key and value are trimmed of tab, line feed, carriage return and space and
 * then of one pair of enclosing double quotes; the key's letter case matters.
 */

/* The value's length plus one (copied into `szBuf` when it fits `cbBuf`), 0
 * when the file gives the key no value, -1 on failure. `szBuf` NULL with
 * `cbBuf` 0 only measures. */
int VLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szBuf, int cbBuf, int flags);
/* Sets the key: a missing file is created with the one line; an existing one
 * is rewritten through a synced temporary file renamed over it, keeping owner,
 * group and mode. `szFormat` takes key and value (NULL: "%s=%s\n"). Names
 * longer than 4088 bytes and keys or values holding a line feed are refused.
 * 1, or -1 on failure. */
int VLIBCFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue,
                         const char *szFormat);
/* 1 when the key's value equals `szValue` ignoring ASCII case, `fDefault`
 * when the key has no value, else 0 (failures included). */
int VLIBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szValue, int fDefault);
/* 1 when the line's key text is `szKey`. Cuts `szLine`: afterwards it reads
 * as its key field; give it a copy. */
int VLIBCFileLineKeyMatch(char *szLine, const char *szKey);
/* 1 when the line (not a comment) matches the pattern: anywhere, or by
 * VLIBC_FILE_MATCH_PREFIX / _SUFFIX, compared in Unicode upper case with
 * VLIBC_FILE_MATCH_CASELESS. */
int VLIBCFileLineMatch(const char *szLine, const char *szPattern, int flags);
/* Trims white space and one pair of enclosing quotes into `szDst` (NULL or
 * `szSrc`: in place). The length of the result, or -1. */
int VLIBCStringTrimSpace(char *szSrc, char *szDst);
/* strsep that passes over empty tokens. */
char *VLIBCStrSep(char **ppsz, const char *szDelim);


/* ------------------------------------------------------------------------
 * File utilities
 * ------------------------------------------------------------------------ */

/* Appends the names of the directories (VLIBC_FILE_ENUM_DIR) and regular
 * files (VLIBC_FILE_ENUM_REGULAR; neither flag: both) in `szDir` to the
 * allocated list `*ppList`, links counting as what they point at; with
 * `szPattern` only names that VLIBCFileLineMatch accepts with `flags`.
 * Returns the list's item count afterwards, or -1. */
int VLIBCFileEnumDir(const char *szDir, const char *szPattern, VLIBC_LIST **ppList, int flags);
/* 1 when `szPath` names a regular file (links followed), else 0. */
int VLIBCFileExist(const char *szPath);
/* Creates an empty file unless a regular file is there (left untouched).
 * 0 when a regular file is there afterwards, -1 on failure. */
int VLIBCFileTouch(const char *szPath);

/* ------------------------------------------------------------------------
 * Platform flags
 *
 * Capabilities stated in the platform configuration: a key whose value is
 * "yes" switches one on. None of them fails: whatever goes wrong answers 0.
 * The named flags keep their first answer for the life of the process; the
 * dual-head answer is also left for later processes in a marker file.
 * ------------------------------------------------------------------------ */

#define VLIBC_PLATFORM_CONF "/etc.defaults/zorvinfo.conf"
#define VLIBC_DUAL_HEAD_MARKER "/tmp/.dualhead"
#define VLIBC_NOT_DUAL_HEAD_MARKER "/tmp/.not.dualhead"

/* The cache of one flag. */
typedef struct VLIBC_CONF_CACHE {
    int32_t fLoaded; /* 0 until the flag's first call, then 1 */
    int32_t fValue;  /* the answer, 1 or 0 */
} VLIBC_CONF_CACHE;

/* 1 when the key's value is "yes" in any ASCII letter case (values of more
 * than 4 bytes are no); not cached. */
int VLIBCConfKeyIsYes(const char *szKey);
/* "quillet" and "supportraid", as VLIBCConfKeyIsYes, cached. */
int VLIBCConfIsQuillet(void);
int VLIBCConfSupportRaid(void);
/* "supportuart2": exactly "yes", letter case matters; cached. */
int VLIBCConfSupportUart2(void);
/* "support_dual_head", unless a marker file already answers; the answer is
 * cached and left in the marker that answers it. */
int VLIBCConfSupportDualHead(void);


/* ------------------------------------------------------------------------
 * Child processes: fork, exec and wait
 * ------------------------------------------------------------------------ */

#define VLIBC_FORK_STDIO_NULL 0x01
#define VLIBC_FORK_CLOSE_LOCKS 0x02
#define VLIBC_FORK_CLOSE_FDS 0x04
#define VLIBC_FORK_PATH_ONLY_ENV 0x08
#define VLIBC_FORK_CHDIR_ROOT 0x10
#define VLIBC_FORK_SETSID 0x20
#define VLIBC_FORK_DETACH 0x40
#define VLIBC_FORK_RESET_PRIORITY 0x80
#define VLIBC_EXEC_OWNER_CREDENTIALS 0x100

/* In the parent: the child's pid (1 with VLIBC_FORK_DETACH, whose prepared
 * process is a grandchild nobody waits for); 0 in the child; -1 on failure. */
pid_t VLIBCProcFork(int flags);
/* Runs szPath (no PATH search, no shell) with the arguments that follow, up
 * to a NULL, and waits: its exit status 0-255 (255 also when it could not be
 * run), 0 for a detached program, -1 on failure. */
int VLIBCProcExecl(const char *szPath, int flags, ...) __attribute__((sentinel));
/* VLIBCProcExecl with the fixed flags 0xBB; unused arguments are NULL. */
int VLIBCProcExec(const char *szPath, const char *szArg1, const char *szArg2,
                  const char *szArg3, const char *szArg4);
/* A bare fork whose child has its standard streams on "/dev/null". */
pid_t VLIBCProcForkCloseIO(void);
/* read, write and fgets, retried (three calls at most) while interrupted by
 * a signal; errno is left as it was on entry. */
ssize_t VLIBCProcRead(int fd, void *pBuf, size_t cb);
ssize_t VLIBCProcWrite(int fd, const void *pBuf, size_t cb);
char *VLIBCProcFgets(char *szBuf, int cbBuf, FILE *fp);
/* 1 when the process exists (also when it is someone else's), else 0. */
int VLIBCProcAlive(pid_t pid);
/* The number in a pid file; 0 when it holds none, -1 when it cannot be opened. */
int VLIBCProcPidFileRead(const char *szPath);


/* ------------------------------------------------------------------------
 * Pipes to child processes
 * ------------------------------------------------------------------------ */

/* Starts szPath from an exact argument vector (no shell, no PATH search) and
 * gives the caller one end of a pipe to it as a stream. Mode letters: r (read
 * the child's output) or w (write its input), B (with r: standard error too),
 * E (with r: standard error only), e (the caller's end stays close-on-exec),
 * p (the child takes the executable owner's identity). A child that cannot
 * run its program ends with 127. Close the stream with VLIBCProcPclose only. */
FILE *VLIBCProcPopenv(const char *szPath, const char *szMode, const char *const rgszArgv[]);
/* The same with the arguments after the mode, up to a NULL; element 0 of the
 * program's vector is szPath. */
FILE *VLIBCProcPopen(const char *szPath, const char *szMode, ...) __attribute__((sentinel));
/* Closes the stream and waits for its child: the raw wait status, or -1. */
int VLIBCProcPclose(FILE *fp);
/* The spin lock of the list of open streams, held across fork; the handler
 * registered before main frees it in every fork child. */
void PopenListLock(void);
void PopenListUnlock(void);
void PopenListInit(void);


/* ------------------------------------------------------------------------
 * Per-thread lock-file table
 * ------------------------------------------------------------------------ */

/* One lock file of the calling thread. fp is non-NULL exactly while the file
 * is open; a fork child starts with every file closed and both state words 0. */
typedef struct VLIBC_FILE_LOCK {
    FILE *fp;
    const char *szPath;
    uint32_t ulBit;  /* 0 only in the terminator */
    int32_t iState1;
    int32_t iState2;
} VLIBC_FILE_LOCK;

/* A table holds this many locks, then a terminator with bit 0 and path "". */
#define VLIBC_FILE_LOCK_COUNT 28

VLIBC_FILE_LOCK *VLIBCFileLockTableGet(void);
int VLIBCFileLockTableCloseAll(void);
/* Start-up and clean-up hooks: the thread key and fork-child handler are set
 * up before main; the key's destructor frees an ending thread's table. */
void FileLockTableInit(void);
void FileLockTableAtForkChild(void);
void FileLockTableFree(void *pTable);


/* ------------------------------------------------------------------------
 * Credential reset
 * ------------------------------------------------------------------------ */

/* The process takes a user's identity: supplementary groups, then group and
 * user ids, either all three ids for good or the effective ids only. Results
 * are 1 or 0 (not the library's 0 / -1); failures are logged, not recorded. */
#include <pwd.h>
#include <stdbool.h>

int CredentialsInitGroups(const char *szUser, gid_t gid);
int CredentialsSetEffective(uid_t uid, gid_t gid);
int CredentialsGroupIsOne(uid_t uid, gid_t gid);
int ResetCredentialsCore(struct passwd pw, bool fEffectiveOnly);
int ResetCredentialsByNameCore(const char *szUser, bool fEffectiveOnly);
/* The executable's owner; a file of group 1 gives an effective-only reset. */
int ResetCredentialsByExecutableCore(const char *szPath, int fFollow);
/* Guarded: become root again first, and refuse when that is no longer possible. */
int ResetCredentials(struct passwd pw, bool fEffectiveOnly);
int ResetCredentialsByName(const char *szUser, bool fEffectiveOnly);
int ResetCredentialsByExecutable(const char *szPath, int fFollow);

#ifdef __cplusplus
} /* extern "C" */
#include <string>
int ResetCredentialsByNameCore(const std::string &strUser, bool fEffectiveOnly);
int ResetCredentialsByExecutableCore(const std::string &strPath, int fFollow);
int ResetCredentialsByName(const std::string &strUser, bool fEffectiveOnly);
int ResetCredentialsByExecutable(const std::string &strPath, int fFollow);
extern "C" {
#endif


/* ------------------------------------------------------------------------
 * Unicode upper-casing and comparison
 * ------------------------------------------------------------------------ */

/*
 * All work is done by ICU in UTF-16 with the root locale, so results never
 * depend on the process's locale. Texts too long for ICU's int32 capacities
 * are refused with VLIBC_ERR_BAD_PARAMETER.
 */
struct UCollator;

/* Upper-cases UTF-8 `szSrc`; returns the byte length of the result, which is
 * copied into `szDst` only when it fits with its NUL (else `szDst` is made
 * empty). `cbDst` 0 only measures. */
int VLIBCUnicodeUTF8StrUpper(const char *szSrc, char *szDst, int cbDst);
/* Upper-cases UTF-16 `pSrc` into the caller's malloc'd buffer `*ppDst` of
 * `cchDst` code units, reallocating it when the result does not fit. */
int VLIBCUnicodeUTF16StrUpper(const UChar *pSrc, UChar **ppDst, int cchDst);
/* Caseless collation order of two UTF-8 texts: -1, 0 or 1; -2 on error. */
int VLIBCUnicodeUTF8StrCaseCmp(const char *szA, const char *szB);
/* The process-wide root collator, opened on first use and never closed. */
struct UCollator *VLIBCUnicodeOpenCollator(void);


#ifdef __cplusplus
}
#endif

#endif /* VLIBC_H */
