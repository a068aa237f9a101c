// Platform flags from "/etc.defaults/zorvinfo.conf" and the dual-head marker
// files. The flags keep their first answer for the life of a process, so
// every case that calls a cached flag does so in a forked child of its own:
// the test process itself never asks one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "appliance_support.h"
#include "child_report.h"
#include "vlibc.h"

using namespace appliance;

namespace {

// The configuration file every cached flag reads; SetConf below replaces it before each row, so a
// case sees only what its last SetConf wrote.
constexpr const char *kConf = "/etc.defaults/zorvinfo.conf";
// Marker whose presence makes the dual-head flag answer 1 without reading the configuration; the
// flag creates it after reading a yes.
constexpr const char *kDual = "/tmp/.dualhead";
// Marker that makes the dual-head flag answer 0 unless the other marker is also present; the flag
// creates it after any answer from the configuration other than yes.
constexpr const char *kNotDual = "/tmp/.not.dualhead";

// The file is removed first, so nullopt leaves no configuration at all and an empty string leaves
// an empty file, never an appended one.
void SetConf(const std::optional<std::string> &content) {
    RemoveAll(kConf);
    if (content) WriteFile(kConf, *content);
}

}  // namespace

// VLIBCConfKeyIsYes keeps no answer, so unlike the flags below it is called in the test process
// itself.
TEST(ConfKeyIsYes, YesInAnyCaseWithinFiveBytes) {
    const struct {
        const char *name;
        std::optional<std::string> conf;
        int result;
    } cases[] = {
        {"yes", "k=yes\n", 1},
        {"capitals", "k=YES\n", 1},
        {"mixed case", "k=Yes\n", 1},
        {"blanks around", "k=  yes \t\n", 1},
        {"quoted", "k=\"yes\"\n", 1},
        {"no", "k=no\n", 0},
        {"more than four bytes", "k=yess\n", 0},
        {"longer text that begins with yes", "k=yes please\n", 0},
        {"one letter", "k=y\n", 0},
        {"empty value", "k=\n", 0},
        {"absent key", "other=yes\n", 0},
        {"key in another case", "K=yes\n", 0},
        {"no configuration", std::nullopt, 0},
    };
    // Each row rewrites the file from scratch. The value is trimmed of blanks and one pair of
    // quotes and compared without regard to case. Anything else gives 0, including a longer word
    // such as "yess", a key spelt in another case and a missing file.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetConf(c.conf);
        EXPECT_EQ(VLIBCConfKeyIsYes("k"), c.result);
    }
    SetConf("k=yes\n");
    // A null key answers 0 even while the file holds k=yes.
    EXPECT_EQ(VLIBCConfKeyIsYes(nullptr), 0);
    // Not kept: a change is seen at once.
    EXPECT_EQ(VLIBCConfKeyIsYes("k"), 1);
    SetConf("k=no\n");
    EXPECT_EQ(VLIBCConfKeyIsYes("k"), 0);
}

