// Helper of bench/checksum.sh: makes a directory's "checksum.zorv" as the
// updater's writer does, and verifies a directory once.
//
//   checksum_bench write DIR     one line per regular file of DIR
//   checksum_bench verify DIR    exit 0 when DIR matches its checksum file
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zorv.h"

namespace {

int Write(const char *szDir) {
    if (chdir(szDir) != 0) return perror(szDir), 1;
    std::vector<std::string> names;
    DIR *d = opendir(".");
    if (d == nullptr) return perror(szDir), 1;
    while (dirent *e = readdir(d))
        if (e->d_type == DT_REG && strcmp(e->d_name, "checksum.zorv") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    FILE *out = fopen("checksum.zorv", "w");
    if (out == nullptr) return perror("checksum.zorv"), 1;
    for (const auto &name : names) {
        FILE *cksum = VLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", name.c_str(), nullptr);
        char line[512] = {};
        bool got = cksum != nullptr && fgets(line, sizeof line, cksum) != nullptr;
        if (cksum == nullptr || VLIBCProcPclose(cksum) != 0 || !got) return fprintf(stderr, "cksum %s failed\n", name.c_str()), 1;
        line[strcspn(line, "\n")] = '\0';
        int offset = -1, sum = 0, size = 0;
        if (ChecksumSampleGet(name.c_str(), &offset, &sum, &size) != 0) return fprintf(stderr, "sample %s failed\n", name.c_str()), 1;
        fprintf(out, "%s %ld %ld\n", line, static_cast<long>(size) + offset, static_cast<long>(sum));
    }
    return fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "write") == 0) return Write(argv[2]);
    if (argc == 3 && strcmp(argv[1], "verify") == 0) {
        int rc = ChecksumDirVerify(argv[2]);
        if (rc != 0) fprintf(stderr, "verify %s: 0x%04X\n", argv[2], rc);
        return rc == 0 ? 0 : 1;
    }
    fprintf(stderr, "usage: checksum_bench write|verify DIR\n");
    return 2;
}
