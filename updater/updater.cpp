// The updater's entry: start-up, options, and the choice of one mode.
#include "updater.h"
#include "vlibc_raii.h"

#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

void PrintUsage() {
    puts("OVX firmware updater");
    puts("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
    puts(" -g: for group update");
    puts(" -v: specify an avaible volume for upgrade task.");
    puts(" -x: decompress hda1.tgz to ZorvUpgrade.tar, default to mv hda1.tgz to ZorvUpgrade.tar.gz");
    puts(" -d: specify an upd@ter path and check version of system on disk.");
    puts(" -a: check the recover patch is available or not.");
    puts(" -k: execute pre/post hook");
}

// The progress line and the update log tell of the update that holds the
// update lock: a command line refused while another update runs leaves
// them alone.
int CommandLineError() {
    vlibc::Descriptor runLock(UPDTTakeRunLock());
    if (runLock.get() == UPDT_RUN_LOCK_HELD) return -1;
    UPDTLog("Start of the update...");
    UPDTSetFinalProgress('A', -21);
    return -1;
}

// An argument that does not fit is refused: cut, it would name another path.
template <size_t N>
bool CopyPathArgument(char (&dst)[N], const char *arg, int letter) {
    if (strlen(arg) >= N) {
        syslog(LOG_ERR, "%s:%d updater: argument of -%c is longer than %zu characters", __FILE_NAME__,
               __LINE__, letter, N - 1);
        return false;
    }
    snprintf(dst, N, "%s", arg);
    return true;
}

// The language names a directory of the update's texts: letters, digits,
// '_' and '-' only, so that it cannot lead out of that directory.
bool IsLanguageName(const char *arg) {
    for (const char *p = arg; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '_' && c != '-') return false;
    }
    return true;
}

// Returns 1 to go on, 0 after -h, -1 after a command-line error.
int ParseOptions(int argc, char **argv, UPDT_OPTIONS *opt) {
    int ch;
    while ((ch = getopt(argc, argv, "hgxspv:r:d:a:f:b:k:l:")) != -1) {
        switch (ch) {
        case 'h':
            PrintUsage();
            return 0;
        case 'g':
            gblGroupUpdate = 1;
            if (gblEmmcBoot) {
                snprintf(gszVolume, sizeof(gszVolume), "%s", "/tmp");
                opt->blVolumeOption = 0;
            }
            break;
        case 'x':
            opt->blDecompress = 1;
            break;
        case 's':
            opt->blFinishS = 1;
            break;
        case 'p':
            // The update's directory is taken from argv[0]: cut, it would
            // name another directory.
            if (strlen(argv[0]) >= sizeof(gszUpdaterPath)) {
                syslog(LOG_ERR, "%s:%d updater: program path for -p is longer than %zu characters", __FILE_NAME__,
                       __LINE__, sizeof(gszUpdaterPath) - 1);
                return CommandLineError();
            }
            snprintf(gszUpdaterPath, sizeof(gszUpdaterPath), "%s", argv[0]);
            opt->blSoftCheck = 1;
            break;
        case 'v':
            // An empty volume would stage into "/".
            if (optarg[0] == '\0') {
                syslog(LOG_ERR, "%s:%d updater: argument of -v is empty", __FILE_NAME__, __LINE__);
                return CommandLineError();
            }
            if (!CopyPathArgument(gszVolume, optarg, ch)) return CommandLineError();
            opt->blVolumeOption = 1;
            break;
        case 'r':
            if (!CopyPathArgument(gszVolume, optarg, ch)) return CommandLineError();
            opt->blSmallUpdate = 1;
            opt->blVolumeOption = 0;
            break;
        case 'd':
            if (!CopyPathArgument(gszVolume, optarg, ch)) return CommandLineError();
            opt->blCheckMode = 1;
            opt->blVolumeOption = 0;
            break;
        case 'a':
            if (!CopyPathArgument(opt->szRecoverRoot, optarg, ch)) return CommandLineError();
            opt->blRecoverCheck = 1;
            break;
        case 'k':
            if (strcmp(optarg, "pre") == 0) {
                opt->blHookPre = 1;
            } else if (strcmp(optarg, "post") == 0) {
                opt->blHookPost = 1;
            } else {
                syslog(LOG_ERR, "%s:%d updater: invalid option for -k [pre/post]", __FILE_NAME__, __LINE__);
                return CommandLineError();
            }
            break;
        case 'l':
            if (optarg[0] == '\0') break;
            if (!IsLanguageName(optarg)) {
                syslog(LOG_ERR, "%s:%d updater: invalid language for -l [%s]", __FILE_NAME__, __LINE__, optarg);
                return CommandLineError();
            }
            snprintf(gszLanguage, sizeof(gszLanguage), "%s", optarg);
            break;
        default:
            syslog(LOG_ERR, "%s:%d updater: invalid option [%c]", __FILE_NAME__, __LINE__, ch);
            return CommandLineError();
        }
    }
    return 1;
}

