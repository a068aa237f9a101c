// The eMMC boot files, operation by operation, on a real ext4 boot partition
// "/dev/sda4" mounted on "/tmp/bootmnt", with the patch directory as the
// working directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "appliance_support.h"
#include "boot_fixture.h"
#include "planted_fixture.h"
#include "updater.h"
#include "updater_kept_backup.h"

using namespace appliance;
using namespace bootfix;

namespace {

constexpr const char *kBackup = "/volume1/zorvb@ckup";

class EmmcFiles : public ::testing::Test {
protected:
    UPDT_PART_PATCH rows[3];

    void SetUp() override {
        MountVolume("/volume1", 64ull << 20);
        WriteInstalledSystem(true);
        WritePatchVersion();
        for (const auto &[name, content] : NewImages()) WriteFile(std::string(kPatchDir) + "/" + name, content);
        MakeBootPartition();
        MountDevice("/dev/sda4", UPDT_BOOT_MOUNT, "ext4");
        ASSERT_EQ(chdir(kPatchDir), 0);
        WriteFile("checksum.zorv", PatchChecksum());  // see boot_fixture.h
        snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kPatchDir);
        snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
        memcpy(rows, rgBootPartPatch, sizeof(rows));
    }

    static std::string Boot(const std::string &name) {
        return ReadFileIfExists(std::string(UPDT_BOOT_MOUNT) + "/" + name).value_or("<none>");
    }
    static std::string Saved(const std::string &name) {
        return ReadFileIfExists(std::string(kBackup) + "/" + name).value_or("<none>");
    }
    // The lines of the patch's checksum file whose path field is one of names.
    static std::string LinesOf(std::initializer_list<std::string> names) {
        std::string all = ReadFile("checksum.zorv"), out;
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            std::string a, b, path;
            f >> a >> b >> path;
            for (const auto &n : names)
                if (path == n && line[0] != '#') out += line + "\n";
        }
        return out;
    }
    int Install(int blSmallUpdate = 0) {
        EXPECT_EQ(ZORVBootInitPatch(rows, 3), 0);
        return ZORVBootDoPatch(rows, 3, blSmallUpdate);
    }
};

}  // namespace

TEST_F(EmmcFiles, TemplateRows) {
    const struct {
        const char *part, *file;
        int mandatory;
    } expected[] = {{"zImage", "zImage", 1}, {"rd.gz", "rd.bin", 1}, {"vendor", "vendor", 0}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(rgBootPartPatch[i].szPart, expected[i].part);
        EXPECT_STREQ(rgBootPartPatch[i].szFile, expected[i].file);
        EXPECT_EQ(rgBootPartPatch[i].fMandatory, expected[i].mandatory);
        EXPECT_EQ(rgBootPartPatch[i].fNeedUpdate | rgBootPartPatch[i].ulDataLen | rgBootPartPatch[i].ulSize, 0u);
    }
}

TEST_F(EmmcFiles, BackupInstallVerifyRestore) {
    ASSERT_EQ(ZORVBootInitPatch(rows, 3), 0);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.szFile);
        struct stat st;
        ASSERT_EQ(stat(row.szFile, &st), 0);
        EXPECT_EQ(row.fNeedUpdate, 1);
        EXPECT_EQ(row.ulDataLen, static_cast<uint32_t>(st.st_blocks * 512));  // allocated, not the size
    }
    ASSERT_EQ(ZORVBootBackupPatch(rows, 3), 0);
    // Saved under the partition's names.
    EXPECT_EQ(Saved("zImage"), Content(OldBootFiles(), "/zImage"));
    EXPECT_EQ(Saved("rd.gz"), Content(OldBootFiles(), "/rd.gz"));
    EXPECT_EQ(Saved("vendor"), Content(OldBootFiles(), "/vendor"));

    ASSERT_EQ(ZORVBootDoPatch(rows, 3, 0), 0);
    // Installed under the images' names: the ramdisk lands as rd.bin.
    EXPECT_EQ(Boot("zImage"), Content(NewImages(), "zImage"));
    EXPECT_EQ(Boot("rd.bin"), Content(NewImages(), "rd.bin"));
    EXPECT_EQ(Boot("rd.gz"), Content(OldBootFiles(), "/rd.gz"));
    EXPECT_EQ(Boot("vendor"), Content(NewImages(), "vendor"));
    // Exactly the lines whose path is a partition name, in row order.
    EXPECT_EQ(Boot("checksum.zorv"), LinesOf({"zImage"}) + LinesOf({"rd.gz"}) + LinesOf({"vendor"}));
    EXPECT_EQ(ZORVBootVerifyPatch(UPDT_BOOT_MOUNT), 0);

    EXPECT_EQ(ZORVBootRestorePatch(rows, 3), 0);
    EXPECT_EQ(Boot("zImage"), Content(OldBootFiles(), "/zImage"));
    EXPECT_EQ(Boot("rd.gz"), Content(OldBootFiles(), "/rd.gz"));
    EXPECT_EQ(Boot("vendor"), Content(OldBootFiles(), "/vendor"));
    EXPECT_TRUE(SyslogContains("Copying file [/volume1/zorvb@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"));
}

