// A record of a run's backups that the run cannot end: the way the tests
// reach the failure of a run at its very end, after everything was staged.
#pragma once

#include <string>

#include "appliance_support.h"
#include "updater_kept_backup.h"

// While it lives, "/usr/bin/cksum" is a stand-in that, once the run asks it
// for its staged tarball's checksum line, puts a directory with a file in it
// at the record's name: neither the clearing once the staging is whole nor
// the one at the run's end can remove it.
class RecordHeldAtTheChecksumLine {
public:
    RecordHeldAtTheChecksumLine()
        : real_(appliance::InstallStandIn(
              "/usr/bin/cksum", "#!/bin/sh\n/usr/libexec/ovx-sandbox/cksum \"$@\" || exit\n"
                                "case \"$3\" in ZorvUpgrade.tar*) [ -f " UPDT_KEPT_RECORD_FILE " ] &&\n"
                                "  rm -f " UPDT_KEPT_RECORD_FILE " && mkdir -p " UPDT_KEPT_RECORD_FILE "/held ;; esac\n"
                                "exit 0\n")) {}
    ~RecordHeldAtTheChecksumLine() {
        appliance::InstallStandIn("/usr/bin/cksum", "#!/bin/sh\nexec " + real_ + " \"$@\"\n");
    }
    RecordHeldAtTheChecksumLine(const RecordHeldAtTheChecksumLine &) = delete;
    RecordHeldAtTheChecksumLine &operator=(const RecordHeldAtTheChecksumLine &) = delete;

private:
    std::string real_;
};
