// The partition tool's line parser: RCPartitionConfigs runs "/sbin/sfdisk",
// here a stand-in of the harness's own (inside the sandbox) that records its
// arguments and prints the input's bytes. The answer is compared with the
// field layout of the partition's line read here: device, start, end,
// sectors, Id and at least one more column, blank-separated.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "zorv.h"

namespace {

std::string gDir;

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Digits of the base only, and a value that fits.
bool Number(const std::string &field, int base, unsigned long long *value) {
    if (field.empty()) return false;
    for (char c : field)
        if (!(base == 16 ? isxdigit(static_cast<unsigned char>(c)) : isdigit(static_cast<unsigned char>(c))))
            return false;
    errno = 0;
    *value = strtoull(field.c_str(), nullptr, base);
    return errno != ERANGE;
}

struct Want {
    bool ok = false;
    unsigned long long start = 0, sectors = 0, id = 0;
};

// The first line as the tool's output gives it: at most 255 characters; a
// line feed is an ordinary character, so the Id must be followed by a blank.
Want ModelLine(const std::string &output) {
    std::string line = output.substr(0, output.find('\n') == std::string::npos ? output.size() : output.find('\n') + 1);
    line = line.substr(0, 255);
    line = line.c_str();
    Want w;
    size_t p = 0;
    while (p < line.size() && !Blank(line[p])) ++p;  // the device name
    std::string fields[4];
    for (auto &field : fields) {
        while (p < line.size() && Blank(line[p])) ++p;
        size_t start = p;
        while (p < line.size() && !Blank(line[p])) ++p;
        if (p >= line.size()) return w;  // runs to the end of the line
        field = line.substr(start, p - start);
    }
    if (!Number(fields[0], 10, &w.start) || !Number(fields[2], 10, &w.sectors) || w.sectors > INT64_MAX ||
        !Number(fields[3], 16, &w.id) || w.id > INT_MAX)
        return w;
    w.ok = true;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::RequireSandbox();
    gDir = fuzz::WorkDir("partition_line");
    // The partition tool of the appliance, as this harness's stand-in.
    unlink("/sbin/sfdisk");
    fuzz::WriteBytes("/sbin/sfdisk",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + gDir + "/args\nexec /bin/cat " + gDir + "/output\n", 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::RestartCallsAfterTimer();
    FuzzedDataProvider in(data, size);
    int partNo = in.ConsumeIntegralInRange<int>(-2, 200);
    std::string disk = in.ConsumeBool() ? "/dev/sda" : in.ConsumeRandomLengthString(70).c_str();
    std::string output = in.ConsumeRemainingBytesAsString();
    fuzz::WriteBytes(gDir + "/output", output);
    unlink((gDir + "/args").c_str());

    uint64_t start = 0x5a5a;
    int id = 0x5a5a;
    int64_t got = RCPartitionConfigs(partNo, disk.c_str(), &start, &id);
    std::string name = disk.compare(0, 5, "/dev/") == 0 ? disk.substr(5) : disk;
    bool asked = partNo > 0 && ("/dev/" + name).size() < 64;
    FUZZ_CHECK(appliance::Exists(gDir + "/args") == asked);
    if (!asked) {
        FUZZ_CHECK(got == -1 && start == 0x5a5a && id == 0x5a5a);
        return 0;
    }
    std::string args = appliance::ReadFile(gDir + "/args");
    FUZZ_CHECK(args == "-l\n-uS\n-N" + std::to_string(partNo) + "\n/dev/" + name + "\n");
    Want want = ModelLine(output);
    if (!want.ok) {
        FUZZ_CHECK(got == -1 && start == 0x5a5a && id == 0x5a5a);
        return 0;
    }
    FUZZ_CHECK(got == static_cast<int64_t>(want.sectors));
    FUZZ_CHECK(start == want.start && id == static_cast<int>(want.id));
    return 0;
}