TEST_F(EmmcFiles, PatchWithoutVendorLeavesItsRowOut) {
    for (bool onBoot : {true, false}) {
        SCOPED_TRACE(onBoot ? "vendor on the boot partition" : "no vendor anywhere");
        memcpy(rows, rgBootPartPatch, sizeof(rows));
        RemoveAll("vendor");
        if (!onBoot) RemoveAll(std::string(UPDT_BOOT_MOUNT) + "/vendor");
        ASSERT_EQ(ZORVBootInitPatch(rows, 3), 0);
        EXPECT_EQ(rows[2].fNeedUpdate, 0);
        struct stat st = {};
        if (onBoot) {
            ASSERT_EQ(stat("/tmp/bootmnt/vendor", &st), 0);
        }
        EXPECT_EQ(rows[2].ulDataLen, static_cast<uint32_t>(st.st_blocks * 512));
        ASSERT_EQ(ZORVBootBackupPatch(rows, 3), 0);
        EXPECT_EQ(Saved("vendor"), "<none>");
        ASSERT_EQ(ZORVBootDoPatch(rows, 3, 0), 0);
        EXPECT_EQ(Boot("vendor"), onBoot ? Content(OldBootFiles(), "/vendor") : "<none>");
        EXPECT_EQ(Boot("checksum.zorv"), LinesOf({"zImage"}) + LinesOf({"rd.gz"}));
        SyslogClear();
        EXPECT_EQ(ZORVBootRestorePatch(rows, 3), 0);
        EXPECT_TRUE(SyslogContains("Skip restoring [vendor]"));
    }
}

TEST_F(EmmcFiles, MissingMandatoryImageStopsTheList) {
    RemoveAll("rd.bin");
    rows[2].ulDataLen = 777;
    EXPECT_EQ(ZORVBootInitPatch(rows, 3), -1);
    EXPECT_TRUE(SyslogContains("Lake of rd.bin for upgrade"));
    EXPECT_EQ(rows[0].fNeedUpdate, 1);
    EXPECT_EQ(rows[1].fNeedUpdate, 0);
    EXPECT_EQ(rows[2].ulDataLen, 777u);  // rows after the failure untouched
}

TEST_F(EmmcFiles, ImagesThatAreNoFilesStopTheList) {
    // cp would block on a FIFO; a directory or a device is no image.
    const struct {
        const char *name;
        std::function<void(const char *)> plant;
    } kinds[] = {
        {"FIFO", [](const char *p) { mkfifo(p, 0644); }},
        {"directory", [](const char *p) { MakeDirs(p); }},
        {"device", [](const char *p) { symlink("/dev/zero", p); }},
    };
    for (const auto &k : kinds) {
        for (const char *image : {"zImage", "vendor"}) {
            SCOPED_TRACE(std::string(k.name) + " " + image);
            std::string kept = ReadFile(image);
            RemoveAll(image);
            k.plant(image);
            memcpy(rows, rgBootPartPatch, sizeof(rows));
            SyslogClear();
            EXPECT_EQ(ZORVBootInitPatch(rows, 3), -1);
            EXPECT_TRUE(SyslogContains("file " + std::string(image) + " is not a regular file"));
            RemoveAll(image);
            WriteFile(image, kept);
        }
    }
}