// The one mode a command line runs, as the environment chooses it.
enum class Mode { kCheckSystemOnDisk, kRefusedCheckMode, kRecoverCheck, kSoftCheck, kHookPre, kHookPost, kUpdateRun };

Mode ChooseMode(const UPDT_OPTIONS *opt, bool installer) {
    if (installer) {
        // -p and -k are ignored in the installer environment.
        if (opt->blCheckMode) return Mode::kCheckSystemOnDisk;
        if (opt->blRecoverCheck) return Mode::kRecoverCheck;
        return Mode::kUpdateRun;
    }
    if (opt->blCheckMode) return Mode::kRefusedCheckMode;
    if (opt->blRecoverCheck) return Mode::kRecoverCheck;
    if (opt->blSoftCheck) return Mode::kSoftCheck;
    if (opt->blHookPre) return Mode::kHookPre;
    if (opt->blHookPost) return Mode::kHookPost;
    return Mode::kUpdateRun;
}

// The update run changes the flash, its backup, the staged names and the
// migration copy; the check of the system on disk mounts and unmounts the
// system partition on "/tmpRoot", where the run makes that copy. The
// recovery check and the soft check only read what an update works on, and
// the hooks carry no action on it: they run beside an update.
bool TakesRunLock(Mode mode) { return mode == Mode::kUpdateRun || mode == Mode::kCheckSystemOnDisk; }

void DisableNcq() {
    const char *ncqScript = "/usr/zorv/etc/rc.d/J30DisableNCQ.sh";
    if (access(ncqScript, F_OK) == 0 && system(ncqScript) == 0)
        syslog(LOG_ERR, "%s:%d Disable NCQ done", __FILE_NAME__, __LINE__);
}

int RunMode(Mode mode, const UPDT_OPTIONS *opt, const char *argv0) {
    switch (mode) {
    case Mode::kCheckSystemOnDisk:
        return UPDTCheckSystemOnDisk();
    case Mode::kRefusedCheckMode:
        syslog(LOG_ERR, "%s:%d Bad parameters: is network install: %d", __FILE_NAME__, __LINE__, gblNetInstall);
        return -1;
    case Mode::kRecoverCheck:
        return UPDTCheckRecoverPatch(opt);
    case Mode::kSoftCheck:
        return UPDTSoftCheck();
    case Mode::kHookPre:
        return UPDTHookRun(1);
    case Mode::kHookPost:
        return UPDTHookRun(0);
    case Mode::kUpdateRun:
        break;
    }
    return UPDTUpdateRun(opt, argv0);
}

}  // namespace

int main(int argc, char **argv) {
    // What the run and the programs it starts make (the progress file and
    // the update log, the staged files, the migration copy, the flash
    // backup, mount points) gets the same modes whoever started it: nobody
    // else may write them, and everyone may read them, as the programs that
    // show the progress and the next boot need.
    umask(022);
    // Every child the updater starts is waited for. A SIGCHLD that the parent
    // left ignored survives exec and would make the kernel discard their
    // statuses, so copies and verifications would fail at random.
    struct sigaction childDefault = {};
    childDefault.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &childDefault, nullptr);

    gblBootPartitionsExist = ZORVBootPartitionsExist();
    gblEmmcBoot = VLIBCConfKeyIsYes("support_emmc_boot");
    syslog(LOG_ERR, "%s:%d Start of the updater...", __FILE_NAME__, __LINE__);
    snprintf(gszLanguage, sizeof(gszLanguage), "%s", "enu");
    snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");

    UPDT_OPTIONS opt = {};
    int parsed = ParseOptions(argc, argv, &opt);
    if (parsed < 0) return parsed;  // logged by the error itself
    if (parsed == 0) {
        UPDTLog("Start of the update...");
        return 0;
    }

    bool installer = access("/initrd", F_OK) != 0;
    Mode mode = ChooseMode(&opt, installer);
    // Held until the process exits. A run that finds it held leaves every
    // file as it was, the update log too: the update that holds it is the
    // one that log and the progress line tell of.
    vlibc::Descriptor runLock;
    if (TakesRunLock(mode)) {
        runLock.reset(UPDTTakeRunLock());
        if (!runLock.ok()) return -1;
    }
    UPDTLog("Start of the update...");
    if (installer) {
        gblNetInstall = 1;
        DisableNcq();
    }
    return RunMode(mode, &opt, argv[0]);
}