// Each of the four flags is asked in its own child for every row, so no cached answer carries over
// from one flag or one row to the next.
TEST(ConfFlags, EachFlagReadsItsKey) {
    const struct {
        const char *name;
        std::optional<std::string> conf;
        int quillet, raid, uart2, dualHead;
    } cases[] = {
        {"all yes", "quillet=yes\nsupportraid=yes\nsupportuart2=yes\nsupport_dual_head=yes\n", 1, 1, 1, 1},
        {"capitals: the second UART wants exactly yes",
         "quillet=YES\nsupportraid=YES\nsupportuart2=YES\nsupport_dual_head=Yes\n", 1, 1, 0, 1},
        {"trimmed values", "quillet= yes\nsupportraid=\"yes\"\nsupportuart2= yes \nsupport_dual_head=\tyes\n", 1, 1,
         1, 1},
        {"all no", "quillet=no\nsupportraid=no\nsupportuart2=no\nsupport_dual_head=no\n", 0, 0, 0, 0},
        {"long values", "supportraid=yes!\nsupportuart2=" + std::string(600, 'y') + "\n", 0, 0, 0, 0},
        {"absent keys", "other=yes\n", 0, 0, 0, 0},
        {"no configuration", std::nullopt, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetConf(c.conf);
        // Both markers are removed so that the dual-head answer comes from the configuration; a
        // marker left by an earlier row would otherwise decide it.
        RemoveAll(kDual);
        RemoveAll(kNotDual);
        // StatusInChild runs the flag in a child process and gives back the child's result, so
        // every flag starts uncached here.
        EXPECT_EQ(StatusInChild(VLIBCConfIsQuillet), c.quillet);
        EXPECT_EQ(StatusInChild(VLIBCConfSupportRaid), c.raid);
        EXPECT_EQ(StatusInChild(VLIBCConfSupportUart2), c.uart2);
        EXPECT_EQ(StatusInChild(VLIBCConfSupportDualHead), c.dualHead);
    }
}

// The dual-head flag is left out of this table because its answer also depends on the marker
// files, which the ConfDualHead tests cover.
TEST(ConfFlags, TheFirstAnswerIsKeptForTheProcess) {
    const struct {
        const char *name;
        const char *key;
        int (*flag)();
    } flags[] = {
        {"quillet", "quillet", VLIBCConfIsQuillet},
        {"raid", "supportraid", VLIBCConfSupportRaid},
        {"second UART", "supportuart2", VLIBCConfSupportUart2},
    };
    for (const auto &f : flags) {
        SCOPED_TRACE(f.name);
        // A std::string copy of the key lets the child lambdas build "=no" and "=yes" lines from
        // it.
        const std::string key = f.key;
        // A yes survives a later change of the file...
        SetConf(key + "=yes\n");
        // The child packs both answers into one status as first * 10 + second: 11 means yes both
        // times, while 10 would mean the second call reread the file and saw the new no.
        EXPECT_EQ(StatusInChild([&] {
                      int first = f.flag();
                      SetConf(key + "=no\n");
                      return first * 10 + f.flag();
                  }),
                  11);
        // ...while a fresh process sees the change.
        EXPECT_EQ(StatusInChild(f.flag), 0);
        // A first call that cannot read the file leaves 0 for good.
        SetConf(std::nullopt);
        // Here the first call finds no file. Rereading would give 0 * 10 + 1 = 1; 0 shows that the
        // 0 is kept even after the file says yes.
        EXPECT_EQ(StatusInChild([&] {
                      int first = f.flag();
                      SetConf(key + "=yes\n");
                      return first * 10 + f.flag();
                  }),
                  0);
        // The child left key=yes in the file, so a fresh child answers 1.
        EXPECT_EQ(StatusInChild(f.flag), 1);
    }
}

// Each row plants markers, asks a fresh child, then checks which markers exist afterwards and that
// any marker left is an empty file.
TEST(ConfDualHead, MarkersAnswerBeforeTheConfiguration) {
    const struct {
        const char *name;
        bool dual, notDual;  // markers present before
        std::optional<std::string> conf;
        int answer;
        bool dualAfter, notDualAfter;
    } cases[] = {
        {"no marker, yes", false, false, "support_dual_head=yes\n", 1, true, false},
        {"no marker, Yes", false, false, "support_dual_head=Yes\n", 1, true, false},
        {"no marker, no", false, false, "support_dual_head=no\n", 0, false, true},
        {"no marker, absent key", false, false, "supportraid=yes\n", 0, false, true},
        {"no marker, no configuration", false, false, std::nullopt, 0, false, true},
        {"both markers", true, true, "support_dual_head=no\n", 1, true, true},
        {"only the dual-head marker", true, false, "support_dual_head=no\n", 1, true, false},
        // The configuration says yes but is never read.
        {"only the other marker", false, true, "support_dual_head=yes\n", 0, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetConf(c.conf);
        RemoveAll(kDual);
        RemoveAll(kNotDual);
        if (c.dual) WriteFile(kDual, "");
        if (c.notDual) WriteFile(kNotDual, "");
        EXPECT_EQ(StatusInChild(VLIBCConfSupportDualHead), c.answer);
        EXPECT_EQ(Exists(kDual), c.dualAfter);
        EXPECT_EQ(Exists(kNotDual), c.notDualAfter);
        // Markers the flag makes must be empty, like those the row wrote itself.
        for (const char *marker : {kDual, kNotDual}) {
            if (Exists(marker)) {
                EXPECT_EQ(ReadFile(marker), "") << marker;
            }
        }
    }
}

// Only the presence of an entry counts. A directory at the dual-head marker answers 1 over a no,
// and a FIFO at the other marker answers 0 over a yes.
TEST(ConfDualHead, AMarkerOfAnyKindAnswers) {
    SetConf("support_dual_head=no\n");
    MakeDirs(kDual);
    EXPECT_EQ(StatusInChild(VLIBCConfSupportDualHead), 1);
    RemoveAll(kDual);
    SetConf("support_dual_head=yes\n");
    ASSERT_EQ(mkfifo(kNotDual, 0600), 0);
    EXPECT_EQ(StatusInChild(VLIBCConfSupportDualHead), 0);
}

// Markers live in /tmp and so outlast each child, while inside one child the first answer stays
// fixed.
TEST(ConfDualHead, TheAnswerOutlivesTheProcessAndIsKeptInIt) {
    SetConf("support_dual_head=yes\n");
    // In the process: removing the marker and leaving the other changes nothing.
    EXPECT_EQ(StatusInChild([] {
                  int first = VLIBCConfSupportDualHead();
                  RemoveAll(kDual);
                  WriteFile(kNotDual, "");
                  return first * 10 + VLIBCConfSupportDualHead();
              }),
              11);
    // The child removed the dual-head marker, and this removes the other one. With no marker left,
    // the next child reads the yes again and remakes the dual-head marker.
    RemoveAll(kNotDual);
    EXPECT_EQ(StatusInChild(VLIBCConfSupportDualHead), 1);
    // For later processes: the marker answers although the file changed.
    SetConf("support_dual_head=no\n");
    // The configuration now says no, but the marker made by the previous child still answers 1.
    EXPECT_EQ(StatusInChild(VLIBCConfSupportDualHead), 1);
    RemoveAll(kDual);
    // With no marker the no is read, giving 0 and creating the other marker, which the next check
    // confirms.
    EXPECT_EQ(StatusInChild(VLIBCConfSupportDualHead), 0);
    EXPECT_TRUE(Exists(kNotDual));
}

// The configured yes is returned even though its marker cannot be created. The failure is only
// logged, and the message carries the source file name.
TEST(ConfDualHead, AMarkerThatCannotBeMadeIsLoggedAndTheAnswerStands) {
    // A dangling link into a missing directory: not there, and not creatable.
    SetConf("support_dual_head=yes\n");
    ASSERT_EQ(symlink("/tmp/none/marker", kDual), 0);
    SyslogClear();
    EXPECT_EQ(StatusInChild(VLIBCConfSupportDualHead), 1);
    EXPECT_TRUE(SyslogContains(" Failed to touch '/tmp/.dualhead'"));
    EXPECT_TRUE(SyslogContains("conf_support_dual_head.cpp:"));
}

// /tmp is everyone's: a marker that another user made there decides
// nothing, and none is ever made through another user's link.
TEST(ConfDualHead, AnotherUsersEntriesAtTheMarkersDecideNothing) {
    // The owner given to the planted entries; it differs from the test process's own user, whose
    // entries do count.
    constexpr uid_t kOther = 1000;
    SetConf("support_dual_head=yes\n");
    RemoveAll(kDual);
    RemoveAll(kNotDual);
    WriteFile(kNotDual, "");
    ASSERT_EQ(lchown(kNotDual, kOther, kOther), 0);
    // The foreign "not dual-head" file is passed over, so the yes in the configuration is read and
    // the dual-head marker is made.
    EXPECT_EQ(StatusInChild(VLIBCConfSupportDualHead), 1);
    EXPECT_TRUE(Exists(kDual));
    struct stat st;
    ASSERT_EQ(lstat(kNotDual, &st), 0);
    // The foreign file was neither removed nor taken over.
    EXPECT_EQ(st.st_uid, kOther);  // left as it was

    SetConf("support_dual_head=no\n");
    RemoveAll(kDual);
    RemoveAll(kNotDual);
    RemoveAll("/tmp/made-through-a-link");
    // The foreign entry is now a link to a path that does not exist. Answering no would normally
    // create the other marker, and that create must not go through the link.
    ASSERT_EQ(symlink("/tmp/made-through-a-link", kNotDual), 0);
    ASSERT_EQ(lchown(kNotDual, kOther, kOther), 0);
    SyslogClear();
    EXPECT_EQ(StatusInChild(VLIBCConfSupportDualHead), 0);
    // Nothing was created at the link's target.
    EXPECT_FALSE(Exists("/tmp/made-through-a-link"));
    // The refused create is logged, but the answer 0 from the configuration stands.
    EXPECT_TRUE(SyslogContains(" Failed to touch '/tmp/.not.dualhead'"));
    // Removes the planted link so later tests start without it.
    RemoveAll(kNotDual);
}

// With no configuration, the failed read of support_dual_head is logged at debug priority. The
// answer is still 0, and the other marker is still made.
TEST(ConfDualHead, AMissingConfigurationIsLoggedAtDebugLevel) {
    SetConf(std::nullopt);
    SyslogClear();
    EXPECT_EQ(StatusInChild(VLIBCConfSupportDualHead), 0);
    bool found = false;
    // The last matching line decides found, so the priority of the final copy of the message is
    // the one checked.
    for (const auto &l : Syslog()) {
        if (l.message.find("VLIBCFileGetKeyValue(support_dual_head) failed [0x0900 ") != std::string::npos) {
            // LOG_PRIMASK strips the facility bits, so only the priority is compared.
            found = (l.priority & LOG_PRIMASK) == LOG_DEBUG;
        }
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(Exists(kNotDual));
}