TEST_F(EmmcFiles, ChecksumFileThatIsNoFileStopsTheInstallBeforeTheCopy) {
    RemoveAll("checksum.zorv");
    ASSERT_EQ(mkfifo("checksum.zorv", 0644), 0);
    EXPECT_EQ(Install(), -1);
    EXPECT_TRUE(SyslogContains("fail to open checksum.zorv: Invalid argument"));
    EXPECT_TRUE(SyslogContains("Fail to get checksum. [zImage]"));
    EXPECT_EQ(Boot("zImage"), Content(OldBootFiles(), "/zImage"));
}

TEST_F(EmmcFiles, StagedChecksumLinesNeverGoThroughWhatStandsInTmp) {
    // The lines go into a file of the install's own in the shared /tmp. A
    // FIFO there that the install cannot remove (mounted over the name,
    // standing for one planted again right after the removal) would hold it
    // for ever before anything is installed.
    const std::string staging = "/tmp/checksum.zorv.tmp";
    ASSERT_EQ(mkfifo("/var/fifo", 0666), 0);
    WriteFile(staging, "");
    ASSERT_EQ(mount("/var/fifo", staging.c_str(), nullptr, MS_BIND, nullptr), 0);
    alarm(30);  // a hang fails the test instead of holding it
    EXPECT_EQ(Install(), -1);
    alarm(0);
    EXPECT_EQ(umount(staging.c_str()), 0);
    EXPECT_EQ(Boot("zImage"), Content(OldBootFiles(), "/zImage"));
    EXPECT_EQ(Boot("checksum.zorv"), Content(OldBootFiles(), "/checksum.zorv"));

    // A link or a FIFO planted there before is replaced, never followed.
    for (planted::Kind kind : planted::kAllKinds) {
        SCOPED_TRACE(planted::Name(kind));
        memcpy(rows, rgBootPartPatch, sizeof(rows));
        auto entry = planted::Plant(kind, staging, "/var/elsewhere/checksum.zorv.tmp");
        alarm(30);
        EXPECT_EQ(Install(), 0);
        alarm(0);
        planted::ExpectElsewhereUntouched(entry);
        planted::ExpectOwnFile(entry);
        EXPECT_EQ(Boot("checksum.zorv"), LinesOf({"zImage"}) + LinesOf({"rd.gz"}) + LinesOf({"vendor"}));
    }
}

TEST_F(EmmcFiles, NoChecksumLineStopsTheInstallBeforeTheCopy) {
    // Only lines a text search for "rd.gz" would find, none with that path.
    WriteFile("checksum.zorv", ChecksumLine(kPatchDir, "zImage") + "1 2 rdXgz 3 4\n1 2 rd.gz.sig 3 4\n" +
                                   "1 2 x/rd.gz 3 4\n" + ChecksumLine(kPatchDir, "vendor"));
    EXPECT_EQ(Install(), -1);
    EXPECT_TRUE(SyslogContains("Fail to get checksum. [rd.gz]"));
    EXPECT_EQ(Boot("zImage"), Content(NewImages(), "zImage"));  // copied before
    EXPECT_EQ(Boot("rd.bin"), "<none>");
    EXPECT_EQ(Boot("vendor"), Content(OldBootFiles(), "/vendor"));
    EXPECT_EQ(Boot("checksum.zorv"), Content(OldBootFiles(), "/checksum.zorv"));
}

TEST_F(EmmcFiles, ChecksumLinesAreSelectedByPathIgnoringCase) {
    // The same files under names in other letter case.
    WriteFile("/tmp/case/ZIMAGE", Content(NewImages(), "zImage"));
    WriteFile("/tmp/case/Vendor", Content(NewImages(), "vendor"));
    WriteFile("/tmp/case/RD.GZ", Content(OldBootFiles(), "/rd.gz"));
    std::string zimage = ChecksumLine("/tmp/case", "ZIMAGE");
    std::string vendor = "  " + ChecksumLine("/tmp/case", "Vendor");
    // The last line without its newline.
    std::string rd = ChecksumLine("/tmp/case", "RD.GZ");
    rd.pop_back();
    WriteFile("checksum.zorv", zimage + vendor + "1 2 3\n" + rd);
    EXPECT_EQ(Install(), 0);
    EXPECT_EQ(Boot("checksum.zorv"), zimage + rd + "\n" + vendor);
}

