// The volume's checksum line as a function: the line that cksum and the
// sample give for the staged tarball, written whole and synced beside it on
// a real volume, and every way it can fail without leaving the run in
// another directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "post_action_fixture.h"
#include "sample_update.h"
#include "updater.h"

using namespace appliance;
using namespace post_action;

namespace {

TEST_F(PostAction, ChecksumLineOfTheStagedTarball) {
    std::string file = Staged("ZorvUpgrade.tar");
    WriteFile(file, std::string(100000, 'x') + "tail");
    WriteFile(Staged("checksum.zorv"), "an older line\nand another\n");
    SyslogClear();
    ASSERT_EQ(UPDTWriteVolumeChecksum(file.c_str()), 0);
    EXPECT_TRUE(SyslogContains("checksum of " + file + " is written"));
    EXPECT_EQ(Cwd(), patch_);
    std::string text = ReadFile(Staged("checksum.zorv"));
    auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text.back(), '\n');
    auto f = Fields(lines[0]);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0] + " " + f[1] + " " + f[2], CksumOf(file) + " ZorvUpgrade.tar");
    int position = std::stoi(f[3]);
    EXPECT_GE(position, 100004);
    EXPECT_LT(position, 2 * 100004);
    EXPECT_EQ(ChecksumDirVerify(volume_.c_str()), 0);
}

TEST_F(PostAction, ChecksumLinePositionStaysInside32Bits) {
    // 2^31 - 1 bytes: any offset but 0 would carry size + offset past the
    // field's 32 bits and the line could never be verified.
    std::string file = Staged("ZorvUpgrade.tar");
    WriteFile(file, "");
    ASSERT_EQ(truncate(file.c_str(), INT_MAX), 0);
    ASSERT_EQ(UPDTWriteVolumeChecksum(file.c_str()), 0);
    auto f = Fields(Lines(ReadFile(Staged("checksum.zorv")))[0]);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[3], std::to_string(INT_MAX));
    EXPECT_EQ(ChecksumDirVerify(volume_.c_str()), 0);
}

TEST_F(PostAction, ChecksumLineFailures) {
    Use("/volume2", "/volume2/upd@te", 1 * kMiB);
    struct Case {
        std::string name, cksum, logged;
        bool fillVolume = false, directory = false, missing = false;
    } cases[] = {
        {"missing tarball", "", "not exists!", false, false, true},
        {"cksum fails", "#!/bin/sh\necho \"1 2 $3\"\nexit 1\n", "cksum of ZorvUpgrade.tar failed"},
        {"cksum prints nothing", "#!/bin/sh\nexit 0\n", "cksum printed no line"},
        // The first word must be a CRC: a decimal number of 32 bits.
        {"no number", "#!/bin/sh\necho \"garbage 4932967 $3\"\n",
         "cksum printed no CRC for ZorvUpgrade.tar: [garbage 4932967 ZorvUpgrade.tar]"},
        {"signed", "#!/bin/sh\necho \"-1 7 $3\"\n", "cksum printed no CRC"},
        {"hexadecimal", "#!/bin/sh\necho \"0x1f 7 $3\"\n", "cksum printed no CRC"},
        {"past 32 bits", "#!/bin/sh\necho \"4294967296 7 $3\"\n", "cksum printed no CRC"},
        {"volume full", "", "Failed to write file /volume2/checksum.zorv", true},
    };
    std::string kept = InstallStandIn("/usr/bin/cksum", "#!/bin/sh\nexit 9\n");
    std::string file = Staged("ZorvUpgrade.tar");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAll(Staged("checksum.zorv"));
        RemoveAll(Staged("filler"));
        WriteFile(file, "tarball");
        if (c.missing) RemoveAll(file);
        InstallStandIn("/usr/bin/cksum", c.cksum.empty() ? "#!/bin/sh\nexec " + kept + " \"$@\"\n" : c.cksum);
        if (c.directory) MakeDirs(Staged("checksum.zorv"));
        if (c.fillVolume)
            RunProgram({"/bin/sh", "-c", "cat /dev/zero > " + Staged("filler") + " 2>/dev/null"});
        SyslogClear();
        EXPECT_EQ(UPDTWriteVolumeChecksum(file.c_str()), -1);
        EXPECT_TRUE(SyslogContains(c.logged));
        EXPECT_FALSE(SyslogContains("is written"));
        EXPECT_EQ(Cwd(), patch_);
    }
}

}  // namespace
