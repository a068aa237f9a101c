// The patch directory and the volume of a post-action, shared by the tests of
// the post-action's files (the staging and moves, the decompression, the
// volume's checksum line, the migration copy), with the helpers they read
// their results with. One fixture for them all: gtest takes the cases of one
// suite only from one fixture class.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_support.h"
#include "sample_update.h"
#include "updater.h"

namespace post_action {

using namespace appliance;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::vector<std::string> Fields(const std::string &line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
}

inline bool Mounted(const std::string &dir) {
    return ReadFile("/proc/mounts").find(" " + dir + " ") != std::string::npos;
}

inline UPDT_PATCH_INFO Sizes(int64_t extract, int64_t package = 0, int64_t indexdb = 0, int64_t img = 0) {
    UPDT_PATCH_INFO p = {};
    p.llExtractSize = extract;
    p.llPackageExtractSize = package;
    p.llIndexdbExtractSize = indexdb;
    p.llZorvhdpackImgExtractSize = img;
    return p;
}

inline std::string Cwd() {
    char buf[4096];
    return getcwd(buf, sizeof(buf)) ? buf : "";
}

// The patch directory and the volume of a post-action, as the update run
// leaves them: globals set, the patch directory the working directory.
class PostAction : public ::testing::Test {
protected:
    std::string volume_ = "/volume1";
    std::string patch_ = "/volume1/upd@te";

    void SetUp() override { Use("/volume1", "/volume1/upd@te", 64 * kMiB); }
    void TearDown() override { (void)chdir("/"); }

    void Use(const std::string &volume, const std::string &patch, uint64_t volumeBytes) {
        volume_ = volume;
        patch_ = patch;
        if (!Mounted(volume)) MountVolume(volume, volumeBytes);
        MakeDirs(patch);
        snprintf(gszVolume, sizeof(gszVolume), "%s", volume.c_str());
        snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", patch.c_str());
        gblGroupUpdate = 0;
        gblNetInstall = 0;
        // The installed system that the record of a staging names.
        if (!Exists("/etc.defaults/VERSION")) WriteFile("/etc.defaults/VERSION", "buildnumber=7300\n");
        ASSERT_EQ(chdir(patch.c_str()), 0);
    }
    static void Platform(bool quillet, bool dualHead, bool raid = false) {
        WriteKeyValues("/etc.defaults/zorvinfo.conf", {{"unique", "ovx_armada_ds214"},
                                                       {"quillet", quillet ? "yes" : "no"},
                                                       {"support_dual_head", dualHead ? "yes" : "no"},
                                                       {"supportraid", raid ? "yes" : "no"}});
    }
    // The tarball in the patch directory; returns its tar's "CRC SIZE".
    std::string Tarball(uint64_t bytes = 256 * kKiB) { return WriteSystemTarball(patch_ + "/hda1.tgz", bytes); }
    std::string Staged(const std::string &name) const { return volume_ + "/" + name; }
    int Run(const UPDT_PATCH_INFO &sizes, bool decompress = false, bool small = false) {
        UPDT_RUN_STATE run = {};
        run.patchInfo = sizes;
        run.chStage = 'P';
        UPDT_OPTIONS opt = {};
        opt.blDecompress = decompress ? 1 : 0;
        opt.blSmallUpdate = small ? 1 : 0;
        int rc = UPDTPostAction(&run, &opt);
        EXPECT_EQ(run.iError, rc);
        if (rc != 0) {
            EXPECT_EQ(run.chStage, 'C');
        }
        return rc;
    }
    // The volume's checksum line: one line naming `name`, and it verifies.
    void ExpectChecksumLineFor(const std::string &name) {
        auto lines = Lines(ReadFileIfExists(Staged("checksum.zorv")).value_or(""));
        ASSERT_EQ(lines.size(), 1u);
        auto f = Fields(lines[0]);
        ASSERT_EQ(f.size(), 5u);
        EXPECT_EQ(f[2], name);
        EXPECT_EQ(f[0] + " " + f[1], CksumOf(Staged(name)));
        EXPECT_EQ(ChecksumDirVerify(volume_.c_str()), 0);
    }
};

}  // namespace post_action
