// The per-thread lock-file table: each thread's own record of the library's
// fixed lock files, created on first use, closed and freed when the thread
// ends, and closed in every fork child so that no child keeps a lock of the
// thread that forked it.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <syslog.h>

#include "vlibc.h"

namespace {

struct LockFile {
    const char *szPath;
    uint32_t ulBit;
};

// Table order is fixed; the bits are not in table order.
constexpr LockFile kLockFiles[VLIBC_FILE_LOCK_COUNT] = {
    {"/run/zorvsdk/lock/lock_zorvinfo", 0x800},
    {"/run/zorvsdk/lock/lock_pw", 0x10},
    {"/run/zorvsdk/lock/lock_gr", 0x20},
    {"/run/zorvsdk/lock/lock_rc", 0x80},
    {"/run/zorvsdk/lock/lock_host", 0x100},
    {"/run/zorvsdk/lock/lock_smb", 0x40},
    {"/run/zorvsdk/lock/lock_exports", 0x200},
    {"/run/zorvsdk/lock/lock_nw", 0x400},
    {"/run/zorvsdk/lock/lock_apple", 0x1000},
    {"/run/zorvsdk/lock/lock_snmp", 0x2000},
    {"/run/zorvsdk/lock/lock_win", 0x4000},
    {"/run/zorvsdk/lock/lock_tapebkp", 0x8000},
    {"/run/zorvsdk/lock/lock_connect", 0x10000},
    {"/run/zorvsdk/lock/lock_usbidmap", 0x20000},
    {"/run/zorvsdk/lock/lock_duseruid", 0x40000},
    {"/run/zorvsdk/lock/lock_dusergid", 0x80000},
    {"/run/zorvsdk/lock/lock_fstab", 0x100000},
    {"/run/zorvsdk/lock/lock_hotswap", 0x200000},
    {"/run/zorvsdk/lock/lock_space", 0x400000},
    {"/run/zorvsdk/lock/lock_ttys1", 0x800000},
    {"/run/zorvsdk/lock/lock_srvmgr", 0x1000000},
    {"/run/zorvsdk/lock/lock_zorvmount", 0x2000000},
    {"/run/zorvsdk/lock/lock_lunbkptask", 0x4000000},
    {"/run/zorvsdk/lock/lock_lunbkp_env", 0x8000000},
    {"/run/zorvsdk/lock/lock_pkg", 0x10000000},
    {"/run/zorvsdk/lock/lock_ftp_currlog", 0x20000000},
    {"/run/zorvsdk/lock/lock_sshd_refernce", 0x40000000},
    {"/run/zorvsdk/lock/lock_sftp_currlog", 0x80000000},
};

pthread_key_t gFileLockTableKey;
// Without a key there is no table to look up (a never-created key would
// name another library's data).
bool gblFileLockTableKeyReady = false;

VLIBC_FILE_LOCK *CurrentTable() {
    if (!gblFileLockTableKeyReady) return nullptr;
    return static_cast<VLIBC_FILE_LOCK *>(pthread_getspecific(gFileLockTableKey));
}

}  // namespace

// Runs before main, after the popen list's initializer. The library is
// static: vlibc's link options keep this object in every program, referenced
// or not.
extern "C" __attribute__((constructor(102))) void FileLockTableInit(void) {
    int rc = pthread_key_create(&gFileLockTableKey, FileLockTableFree);
    if (rc == 0) {
        gblFileLockTableKeyReady = true;
    } else {
        errno = rc;
        syslog(LOG_ERR, "%s:%d Failed to create key (%m)", __FILE_NAME__, __LINE__);
    }
    rc = pthread_atfork(nullptr, nullptr, FileLockTableAtForkChild);
    if (rc != 0) {
        errno = rc;
        syslog(LOG_ERR, "%s:%d Failed to register fork handler (%m)", __FILE_NAME__, __LINE__);
    }
}

extern "C" void FileLockTableFree(void *pTable) {
    if (pTable == nullptr) return;
    auto *table = static_cast<VLIBC_FILE_LOCK *>(pTable);
    for (int i = 0; i < VLIBC_FILE_LOCK_COUNT; ++i)
        if (table[i].fp != nullptr) fclose(table[i].fp);
    free(table);
}

extern "C" VLIBC_FILE_LOCK *VLIBCFileLockTableGet(void) {
    if (VLIBC_FILE_LOCK *table = CurrentTable()) return table;

    auto *table = static_cast<VLIBC_FILE_LOCK *>(calloc(VLIBC_FILE_LOCK_COUNT + 1, sizeof(VLIBC_FILE_LOCK)));
    if (table == nullptr) {
        syslog(LOG_ERR, "%s:%d Failed to create lock table (%m)", __FILE_NAME__, __LINE__);
        VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    for (int i = 0; i < VLIBC_FILE_LOCK_COUNT; ++i) {
        table[i].szPath = kLockFiles[i].szPath;
        table[i].ulBit = kLockFiles[i].ulBit;
    }
    table[VLIBC_FILE_LOCK_COUNT].szPath = "";

    int rc = gblFileLockTableKeyReady ? pthread_setspecific(gFileLockTableKey, table) : EINVAL;
    if (rc != 0) {
        errno = rc;
        syslog(LOG_ERR, "%s:%d Failed to set thread specific data (%m)", __FILE_NAME__, __LINE__);
        VLIBC_ERROR(rc == ENOMEM ? VLIBC_ERR_OUT_OF_MEMORY : VLIBC_ERR_EXEC);
        FileLockTableFree(table);
        return nullptr;
    }
    return table;
}

extern "C" int VLIBCFileLockTableCloseAll(void) {
    VLIBC_FILE_LOCK *table = VLIBCFileLockTableGet();
    if (table == nullptr) return -1;
    bool failed = false;
    for (VLIBC_FILE_LOCK *lock = table; lock->ulBit != 0; ++lock) {
        lock->iState1 = 0;  // iState2 survives a close
        if (lock->fp == nullptr) continue;
        if (fclose(lock->fp) != 0) failed = true;
        lock->fp = nullptr;
    }
    return failed ? -1 : 0;
}

// The child holds only the forking thread, so only that thread's table is
// there to close; a thread without one has nothing open.
extern "C" void FileLockTableAtForkChild(void) {
    VLIBC_FILE_LOCK *table = CurrentTable();
    if (table == nullptr) return;
    for (int i = 0; i < VLIBC_FILE_LOCK_COUNT; ++i) {
        if (table[i].fp != nullptr) {
            fclose(table[i].fp);
            table[i].fp = nullptr;
        }
        table[i].iState1 = 0;
        table[i].iState2 = 0;
    }
}