TEST_F(EmmcFiles, SmallUpdateKeepsTheOldChecksumFile) {
    WriteFile("checksum.zorv", "");
    EXPECT_EQ(Install(1), 0);
    EXPECT_EQ(Boot("zImage"), Content(NewImages(), "zImage"));
    EXPECT_EQ(Boot("rd.bin"), Content(NewImages(), "rd.bin"));
    EXPECT_EQ(Boot("checksum.zorv"), Content(OldBootFiles(), "/checksum.zorv"));
    EXPECT_FALSE(SyslogContains("checksum generated by"));
}

TEST_F(EmmcFiles, InstallNeedsBothInformationRecords) {
    struct Case {
        std::string remove;
        int error;
        std::string logged;
    } cases[] = {
        {"/etc.defaults/VERSION", 6, "Failed to get sys (/) info"},
        {std::string(kPatchDir) + "/VERSION", 7, "Failed to get patch (/volume1/upd@te) info"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.remove);
        WriteInstalledSystem(true);
        WritePatchVersion();
        RemoveAll(c.remove);
        EXPECT_EQ(Install(), c.error);
        EXPECT_TRUE(SyslogContains(c.logged));
        EXPECT_EQ(Boot("zImage"), Content(OldBootFiles(), "/zImage"));
    }
}

