// The updater program: options, the mode choice, the patch directory, the
// set-up failures and the end sequence of an update run. The stages stop
// with their own codes on a board without a flash or a patch; these cases
// look only at what main does.
#include <gtest/gtest.h>
#include <linux/capability.h>

#include "../core/child_report.h"
#include "appliance_support.h"
#include "updater.h"

using namespace appliance;

namespace {

constexpr const char *kPatchDir = "/volume1/upd@te";

RunOptions WithArgv0(const std::string &argv0, const std::string &cwd = "") {
    RunOptions opt;
    opt.argv0 = argv0;
    opt.cwd = cwd;
    return opt;
}

class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        MountVolume("/volume1", 64ull << 20);
        MakeDirs(kPatchDir);
    }
    RunResult RunIn(const std::vector<std::string> &args, RunOptions opt = {}) {
        if (opt.argv0.empty()) opt.argv0 = std::string(kPatchDir) + "/updater";
        return RunUpdater(args, opt);
    }
};

}  // namespace

TEST_F(Updater, HelpPrintsTheUsageAndStops) {
    RunResult r = RunIn({"-h", "-z"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
              "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
              " -g: for group update\n"
              " -v: specify an avaible volume for upgrade task.\n"
              " -x: decompress hda1.tgz to ZorvUpgrade.tar, default to mv hda1.tgz to ZorvUpgrade.tar.gz\n"
              " -d: specify an upd@ter path and check version of system on disk.\n"
              " -a: check the recover patch is available or not.\n"
              " -k: execute pre/post hook\n");
    EXPECT_FALSE(Exists("/tmp/update.progress"));
    EXPECT_TRUE(SyslogContains("Start of the updater..."));
    EXPECT_EQ(LastUpdateLogLine(), "Start of the update...");
}

TEST_F(Updater, CommandLineErrorsWriteA21AndExit255) {
    struct Case {
        std::vector<std::string> args;
        std::string logged;
    } cases[] = {
        {{"-z"}, "updater: invalid option [?]"},
        {{"-f", "x"}, "updater: invalid option [f]"},
        {{"-b", "x"}, "updater: invalid option [b]"},
        {{"-v"}, "updater: invalid option [?]"},
        {{"-v", ""}, "updater: argument of -v is empty"},
        {{"-k", "PRE"}, "updater: invalid option for -k [pre/post]"},
        {{"-k", "prefix"}, "updater: invalid option for -k [pre/post]"},
        {{"-v", std::string(32, 'v')}, "updater: argument of -v is longer than 31 characters"},
        {{"-r", std::string(40, 'r')}, "updater: argument of -r is longer than 31 characters"},
        {{"-d", std::string(32, 'd')}, "updater: argument of -d is longer than 31 characters"},
        {{"-a", std::string(32, 'a')}, "updater: argument of -a is longer than 31 characters"},
        // The language names a directory of the texts: nothing that leads out.
        {{"-l", "../enu"}, "updater: invalid language for -l [../enu]"},
        {{"-l", ".."}, "updater: invalid language for -l [..]"},
        {{"-l", "en/u"}, "updater: invalid language for -l [en/u]"},
        {{"-l", "e.nu"}, "updater: invalid language for -l [e.nu]"},
        {{"-l", "en u"}, "updater: invalid language for -l [en u]"},
        {{"-l", "en\xc3\xbc"}, "updater: invalid language for -l [en\xc3\xbc]"},
        {{"-p", "-l", "enu/../../../etc"}, "updater: invalid language for -l [enu/../../../etc]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        RemoveAll("/tmp/update.progress");
        SyslogClear();
        RunResult r = RunIn(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(ReadFileIfExists("/tmp/update.progress").value_or(""), "A:-21:      ");
        EXPECT_TRUE(SyslogContains(c.logged));
        EXPECT_TRUE(r.sys405.empty());
    }
}

TEST_F(Updater, VolumeInThePatchDirectoryIsACommandLineError) {
    // Staged there, the files would go into what the run removes or moves
    // itself (its flash backup "b@ckup", its packages). Real paths decide,
    // known once the patch directory is entered.
    MakeDirs(std::string(kPatchDir) + "/b@ckup");
    MakeDirs("/volume1/upd@te2");
    ASSERT_EQ(symlink(kPatchDir, "/volume1/link"), 0);
    struct Case {
        std::vector<std::string> args;
        int status;  // 255: refused; 7 or 12: entered, then stopped by the analysis
    } cases[] = {
        {{"-v", kPatchDir}, 255},
        {{"-v", "/volume1/upd@te/b@ckup"}, 255},
        {{"-v", "/volume1/upd@te/b@ckup/"}, 255},
        {{"-v", "/volume1/upd@te/none/deeper"}, 255},  // not there yet, still inside
        {{"-v", "/volume1/link/b@ckup"}, 255},         // through a link
        {{"-v", "/volume1/./upd@te/../upd@te"}, 255},
        {{"-v", "b@ckup"}, 255},                       // relative: taken inside the patch directory
        {{"-v", "/volume1"}, 7},
        {{"-v", "/volume1/upd@te2"}, 7},               // the same start, another directory
        {{"-v", "/volume1/upd@te", "-r", "/volume1"}, 12},  // a later volume wins
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        RemoveAll("/tmp/update.progress");
        SyslogClear();
        RunResult r = RunIn(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(SyslogContains("lies in the patch directory [/volume1/upd@te]"), c.status == 255);
        if (c.status == 255) {
            EXPECT_EQ(ReadFile("/tmp/update.progress"), "A:-21:      ");
            EXPECT_TRUE(r.sys405.empty());  // nothing of the run, not even its end
            EXPECT_EQ(LastUpdateLogLine(), "Start of the update...");
        } else {
            EXPECT_EQ(r.sys405, (std::vector<long>{0}));
        }
    }
    EXPECT_TRUE(Exists(std::string(kPatchDir) + "/b@ckup"));
}

TEST_F(Updater, LongestArgumentsAreTakenWhole) {
    // 31 characters fit the volume buffer: no command-line error.
    std::string vol = "/" + std::string(30, 'v');
    RunResult r = RunIn({"-v", vol}, WithArgv0("updater"));
    EXPECT_EQ(r.status, 3);  // no such directory, but the path was kept
    EXPECT_TRUE(SyslogContains("fail to chdir"));
}

TEST_F(Updater, LanguageOfTheSoftCheckTexts) {
    // An installed system too old for a direct upgrade: the reason is the
    // template of the texts that the language chose.
    WriteKeyValues("/etc.defaults/VERSION",
                   {{"majorversion", "5"}, {"minorversion", "2"}, {"buildphase", "1"}, {"buildnumber", "5000"}});
    WriteKeyValues("/etc.defaults/zorvinfo.conf", {{"unique", "ovx_alpine_ds416"}});
    for (std::string language : {"enu", "abcdefg", "en_GB-1"})
        WriteKeyValues(std::string(kPatchDir) + "/texts/" + language + "/strings",
                       {{"not_enough_version", language + ": %s"}});
    struct Case {
        std::vector<std::string> args;
        std::string language;  // whose texts were read
    } cases[] = {
        {{"-p"}, "enu"},
        {{"-p", "-l", ""}, "enu"},             // an empty argument is ignored
        {{"-p", "-l", "abcdefg"}, "abcdefg"},  // 7 characters are taken whole
        {{"-p", "-l", "abcdefgh"}, "abcdefg"}, // 8 lose the last one
        {{"-p", "-l", "en_GB-1"}, "en_GB-1"},
        {{"-l", "x", "-p", "-l", "abcdefg"}, "abcdefg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        RemoveAll("/tmp/customized_reason");
        RunResult r = RunIn(c.args);
        EXPECT_EQ(r.status, 62);
        EXPECT_EQ(ReadFileIfExists("/tmp/customized_reason").value_or(""),
                  "can_continue=no\nreason=" + c.language + ": OVX 5.2-5565\n");
    }
}

TEST_F(Updater, SoftCheckArgv0TooLongIsACommandLineError) {
    // -p finds the update's directory in argv[0]; cut, it would be another.
    std::string dir = std::string(kPatchDir) + "/" + std::string(1000, 'd');
    RunResult r = RunIn({"-p"}, WithArgv0(dir + "/updater"));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(ReadFileIfExists("/tmp/update.progress").value_or(""), "A:-21:      ");
    EXPECT_TRUE(SyslogContains("updater: program path for -p is longer than 1023 characters"));
    // 1023 characters are taken whole (the texts are then looked for there).
    dir = dir.substr(0, 1023 - std::string("/updater").size());
    r = RunIn({"-p"}, WithArgv0(dir + "/updater"));
    EXPECT_EQ(r.status, 62);
    EXPECT_TRUE(SyslogContains("Failed to get strings! " + dir.substr(0, 100)));
}

TEST_F(Updater, ModesOfTheInstalledSystem) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string logged;
    } cases[] = {
        {{"-d", "/volume1"}, 255, "Bad parameters: is network install: 0"},
        {{"-a", "/volume1"}, 255, "fail to verify recover patch at /volume1/.zorv/patch"},
        {{"-p", "-a", "/volume1"}, 255, "fail to verify recover patch at /volume1/.zorv/patch"},
        {{"-p"}, 62, "Failed to get strings! /volume1/upd@te/texts/enu/strings"},
        {{"-k", "pre"}, 0, "Start of the updater..."},
        {{"-k", "post"}, 0, "Start of the updater..."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        SyslogClear();
        RunResult r = RunIn(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(SyslogContains(c.logged));
        EXPECT_FALSE(Exists("/tmp/update.progress"));
        EXPECT_TRUE(r.sys405.empty());
    }
}

TEST_F(Updater, ModesOfTheInstallerEnvironment) {
    SetInstallerEnvironment(true);
    // -d checks the system on disk; without a mountable system partition: 5.
    RunResult r = RunIn({"-d", "/volume1"});
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(SyslogContains("fail to mount root partition at /tmpRoot"));
    EXPECT_FALSE(Exists("/tmp/update.progress"));

    // -a checks the recovery copy there too, without a progress line.
    SyslogClear();
    r = RunIn({"-a", "/volume1"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(SyslogContains("fail to verify recover patch at /volume1/.zorv/patch"));
    EXPECT_FALSE(Exists("/tmp/update.progress"));
    EXPECT_TRUE(r.sys405.empty());

    // -p and -k are ignored: each runs a whole update run.
    for (std::string mode : {"-p", "-k"}) {
        SCOPED_TRACE(mode);
        RemoveAll("/tmp/update.progress");
        std::vector<std::string> args = {mode};
        if (mode == "-k") args.push_back("pre");
        RunResult run = RunIn(args);
        EXPECT_EQ(run.status, 7);  // no patch "VERSION": the analysis stops
        EXPECT_EQ(ReadFile("/tmp/update.progress"), "A:-7:      ");
        EXPECT_EQ(run.sys405, (std::vector<long>{0}));
    }
}

TEST_F(Updater, NetworkInstallRunsTheNcqScript) {
    SetInstallerEnvironment(true);
    WriteFile("/usr/zorv/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\ntouch /tmp/ncq-ran\n", 0755);
    RunIn({"-d", "/volume1"});
    EXPECT_TRUE(Exists("/tmp/ncq-ran"));
    EXPECT_TRUE(SyslogContains("Disable NCQ done"));
}

TEST_F(Updater, PatchDirectoryFromArgv0) {
    MountVolume("/volume2", 16ull << 20);
    MakeDirs("/volume2/upd@te");
    MakeDirs("/volume1/other");
    struct Case {
        std::string argv0;
        std::vector<std::string> args;
        int status;  // 7: entered, then stopped by the analysis; 3: not entered
    } cases[] = {
        {"updater", {}, 7},                     // the volume's upd@te directory
        {"updater", {"-v", "/volume2"}, 7},     // ... of the -v volume
        {"updater", {"-v", "/volume3"}, 3},     // no such directory
        {"/volume1/other/updater", {}, 7},
        {"/volume1/missing/updater", {}, 3},
        {"/updater", {}, 3},                    // an empty patch directory
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv0);
        RemoveAll("/tmp/update.progress");
        RunResult r = RunIn(c.args, WithArgv0(c.argv0));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(ReadFile("/tmp/update.progress"), "A:-" + std::to_string(c.status) + ":      ");
        EXPECT_EQ(r.sys405, (std::vector<long>{0}));
        EXPECT_EQ(LastUpdateLogLine(), "Failed to accomplish the update! (errno = " + std::to_string(c.status) + ")");
    }
}

TEST_F(Updater, GroupUpdateOnAnEmmcBoardStagesOnTmpUnlessALaterVolumeSaysOtherwise) {
    // The volume decides the patch directory of an argv[0] without '/': only
    // "/tmp/upd@te" exists, so a run that did not take "/tmp" fails with 3.
    WriteKeyValues("/etc.defaults/zorvinfo.conf", {{"support_emmc_boot", "\"yes\""}});
    MountVolume("/volume2", 16ull << 20);
    MakeDirs("/tmp/upd@te");
    struct Case {
        std::vector<std::string> args;
        bool onTmp;
    } cases[] = {
        {{"-g"}, true},
        {{"-v", "/volume2", "-g"}, true},   // -g comes later and wins
        {{"-g", "-v", "/volume2"}, false},  // -v comes later and wins
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.size());
        SyslogClear();
        RunResult r = RunIn(c.args, WithArgv0("updater"));
        EXPECT_EQ(r.status == 3, !c.onTmp) << r.status;
        EXPECT_EQ(SyslogContains("fail to chdir"), !c.onTmp);
    }
    // Without eMMC boot, -g leaves the volume alone: "/volume1/upd@te" is
    // entered although "/tmp/upd@te" is gone.
    WriteKeyValues("/etc.defaults/zorvinfo.conf", {{"support_emmc_boot", "\"no\""}});
    RemoveAll("/tmp/upd@te");
    EXPECT_NE(RunIn({"-g"}, WithArgv0("updater")).status, 3);
}

TEST_F(Updater, ProgramPathTooLongForThePatchDirectoryIsNotCut) {
    // argv[0] must fit the 255 characters of the patch directory whole: cut,
    // its directory part could name an ancestor of the patch directory.
    std::string dir = "/volume1";
    while (dir.size() + 41 < 240) dir += "/" + std::string(40, 'd');
    dir += "/" + std::string(255 - dir.size() - 1, 'e');
    ASSERT_EQ(dir.size(), 255u);
    std::string fits = dir.substr(0, dir.size() - 8);  // "/updater" appended: 255
    for (const std::string &d : {dir, fits, fits + "x"}) MakeDirs(d);
    struct Case {
        std::string argv0;
        int status;  // 7: entered, then stopped by the analysis; 3: refused
    } cases[] = {
        {fits + "/updater", 7},
        {fits + "x/updater", 3},                 // 256 characters
        {dir + "/updater", 3},                   // the cut copy names `dir`'s parent
        {std::string(256, 'u'), 3},              // even without a '/'
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv0.size());
        RemoveAll("/tmp/update.progress");
        SyslogClear();
        RunResult r = RunIn({}, WithArgv0(c.argv0));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(SyslogContains("is too long"), c.status == 3);
        EXPECT_EQ(ReadFile("/tmp/update.progress"), "A:-" + std::to_string(c.status) + ":      ");
        EXPECT_EQ(r.sys405, (std::vector<long>{0}));
        EXPECT_EQ(LastUpdateLogLine(), "Failed to accomplish the update! (errno = " + std::to_string(c.status) + ")");
    }
}

TEST_F(Updater, FailingGetcwdIsError3) {
    std::string dir = "/volume1";
    while (dir.size() < 300) dir += "/" + std::string(40, 'd');
    MakeDirs(dir);
    RunResult r = RunIn({}, WithArgv0("./updater", dir));
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(SyslogContains("fail to get current directory"));
    EXPECT_EQ(ReadFile("/tmp/update.progress"), "A:-3:      ");
}

TEST_F(Updater, UnreadableWorkingDirectoryIsError1WithoutTheEndSequence) {
    MakeDirs("/volume1/locked", 0300);
    RunOptions opt;
    opt.cwd = "/volume1/locked";
    opt.dropCapabilities = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
    RunResult r = RunIn({}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(SyslogContains("fail to open current directory. errno=13, Permission denied"));
    EXPECT_EQ(ReadFile("/tmp/update.progress"), "A:-1:      ");
    EXPECT_TRUE(r.sys405.empty());  // no kernel call, no return to a directory
    EXPECT_EQ(LastUpdateLogLine(), "Failed to accomplish the update! (errno = 1)");
}

TEST_F(Updater, FailedReturnToTheStartingDirectoryIsError2) {
    // The starting directory stops being searchable during the run (the
    // manufacturing tool takes the right away): the end cannot return to
    // it, and 2 replaces the success of this group update.
    MakeDirs("/volume1/start");
    WriteFile(std::string(kPatchDir) + "/noflashupdate", "");
    WriteFile(std::string(kPatchDir) + "/updater_manutil", "#!/bin/sh\nchmod 0400 /volume1/start\n", 0755);
    RunOptions opt;
    opt.cwd = "/volume1/start";
    opt.dropCapabilities = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
    RunResult r = RunIn({"-g"}, opt);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(SyslogContains("Congratulations!! The update has been completed!!"));
    EXPECT_TRUE(SyslogContains("fail to return to the saved directory, errno = 13"));
    EXPECT_EQ(ReadFile("/tmp/update.progress"), "R:-2:       ");
    EXPECT_EQ(r.sys405, (std::vector<long>{0}));
    EXPECT_EQ(LastUpdateLogLine(), "Failed to accomplish the update! (errno = 2)");
}

TEST_F(Updater, EndSequenceKernelCall) {
    // -g skips the analysis; the flash stage then fails on this board
    // without a flash (18), and the end sequence makes the kernel call with 0.
    struct Case {
        Sys405Answer release;
        int status;
    } cases[] = {
        {Sys405Answer::Enosys(), 18},
        {Sys405Answer::Success(), 18},
        {Sys405Answer::Errno(1), 23},  // replaces the run's code
    };
    const std::string rebootLine = "extramsg=\"Please reboot the system and upgrade immediately.\"\n";
    for (const auto &c : cases) {
        RemoveAll("/tmp/update.progress");
        RemoveAll("/tmp/update.message");
        SyslogClear();
        RunOptions opt;
        opt.alloc = Sys405Answer::Success();
        opt.release = c.release;
        RunResult r = RunIn({"-g"}, opt);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.sys405, (std::vector<long>{1, 0}));
        EXPECT_EQ(ReadFile("/tmp/update.progress"), "P:-" + std::to_string(c.status) + ":      ");
        EXPECT_EQ(SyslogContains("fail to malloc mtd driver buffer"), c.release.kind != Sys405Answer::kSuccess);
        // Only a kernel that has the call but failed it asks for a reboot.
        std::string message = "\n" + ReadFileIfExists("/tmp/update.message").value_or("");
        EXPECT_EQ(message.find("\n" + rebootLine) != std::string::npos, c.status == 23) << message;
    }
}

TEST_F(Updater, ReturnsToTheStartingDirectory) {
    // The end goes back to the directory that was current when the patch
    // directory was last entered: the starting one when the run ended before
    // the flash stage or skipped it, the patch directory itself when the
    // flash stage entered it again. The run is made in a child, whose working
    // directory afterwards shows where the end went.
    constexpr const char *kStart = "/volume1/start";
    MakeDirs(kStart);
    const std::string skipFile = std::string(kPatchDir) + "/noflashupdate";
    struct Case {
        const char *name;
        bool group, skipFlash;
        int status;
        std::string cwd;
    } cases[] = {
        {"the analysis fails (the patch has no VERSION)", false, false, 7, kStart},
        {"the flash stage is skipped", true, true, 0, kStart},
        {"the flash stage entered the patch directory", true, false, 18, kPatchDir},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAll(skipFile);
        if (c.skipFlash) WriteFile(skipFile, "");
        ChildReport r = InChild([&] {
            if (chdir(kStart) != 0) return std::string("cannot enter the start");
            snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
            gblGroupUpdate = c.group;
            UPDT_OPTIONS opt = {};
            int rc = UPDTUpdateRun(&opt, (std::string(kPatchDir) + "/updater").c_str());
            char cwd[256];
            return std::to_string(rc) + " " + (getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "?");
        });
        EXPECT_EQ(r.text, std::to_string(c.status) + " " + c.cwd);
    }
    EXPECT_FALSE(SyslogContains("fail to return to the saved directory"));
}
