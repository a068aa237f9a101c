// The MTD flash stage's tests: the boards' six partitions on the simulated
// flash holding an old system, a patch directory with new images, and views
// of the chip and the progress lines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "appliance_support.h"
#include "flash_sample.h"
#include "flash_stage_setup.h"
#include "progress_recorder.h"

namespace flash_test {

using namespace appliance;

constexpr uint32_t kBase = 0xF8000000u;
constexpr uint32_t kBlock = 0x10000u;
constexpr uint32_t kFisOffset = 0x7F0000u;
// Where the flash backup lies: on the run's volume.
inline const std::string kBackupDir = "/volume1/b@ckup";

// The operations of the journal that change the flash or its partitions.
inline std::vector<FlashOp> FlashChangingOps() {
    std::vector<FlashOp> ops;
    for (const auto &op : FlashJournal())
        if (op.device != "/dev/ttyS1" && (op.op == "resize" || op.op == "unlock" || op.op == "erase" ||
                                          op.op == "write" || op.op == "fis" || op.op == "lock"))
            ops.push_back(op);
    return ops;
}

class FlashStage : public ::testing::Test {
protected:
    void SetUp() override {
        layout_ = OldAppliance();
        MountVolume("/volume1", 256ull << 20);
        snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
        MakeDirs(kPatchDir);
        flash_stage::SetUpLists();
    }

    // The installed system's and the patch's "VERSION": the box for which
    // a complete backup is recorded.
    static void WriteVersions(const std::string &patchDir) {
        if (!Exists("/etc.defaults/VERSION")) WriteFile("/etc.defaults/VERSION", "buildnumber=7300\n");
        WriteFile(patchDir + "/VERSION", "buildnumber=7321\n");
    }

    // Starts the flash, enters the patch directory and reads the directory.
    void Start() {
        StartFlash(layout_);
        oldChip_ = FlashChipImage();
        WriteVersions(patchDir_);
        ASSERT_TRUE(flash_stage::EnterPatchDir(patchDir_));
        fis_ = flash_stage::ReadFis();
        ASSERT_FALSE(fis_.empty());
        ClearFlashJournal();
        SyslogClear();
    }

    void WritePatch(const std::map<std::string, std::string> &files) {
        for (const auto &[name, content] : files) WriteFile(patchDir_ + "/" + name, content);
    }

    int Plan() { return UPDTInitPatchInfo(fis_.data(), static_cast<int>(fis_.size())); }
    int Backup() { return UPDTBackupOldPartition(fis_.data(), static_cast<int>(fis_.size())); }
    int Write() { return UPDTDoPatch(fis_.data(), static_cast<int>(fis_.size())); }
    int RollBack() { return UPDTRollBack(fis_.data(), static_cast<int>(fis_.size())); }

    const UPDT_PART_PATCH &Row(const std::string &part) const {
        for (int j = 0; j < gPartPatchCount; ++j)
            if (part == grgPartPatch[j].szPart) return grgPartPatch[j];
        ADD_FAILURE() << "no row " << part;
        return grgPartPatch[0];
    }

    // The bytes of the old chip under a partition of the old layout.
    std::string OldPartition(const std::string &name) {
        const FlashPart *p = layout_.Part(name);
        return oldChip_.substr(p->offset, p->size);
    }

    // Progress lines are recorded as the writers close the file, from the
    // call on; the file an earlier case left is gone.
    static void RecordProgress() {
        RemoveAll("/tmp/update.progress");
        progress_recorder::Recorder::Get().Clear();
    }
    static std::vector<std::string> ProgressLines() { return progress_recorder::Recorder::Get().Lines(); }

    // The directory entry of `name` on the chip.
    static FIS_ENTRY ChipEntry(const std::string &chip, const std::string &name) {
        for (uint32_t off = kFisOffset; off + 256 <= chip.size(); off += 256) {
            FIS_ENTRY e;
            memcpy(&e, chip.data() + off, sizeof(e));
            if (static_cast<unsigned char>(e.name[0]) == 0xFF) break;
            if (std::string(e.name, strnlen(e.name, 16)) == name) return e;
        }
        ADD_FAILURE() << "no entry " << name;
        return {};
    }

    size_t SyslogCount(const std::string &needle) {
        size_t n = 0;
        for (const auto &l : Syslog())
            if (l.message.find(needle) != std::string::npos) ++n;
        return n;
    }

    FlashLayout layout_;
    std::string patchDir_ = kPatchDir;
    std::string oldChip_;
    std::vector<FIS_ENTRY> fis_;
};

}  // namespace flash_test