TEST_F(EmmcFiles, BackupDirectoryThatCannotBeMade) {
    ASSERT_EQ(ZORVBootInitPatch(rows, 3), 0);
    ASSERT_EQ(mount("none", "/volume1", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(ZORVBootBackupPatch(rows, 3), -1);
    EXPECT_TRUE(SyslogContains("fail to create zorvb@ckup."));
    EXPECT_FALSE(Exists(kBackup));
}

TEST_F(EmmcFiles, BackupDirectoryPlantedAtItsNameIsNeverFollowed) {
    // The backup's name lies on a volume (or in /tmp with -v /tmp): through
    // a link planted there the old copies would be removed, and the boot
    // files written, where it points; through one to the boot partition
    // itself the backup would remove the boot files it is to save.
    std::vector<planted::Entry> entries;
    for (planted::Kind kind : planted::kAllKinds) entries.push_back({kind, kBackup, "/var/elsewhere/zorvb@ckup"});
    entries.push_back({planted::Kind::kLinkToDirectory, kBackup, UPDT_BOOT_MOUNT});
    for (const auto &e : entries) {
        SCOPED_TRACE(planted::Name(e.kind) + " " + e.elsewhere);
        for (const auto &[name, content] : OldBootFiles()) WriteFile(std::string(UPDT_BOOT_MOUNT) + name, content);
        RemoveAll(kBackup);
        if (e.elsewhere == UPDT_BOOT_MOUNT)
            ASSERT_EQ(symlink(UPDT_BOOT_MOUNT, kBackup), 0);
        else
            planted::Plant(e.kind, e.path, e.elsewhere);
        memcpy(rows, rgBootPartPatch, sizeof(rows));
        ASSERT_EQ(ZORVBootInitPatch(rows, 3), 0);
        EXPECT_EQ(ZORVBootBackupPatch(rows, 3), 0);
        for (const auto &[name, content] : OldBootFiles()) EXPECT_EQ(Boot(name.substr(1)), content) << name;
        if (e.elsewhere != UPDT_BOOT_MOUNT) planted::ExpectElsewhereUntouched(e);
        struct stat st;
        ASSERT_EQ(lstat(kBackup, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(Saved("zImage"), Content(OldBootFiles(), "/zImage"));
        EXPECT_EQ(Saved("checksum.zorv"), Content(OldBootFiles(), "/checksum.zorv"));
    }

    // Another user's directory there could have its copies swapped before
    // the restore reads them, and so could root's own that every user may
    // write into: neither is used nor emptied. Each is set aside whole, and
    // the backup made in a directory of the run's own takes the name.
    auto asideNames = [] {
        std::vector<std::filesystem::path> names;
        for (const auto &e : std::filesystem::directory_iterator("/volume1"))
            if (e.path().filename().string().rfind("zorvb@ckup.aside-", 0) == 0) names.push_back(e.path());
        return names;
    };
    for (const auto &path : asideNames()) RemoveAll(path);
    for (const uid_t owner : {uid_t{1000}, uid_t{0}}) {
        SCOPED_TRACE(owner);
        RemoveAll(kBackup);
        WriteFile(std::string(kBackup) + "/zImage", "theirs");
        ASSERT_EQ(chown(kBackup, owner, owner), 0);
        ASSERT_EQ(chmod(kBackup, 0777), 0);
        memcpy(rows, rgBootPartPatch, sizeof(rows));
        ASSERT_EQ(ZORVBootInitPatch(rows, 3), 0);
        SyslogClear();
        EXPECT_EQ(ZORVBootBackupPatch(rows, 3), 0);
        EXPECT_TRUE(SyslogContains("[/volume1/zorvb@ckup] is not the updater's own: set aside as "));
        EXPECT_EQ(Saved("zImage"), Content(OldBootFiles(), "/zImage"));
        std::vector<std::string> aside;
        for (const auto &path : asideNames()) {
            struct stat st;
            aside.push_back(ReadFile(path / "zImage"));
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, owner);
            EXPECT_EQ(st.st_mode & 07777, 0777u);
            RemoveAll(path);
        }
        EXPECT_EQ(aside, std::vector<std::string>{"theirs"});
    }
}

TEST_F(EmmcFiles, BackupOfAMandatoryFileThatCannotBeSavedFails) {
    RemoveAll("/tmp/bootmnt/rd.gz");
    ASSERT_EQ(ZORVBootInitPatch(rows, 3), 0);
    EXPECT_EQ(ZORVBootBackupPatch(rows, 3), -1);
    EXPECT_TRUE(SyslogContains("fail to backup images. cp -f '/tmp/bootmnt/rd.gz' '/volume1/zorvb@ckup'"));
    // What was saved before was the boot partition as it still is: nothing
    // of the cut backup stays.
    EXPECT_FALSE(Exists(kBackup));
}

TEST_F(EmmcFiles, BackupReplacesThatOfAnEarlierRun) {
    // An earlier run saved a vendor file; this boot partition has none, so
    // the restore must remove the new vendor, not put the stale one back.
    // The earlier backup, which no record keeps, is replaced whole.
    WriteFile(std::string(kBackup) + "/vendor", "stale vendor");
    WriteFile(std::string(kBackup) + "/notes", "of the earlier run");
    RemoveAll("/tmp/bootmnt/vendor");
    ASSERT_EQ(ZORVBootInitPatch(rows, 3), 0);
    ASSERT_EQ(ZORVBootBackupPatch(rows, 3), 0);  // an optional file need not be saved
    EXPECT_EQ(Saved("vendor"), "<none>");
    EXPECT_EQ(Saved("notes"), "<none>");
    ASSERT_EQ(ZORVBootDoPatch(rows, 3, 0), 0);
    EXPECT_EQ(ZORVBootRestorePatch(rows, 3), 0);
    EXPECT_EQ(Boot("vendor"), "<none>");
    EXPECT_TRUE(SyslogContains("Removing file [/tmp/bootmnt/vendor], result[0]"));
}

TEST_F(EmmcFiles, RestoreWithoutSavedCopies) {
    // No "vendor" and no "rd.bin" before the run: nothing of them is saved,
    // so the restore removes what the install created there, and only that.
    RemoveAll("/tmp/bootmnt/vendor");
    ASSERT_EQ(ZORVBootInitPatch(rows, 3), 0);
    ASSERT_EQ(ZORVBootBackupPatch(rows, 3), 0);
    EXPECT_EQ(Saved("vendor"), "<none>");
    EXPECT_EQ(Saved("rd.bin"), "<none>");
    ASSERT_EQ(ZORVBootDoPatch(rows, 3, 0), 0);
    EXPECT_EQ(ZORVBootRestorePatch(rows, 3), 0);
    EXPECT_EQ(Boot("vendor"), "<none>");
    EXPECT_EQ(Boot("rd.bin"), "<none>");
    // "rd.gz", which the install never writes, stays whatever is saved.
    EXPECT_EQ(Boot("rd.gz"), Content(OldBootFiles(), "/rd.gz"));
    EXPECT_EQ(Boot("zImage"), Content(OldBootFiles(), "/zImage"));
    EXPECT_EQ(Boot("checksum.zorv"), Content(OldBootFiles(), "/checksum.zorv"));
    EXPECT_TRUE(SyslogContains("Removing file [/tmp/bootmnt/rd.bin], result[0]"));

    // Had there been no kernel either, its new file would go. An install
    // that stopped before a row's file leaves nothing to remove: where
    // nothing was saved, a file that is not there is as it was.
    ASSERT_EQ(ZORVBootBackupPatch(rows, 3), 0);
    RemoveAll(std::string(kBackup) + "/zImage");
    WriteFile("checksum.zorv", ChecksumLine(kPatchDir, "zImage"));
    ASSERT_EQ(ZORVBootDoPatch(rows, 3, 0), -1);
    SyslogClear();
    EXPECT_EQ(ZORVBootRestorePatch(rows, 3), 0);
    EXPECT_TRUE(SyslogContains("File [/tmp/bootmnt/rd.bin] is not there, as before the run"));
    EXPECT_FALSE(SyslogContains("fail, remove it from zorvboot"));
    EXPECT_EQ(Boot("zImage"), "<none>");  // no saved copy: the install's file goes
    EXPECT_EQ(Boot("rd.gz"), Content(OldBootFiles(), "/rd.gz"));
    // The checksum file the install never got to replace is left as it is.
    EXPECT_EQ(Boot("checksum.zorv"), Content(OldBootFiles(), "/checksum.zorv"));
    EXPECT_TRUE(SyslogContains("File [/tmp/bootmnt/checksum.zorv] holds what was saved, it is kept"));
}

TEST_F(EmmcFiles, RestorePutsBackEveryFileTheInstallReplaced) {
    // A boot partition after an earlier update: the ramdisk image beside
    // "rd.gz", and a checksum file that verifies.
    WriteFile("/tmp/bootmnt/rd.bin", "ramdisk of an earlier update");
    WriteFile("/tmp/bootmnt/checksum.zorv",
              ChecksumLine(UPDT_BOOT_MOUNT, "zImage") + ChecksumLine(UPDT_BOOT_MOUNT, "rd.bin"));
    std::map<std::string, std::string> before;
    for (const char *name : {"zImage", "rd.gz", "rd.bin", "vendor", "checksum.zorv"}) before[name] = Boot(name);
    ASSERT_EQ(ZORVBootVerifyPatch(UPDT_BOOT_MOUNT), 0);

    ASSERT_EQ(ZORVBootInitPatch(rows, 3), 0);
    ASSERT_EQ(ZORVBootBackupPatch(rows, 3), 0);
    EXPECT_EQ(Saved("rd.bin"), before["rd.bin"]);
    EXPECT_EQ(Saved("checksum.zorv"), before["checksum.zorv"]);
    ASSERT_EQ(ZORVBootDoPatch(rows, 3, 0), 0);
    EXPECT_NE(Boot("checksum.zorv"), before["checksum.zorv"]);
    EXPECT_EQ(ZORVBootRestorePatch(rows, 3), 0);
    for (const auto &[name, content] : before) EXPECT_EQ(Boot(name), content) << name;
    EXPECT_EQ(ZORVBootVerifyPatch(UPDT_BOOT_MOUNT), 0);
}

TEST_F(EmmcFiles, RestoreRewritesOnlyTheFilesTheInstallChanged) {
    // Copying a saved file back truncates the boot file first: a power cut
    // then would spoil a file the run never changed, such as the "rd.gz"
    // the board boots from, which the install leaves alone.
    struct Case {
        std::string what, checksum;
        std::vector<std::string> untouched;
    } cases[] = {
        {"install complete", PatchChecksum(), {"rd.gz"}},
        {"install stopped at the ramdisk", ChecksumLine(kPatchDir, "zImage"), {"rd.gz", "vendor", "checksum.zorv"}},
    };
    const struct timespec kOld[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &[name, content] : OldBootFiles()) {
            std::string path = std::string(UPDT_BOOT_MOUNT) + name;
            WriteFile(path, content);
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), kOld, 0), 0);
        }
        memcpy(rows, rgBootPartPatch, sizeof(rows));
        WriteFile("checksum.zorv", c.checksum);
        ASSERT_EQ(ZORVBootInitPatch(rows, 3), 0);
        ASSERT_EQ(ZORVBootBackupPatch(rows, 3), 0);
        ZORVBootDoPatch(rows, 3, 0);
        ZORVBootRestorePatch(rows, 3);
        for (const auto &[name, content] : OldBootFiles()) EXPECT_EQ(Boot(name.substr(1)), content) << name;
        EXPECT_EQ(Boot("rd.bin"), "<none>");
        for (const auto &name : c.untouched) {
            struct stat st;
            ASSERT_EQ(stat((std::string(UPDT_BOOT_MOUNT) + "/" + name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mtim.tv_sec, kOld[1].tv_sec) << name << " was written again";
        }
    }
}

TEST_F(EmmcFiles, BootFileThatCannotBeSaved) {
    // The file is larger than the room left on the backup volume.
    struct Case {
        std::string name;
        int result;
    } cases[] = {{"zImage", -1}, {"rd.bin", -1}, {"checksum.zorv", -1}, {"vendor", 0}};
    MountVolume("/volume2", 1ull << 20);
    snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume2");
    const std::string backup = "/volume2/zorvb@ckup";
    const std::string big(2u << 20, 'B');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[name, content] : OldBootFiles()) WriteFile(std::string(UPDT_BOOT_MOUNT) + name, content);
        RemoveAll("/tmp/bootmnt/rd.bin");
        WriteFile(std::string(UPDT_BOOT_MOUNT) + "/" + c.name, big);
        memcpy(rows, rgBootPartPatch, sizeof(rows));
        ASSERT_EQ(ZORVBootInitPatch(rows, 3), 0);
        SyslogClear();
        EXPECT_EQ(ZORVBootBackupPatch(rows, 3), c.result);
        EXPECT_FALSE(Exists(backup + "/" + c.name));  // no part of a copy is left
        if (c.result != 0) {
            EXPECT_TRUE(SyslogContains("fail to backup images."));
            continue;
        }
        // The optional row keeps its old file: it is neither installed nor
        // restored, and no checksum line is taken for it.
        EXPECT_EQ(rows[2].fNeedUpdate, 0);
        EXPECT_TRUE(SyslogContains("fail to backup [vendor], it keeps its old file."));
        ASSERT_EQ(ZORVBootDoPatch(rows, 3, 0), 0);
        EXPECT_EQ(Boot("vendor"), big);
        EXPECT_EQ(Boot("checksum.zorv"), LinesOf({"zImage"}) + LinesOf({"rd.gz"}));
        EXPECT_EQ(ZORVBootRestorePatch(rows, 3), 0);
        EXPECT_TRUE(SyslogContains("Skip restoring [vendor]"));
        EXPECT_EQ(Boot("vendor"), big);
        EXPECT_EQ(Boot("zImage"), Content(OldBootFiles(), "/zImage"));
    }
}

