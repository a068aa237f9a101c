// Drives the MTD flash stage's operations in the order and with the error
// codes of the flash stage: plan (19), backup (15), write (20) and, after a
// failed write, the rollback; the backup is removed after a success or a
// complete rollback. A power cut of the simulated flash kills this program
// and not the test that started it.
//
//   flash_stage_probe PATCHDIR           the stage
//   flash_stage_probe PATCHDIR recover   every row restored from "b@ckup",
//                                        with the old directory saved there
//
// Prints "code=N rollback=R peak_kib=K" (K: the peak resident memory during
// the write step) and exits with the code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "flash_stage_setup.h"
#include "updater_mtd.h"

namespace {

// Forgets the peak so far, so that the next reading covers what follows.
void ResetPeak() {
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (write(fd, "5", 1) != 1) perror("clear_refs");
        close(fd);
    }
}

long PeakKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

int Finish(int code, int rollback, long peak) {
    printf("code=%d rollback=%d peak_kib=%ld\n", code, rollback, peak);
    return code;
}

void RemoveBackup() { VLIBCProcExec("/bin/rm", "-rf", "/volume1/b@ckup", nullptr, nullptr); }

// The old directory as the backup holds it.
std::vector<FIS_ENTRY> SavedFis() {
    std::vector<FIS_ENTRY> fis;
    std::ifstream in("/volume1/b@ckup/mtd_FIS Directory", std::ios::binary);
    FIS_ENTRY e;
    while (in.read(reinterpret_cast<char *>(&e), sizeof(e)) && static_cast<unsigned char>(e.name[0]) != 0xFF)
        fis.push_back(e);
    return fis;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
    flash_stage::SetUpLists();
    if (!flash_stage::EnterPatchDir(argv[1])) return Finish(3, 0, 0);
    if (argc > 2 && strcmp(argv[2], "recover") == 0) {
        std::vector<FIS_ENTRY> old = SavedFis();
        // As after a write step that changed everything: the whole flash,
        // every window and every entry.
        updt_mtd::FlashChanges &changes = updt_mtd::WriteChanges();
        changes.ranges.emplace_back(0, uint64_t{1} << 32);
        changes.windows.set();
        changes.entries.set();
        int rc = UPDTRollBack(old.data(), static_cast<int>(old.size()));
        return Finish(rc == 0 ? 0 : 1, rc, 0);
    }
    std::vector<FIS_ENTRY> fis = flash_stage::ReadFis();
    if (fis.empty()) return Finish(18, 0, 0);
    int count = static_cast<int>(fis.size());
    if (UPDTInitPatchInfo(fis.data(), count) != 0) return Finish(19, 0, 0);
    if (UPDTBackupOldPartition(fis.data(), count) != 0) return Finish(15, 0, 0);
    ResetPeak();
    int rc = UPDTDoPatch(fis.data(), count);
    long peak = PeakKib();
    if (rc == 0) {
        RemoveBackup();
        return Finish(0, 0, peak);
    }
    int rollback = UPDTRollBack(fis.data(), count);
    if (rollback == 0) RemoveBackup();
    return Finish(20, rollback, peak);
}
