// Shared by the eMMC boot files' units, the install, verification and
// restore (updater_emmc.cpp) and the backup (updater_boot_file_backup.cpp):
// the fixed buffer that holds a path or a command line, the commands run on
// the boot files, their paths in the boot partition and in the backup; and
// the check of the backup's mark, for the record of kept backups.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <syslog.h>

#include "updater.h"
#include "updater_command.h"

namespace updt_boot {

inline constexpr const char *kChecksumFile = "checksum.zorv";
inline constexpr size_t kBufBytes = 4096;

using Buffer = char[kBufBytes];

// "format" with its paths quoted; a command line that does not fit is not run.
template <typename... Paths>
bool FormatCommand(Buffer &cmd, const char *format, Paths... paths) {
    if (updt::FormatCommand(cmd, format, paths...)) return true;
    syslog(LOG_ERR, "%s:%d the command [%s] does not fit its buffer", __FILE_NAME__, __LINE__, format);
    return false;
}

// A command succeeds only when its shell exits normally with 0.
bool Run(const char *szCmd);

// format with a, b and c into path; false when it does not fit.
bool FormatPath(Buffer &path, const char *format, const char *a, const char *b, const char *c = "");

// szName in the boot partition mounted on UPDT_BOOT_MOUNT.
bool BootPath(Buffer &path, const char *szName);

// The install writes a row's image under its own name: apart from the
// ramdisk ("rd.bin" beside "rd.gz") that is the partition name.
bool ImageHasOwnName(const UPDT_PART_PATCH &row);

// Where the backup that the run keeps or makes holds the saved copy of
// szName, as logged.
bool SavedPath(Buffer &path, const char *szName);

// The saved copy of szName, open for reading through the backup that the
// run keeps or makes (in a run that made none, the backup found at its name
// as it stands: root's own, no one else may write into it, never through a
// link), never through a link itself; -1 when there is no such regular
// file.
int OpenSavedCopy(const char *szName);

// What that backup tells of szName: a saved copy; none, for nothing was
// there before the run (the backup is complete, its mark there, and has no
// entry of the name); or nothing known, when it cannot be read (no complete
// backup, an I/O error), which is never taken for none.
enum class Saved { kCopy, kNone, kUnknown };
Saved SavedCopyOf(const char *szName);

// This run made or keeps a complete backup, and has not yet tried to put the
// boot files back from it: a rollback restores from it.
bool BackupHeld();

// This run keeps the complete backup that a killed run left, and its mark
// lists the row of szPart: the backup holds that row's files as they were
// before the killed run (none saved: none was there).
bool KeptBackupLists(const char *szPart);

// The mark in a backup directory of `szVolume` is the updater's own, holds
// `token` and lists every mandatory boot file, whose saved copies are there;
// the record of kept backups checks it.
bool BootMarkHolds(uint64_t token, const char *szVolume);

}  // namespace updt_boot
