// The credential reset. Every case changes the process identity for good, so
// each runs in a forked child of the (root) test process, with the users this
// machine has: daemon (1:1) and nobody (65534:65534).
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "appliance_support.h"
#include "child_report.h"
#include "vlibc.h"

using namespace appliance;

namespace {

// The uids of daemon and nobody on this machine.
constexpr uid_t kDaemon = 1, kNobody = 65534;
constexpr gid_t kGroupOne = 1, kNoGroup = 65534;
constexpr const char *kProgram = "/tmp/prog";

// The process identity: "uid=r,e,s gid=r,e,s groups=a,b".
std::string Ids() {
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    gid_t groups[64];
    // This holds up to 64 groups. With more, getgroups returns -1 and no groups are listed.
    int n = getgroups(64, groups);
    std::string s = "uid=" + std::to_string(ru) + "," + std::to_string(eu) + "," + std::to_string(su) +
                    " gid=" + std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg) + " groups=";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(groups[i]);
    return s;
}

// The identity a reset to `user` gives: its ids, and its groups as the user
// database lists them.
std::string IdsOf(const char *user, bool effectiveOnly) {
    struct passwd *pw = getpwnam(user);
    if (pw == nullptr) return "no user " + std::string(user);
    gid_t groups[64];
    int n = 64;
    // The list includes pw_gid itself, and n is set to the number of groups found.
    getgrouplist(user, pw->pw_gid, groups, &n);
    std::string u = std::to_string(pw->pw_uid), g = std::to_string(pw->pw_gid);
    // An effective-only reset keeps the real and saved ids at 0: nobody gives "uid=0,65534,0
    // gid=0,65534,0". A full reset sets all three ids.
    std::string s = effectiveOnly ? "uid=0," + u + ",0 gid=0," + g + ",0" : "uid=" + u + "," + u + "," + u +
                                                                              " gid=" + g + "," + g + "," + g;
    s += " groups=";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(groups[i]);
    return s;
}

// Root's ids with no groups. A failed reset must leave this prefix of Ids() unchanged.
const std::string kRoot = "uid=0,0,0 gid=0,0,0";

// Runs `reset` in a child: "<result> <ids>".
std::string ResetInChild(const std::function<int()> &reset) {
    ChildReport r = InChild([&] {
        // Runs in the forked child. The result and the ids it ends with come back as text.
        int rc = reset();
        return std::to_string(rc) + " " + Ids();
    });
    // Status 0 means the child ended normally after reporting.
    EXPECT_EQ(r.status, 0);
    return r.text;
}

void Program(const char *path, uid_t owner, gid_t group) {
    // A minimal script with mode 0755, then chown'd to the given owner and group.
    WriteFile(path, "#!/bin/sh\n", 0755);
    ASSERT_EQ(chown(path, owner, group), 0);
}

// The message was logged at LOG_AUTH | LOG_ERR.
bool AuthLogged(const std::string &message) {
    for (const auto &line : Syslog())
        if (line.message == message && line.priority == (LOG_AUTH | LOG_ERR)) return true;
    return false;
}

}  // namespace

TEST(ResetCredentials, ExecutableOfGroupOneChangesOnlyTheEffectiveIds) {
    // Group 1 on the file selects the effective-only reset to the file's owner.
    Program(kProgram, kNobody, kGroupOne);
    EXPECT_EQ(ResetInChild([] { return ResetCredentialsByExecutableCore(kProgram, 1); }),
              "1 " + IdsOf("nobody", true));
}

TEST(ResetCredentials, ExecutableOfAnyOtherGroupResetsForGoodToTheOwnersOwnGroup) {
    // Any group other than 1 selects a full reset, taking the owner's group from the user
    // database.
    Program(kProgram, kDaemon, kNoGroup);  // the owner's group is 1, not the file's 65534
    EXPECT_EQ(ResetInChild([] { return ResetCredentialsByExecutableCore(kProgram, 1); }),
              "1 " + IdsOf("daemon", false));
}

TEST(ResetCredentials, SymlinkIsFollowedOrTakenAsItself) {
    Program(kProgram, kNobody, kNoGroup);
    // The link is owned by daemon with group 0, while its target belongs to nobody with group
    // 65534.
    ASSERT_EQ(symlink(kProgram, "/tmp/link"), 0);
    ASSERT_EQ(lchown("/tmp/link", kDaemon, 0), 0);
    // 1 follows the link to nobody's file. Group 65534 is not 1, so the reset is full.
    EXPECT_EQ(ResetInChild([] { return ResetCredentialsByExecutableCore("/tmp/link", 1); }),
              "1 " + IdsOf("nobody", false));
    // 0 takes the link itself: daemon, group 0, so the reset is also full.
    EXPECT_EQ(ResetInChild([] { return ResetCredentialsByExecutableCore("/tmp/link", 0); }),
              "1 " + IdsOf("daemon", false));
}

TEST(ResetCredentials, ByNameAndByRecord) {
    // For the name forms, the second argument true means an effective-only reset.
    EXPECT_EQ(ResetInChild([] { return ResetCredentialsByNameCore("nobody", true); }), "1 " + IdsOf("nobody", true));
    EXPECT_EQ(ResetInChild([] { return ResetCredentialsByNameCore("daemon", false); }),
              "1 " + IdsOf("daemon", false));
    EXPECT_EQ(ResetInChild([] { return ResetCredentialsCore(*getpwnam("daemon"), true); }),
              "1 " + IdsOf("daemon", true));
    EXPECT_EQ(ResetInChild([] { return ResetCredentials(*getpwnam("nobody"), false); }),
              "1 " + IdsOf("nobody", false));
}