TEST_F(EmmcFiles, VolumeWithShellCharactersStaysOneWord) {
    MountVolume("/volume1/a b;$(touch x)", 8ull << 20);
    snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1/a b;$(touch x)");
    ASSERT_EQ(ZORVBootInitPatch(rows, 3), 0);
    ASSERT_EQ(ZORVBootBackupPatch(rows, 3), 0);
    EXPECT_EQ(ReadFile("/volume1/a b;$(touch x)/zorvb@ckup/zImage"), Content(OldBootFiles(), "/zImage"));
    ASSERT_EQ(ZORVBootDoPatch(rows, 3, 0), 0);
    EXPECT_EQ(ZORVBootRestorePatch(rows, 3), 0);
    EXPECT_EQ(Boot("zImage"), Content(OldBootFiles(), "/zImage"));
    EXPECT_FALSE(Exists("x"));
    EXPECT_FALSE(Exists("/x"));
}

TEST_F(EmmcFiles, VerifyReducesTheVerifierToMinusOne) {
    ASSERT_EQ(Install(), 0);
    WriteFile("/tmp/bootmnt/zImage", Content(NewImages(), "zImage") + "!");
    EXPECT_EQ(ZORVBootVerifyPatch(UPDT_BOOT_MOUNT), -1);
    EXPECT_TRUE(SyslogContains("ZORVBootVerifyPatch("));
    EXPECT_TRUE(SyslogContains("): fail to copy checksum file."));
    EXPECT_EQ(ZORVBootVerifyPatch("/tmp/nothing-here"), -1);
}

