// Issues the fixed-table flash requests on "/dev/mtd0" exactly as the
// updater does (the unit count as the argument's value, the tables by
// pointer) and prints what came back.
//
//   flashsim_msys_probe table | format UNITS | partition N0 ... N7
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    int fd = open("/dev/mtd0", O_RDWR);
    if (fd < 0) {
        printf("open %d\n", errno);
        return 1;
    }
    std::string verb = argv[1];
    int rc = -1;
    if (verb == "table") {
        uint32_t table[16] = {};
        rc = ioctl(fd, 0x80044d1a, table);
        if (rc == 0)
            for (uint32_t v : table) printf("%u ", v);
    } else if (verb == "format" && argc == 3) {
        rc = ioctl(fd, 0x40044d18, atoi(argv[2]));
    } else if (verb == "partition" && argc == 10) {
        uint32_t blocks[8];
        for (int i = 0; i < 8; ++i) blocks[i] = static_cast<uint32_t>(strtoul(argv[2 + i], nullptr, 0));
        rc = ioctl(fd, 0x40044d19, blocks);
    }
    printf("rc=%d errno=%d\n", rc, rc == 0 ? 0 : errno);
    close(fd);
    return rc == 0 ? 0 : 1;
}