TEST(ResetCredentials, StringForms) {
    // Daemon's file with group 1 means the follow flag makes no difference below.
    Program(kProgram, kDaemon, kGroupOne);
    const std::string user = "nobody", path = kProgram;
    EXPECT_EQ(ResetInChild([&] { return ResetCredentialsByNameCore(user, false); }), "1 " + IdsOf("nobody", false));
    EXPECT_EQ(ResetInChild([&] { return ResetCredentialsByName(user, true); }), "1 " + IdsOf("nobody", true));
    EXPECT_EQ(ResetInChild([&] { return ResetCredentialsByExecutableCore(path, 1); }),
              "1 " + IdsOf("daemon", true));
    EXPECT_EQ(ResetInChild([&] { return ResetCredentialsByExecutable(path, 0); }), "1 " + IdsOf("daemon", true));
}

TEST(ResetCredentials, FailuresLogAndLeaveTheIdsAlone) {
    Program("/tmp/stranger", 4242, 4242);
    struct Case {
        const char *name;
        std::function<int()> reset;
        std::string message;
    } cases[] = {
        {"missing path", [] { return ResetCredentialsByExecutableCore("/tmp/missing", 1); },
         "ERROR: stat(/tmp/missing) [No such file or directory]"},
        {"missing path, not followed", [] { return ResetCredentialsByExecutableCore("/tmp/missing", 0); },
         "ERROR: stat(/tmp/missing) [No such file or directory]"},
        {"NULL path", [] { return ResetCredentialsByExecutableCore(nullptr, 1); }, "ERROR: path shall NOT be NULL"},
        {"unknown owner", [] { return ResetCredentialsByExecutableCore("/tmp/stranger", 1); },
         "ERROR: getpwuid(4242) [UID not found]"},
        {"unknown user", [] { return ResetCredentialsByNameCore("nosuchuser", false); },
         "ERROR: getpwnam(nosuchuser) [Name not found]"},
        {"NULL user", [] { return ResetCredentialsByName(static_cast<const char *>(nullptr), true); },
         "ERROR: user shall NOT be NULL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SyslogClear();
        std::string r = ResetInChild(c.reset);
        // Only the result and the root prefix are compared, since root's groups vary between
        // machines. 2 + size covers "0 ".
        EXPECT_EQ(r.substr(0, 2 + kRoot.size()), "0 " + kRoot);
        EXPECT_TRUE(AuthLogged(c.message));
    }
}

// Each guarded entry, resetting to daemon.
struct GuardedEntry {
    const char *name;
    std::function<int()> reset;
};

std::vector<GuardedEntry> GuardedEntries() {
    // The file is written as a side effect, so the executable entry finds daemon's file with group
    // 65534 and resets fully.
    Program(kProgram, kDaemon, kNoGroup);
    return {
        {"ResetCredentials", [] { return ResetCredentials(*getpwnam("daemon"), false); }},
        {"ResetCredentialsByName", [] { return ResetCredentialsByName("daemon", false); }},
        {"ResetCredentialsByExecutable", [] { return ResetCredentialsByExecutable(kProgram, 1); }},
    };
}

TEST(ResetCredentials, GuardedEntriesRefuseAfterAFullReset) {
    for (const auto &c : GuardedEntries()) {
        SCOPED_TRACE(c.name);
        SyslogClear();
        std::string r = ResetInChild([&] {
            if (ResetCredentialsByNameCore("nobody", false) != 1) return -1;
            return c.reset();
        });
        // After a full reset to nobody the guarded entries refuse: they return 0 and the ids stay
        // nobody's.
        EXPECT_EQ(r, "0 " + IdsOf("nobody", false));
        EXPECT_TRUE(AuthLogged(std::string("ERROR: You shall not pass by ") + c.name + "!"));
    }
}

TEST(ResetCredentials, GuardedEntriesBecomeRootAgainAfterAnEffectiveOnlyReset) {
    for (const auto &c : GuardedEntries()) {
        SCOPED_TRACE(c.name);
        std::string r = ResetInChild([&] {
            if (ResetCredentialsByNameCore("nobody", true) != 1) return -1;
            return c.reset();
        });
        // After an effective-only reset the real and saved ids are still 0, so the guarded entries
        // regain root and reset fully to daemon.
        EXPECT_EQ(r, "1 " + IdsOf("daemon", false));
    }
}

TEST(ResetCredentials, ProcessThatIsNotRootCannotTakeTheGroups) {
    std::string r = ResetInChild([] {
        if (ResetCredentialsByNameCore("nobody", false) != 1) return -1;
        // The unguarded core form attempts the reset, but without root initgroups fails. It
        // returns 0 and changes nothing.
        return ResetCredentialsCore(*getpwnam("daemon"), false);
    });
    EXPECT_EQ(r, "0 " + IdsOf("nobody", false));
    EXPECT_TRUE(AuthLogged("ERROR: initgroups(daemon, 1) [Operation not permitted]"));
}