// The recovery check (-a) verifies the system-migration copy of the patch
// under the given root.
TEST(RecoveryCheck, GoodAndDamagedCopy) {
    MountVolume("/volume1", 16ull << 20);
    const std::string copy = "/volume1/.zorv/patch";
    WriteFile(copy + "/zImage", Content(NewImages(), "zImage"));
    WriteFile(copy + "/VERSION", "buildnumber=7321\n");
    WriteFile(copy + "/checksum.zorv", ChecksumLine(copy, "zImage") + ChecksumLine(copy, "VERSION"));
    EXPECT_EQ(RunUpdater({"-a", "/volume1"}).status, 0);
    EXPECT_FALSE(SyslogContains("fail to verify recover patch"));
    WriteFile(copy + "/VERSION", "buildnumber=7320\n");
    EXPECT_EQ(RunUpdater({"-a", "/volume1"}).status, 255);
    EXPECT_TRUE(SyslogContains("fail to verify recover patch at /volume1/.zorv/patch"));
    EXPECT_TRUE(SyslogContains("): fail to copy checksum file."));
    EXPECT_FALSE(Exists("/tmp/update.progress"));
}


TEST_F(EmmcFiles, BackupMarkedCompleteServesTheNextRunUntilARestoreUsedIt) {
    ASSERT_EQ(ZORVBootInitPatch(rows, 3), 0);
    ASSERT_EQ(ZORVBootBackupPatch(rows, 3), 0);
    EXPECT_EQ(Saved(".complete"), "#" + updt_kept::TokenText(updt_kept::Token()) + "\nzImage\nrd.gz\nvendor\n");
    // A run killed after its install: the next run of the same update keeps
    // what that one saved instead of saving the new files.
    ASSERT_EQ(ZORVBootDoPatch(rows, 3, 0), 0);
    memcpy(rows, rgBootPartPatch, sizeof(rows));
    ASSERT_EQ(updt_kept::Gate(true), 0);
    ASSERT_EQ(updt_kept::Decide(), 0);
    ASSERT_TRUE(updt_kept::Keeps(updt_kept::kBootFiles));
    ASSERT_EQ(ZORVBootInitPatch(rows, 3), 0);
    ASSERT_EQ(ZORVBootBackupPatch(rows, 3), 0);
    EXPECT_EQ(Saved("zImage"), Content(OldBootFiles(), "/zImage"));
    ASSERT_EQ(ZORVBootRestorePatch(rows, 3), 0);
    for (const auto &[name, content] : OldBootFiles()) EXPECT_EQ(Boot(name.substr(1)), content) << name;
    EXPECT_EQ(Saved(".complete"), "<none>");

    // Without a mark of the updater's own the backup is made afresh: a
    // copy cut short is replaced, a link at the mark's name is not read.
    struct Case {
        std::string what;
        std::function<void()> plant;
    } cases[] = {
        {"no mark", [] {}},
        {"a link at the mark", [] {
             WriteFile("/tmp/mark", "zImage\nrd.gz\nvendor\n");
             ASSERT_EQ(symlink("/tmp/mark", (std::string(kBackup) + "/.complete").c_str()), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(std::string(kBackup) + "/zImage", Content(OldBootFiles(), "/zImage").substr(0, 4096));
        c.plant();
        memcpy(rows, rgBootPartPatch, sizeof(rows));
        ASSERT_EQ(updt_kept::Gate(true), 0);
        ASSERT_EQ(updt_kept::Decide(), 0);
        EXPECT_FALSE(updt_kept::Keeps(updt_kept::kBootFiles));
        ASSERT_EQ(ZORVBootInitPatch(rows, 3), 0);
        ASSERT_EQ(ZORVBootBackupPatch(rows, 3), 0);
        EXPECT_EQ(Saved("zImage"), Content(OldBootFiles(), "/zImage"));
        struct stat st;
        ASSERT_EQ(lstat((std::string(kBackup) + "/.complete").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        ZORVBootReleaseBackup(0);
        EXPECT_EQ(Saved(".complete"), "<none>");
    }
}
