// Where a partition of a disk starts, its type and its size, from the first
// output line of the partition tool.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "zorv.h"

namespace {

constexpr const char *kPartitionTool = "/sbin/sfdisk";
constexpr int kLineBytes = 256;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated field; it must be followed by a blank on the same
// line (a field that runs to the end of the line is refused).
bool NextField(std::string_view &line, std::string_view *field) {
    size_t start = 0;
    while (start < line.size() && IsBlank(line[start])) ++start;
    size_t end = start;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    if (end >= line.size()) return false;
    *field = line.substr(start, end - start);
    line.remove_prefix(end);
    return true;
}

bool AllOf(std::string_view text, int (*pred)(int)) {
    if (text.empty()) return false;
    for (char c : text)
        if (!pred(static_cast<unsigned char>(c))) return false;
    return true;
}

// Unsigned numbers of the line, refused when not all digits or too large.
bool ToNumber(std::string_view text, int base, unsigned long long *value) {
    if (!AllOf(text, base == 16 ? isxdigit : isdigit)) return false;
    std::string copy(text);
    errno = 0;
    *value = strtoull(copy.c_str(), nullptr, base);
    return errno != ERANGE;
}

struct PartitionLine {
    unsigned long long start, sectors, id;
};

// Fields: device, start, end, sectors, Id, and at least one more column.
bool ParseLine(std::string_view line, PartitionLine *out) {
    size_t deviceEnd = 0;
    while (deviceEnd < line.size() && !IsBlank(line[deviceEnd])) ++deviceEnd;
    line.remove_prefix(deviceEnd);
    std::string_view start, end, sectors, id;
    if (!NextField(line, &start) || !NextField(line, &end) || !NextField(line, &sectors) || !NextField(line, &id))
        return false;
    return ToNumber(start, 10, &out->start) && ToNumber(sectors, 10, &out->sectors) &&
           out->sectors <= static_cast<unsigned long long>(INT64_MAX) && ToNumber(id, 16, &out->id) &&
           out->id <= static_cast<unsigned long long>(INT_MAX);
}

}  // namespace

extern "C" int64_t RCPartitionConfigs(int iPartNo, const char *szDisk, uint64_t *pullStartSector, int *piId) {
    if (szDisk == nullptr || iPartNo <= 0) return -1;
    if (strncmp(szDisk, "/dev/", 5) == 0) szDisk += 5;
    char szPart[64], szDevice[64];
    snprintf(szPart, sizeof(szPart), "-N%d", iPartNo);
    int len = snprintf(szDevice, sizeof(szDevice), "/dev/%s", szDisk);
    // Cut, the name would ask another disk.
    if (len < 0 || static_cast<size_t>(len) >= sizeof(szDevice)) return -1;

    FILE *fp = VLIBCProcPopen(kPartitionTool, "r", "-l", "-uS", szPart, szDevice, nullptr);
    if (fp == nullptr) return -1;
    char line[kLineBytes] = {};
    PartitionLine part = {};
    bool parsed = VLIBCProcFgets(line, sizeof(line), fp) != nullptr && ParseLine(line, &part);
    VLIBCProcPclose(fp);
    if (!parsed) return -1;
    if (pullStartSector != nullptr) *pullStartSector = part.start;
    if (piId != nullptr) *piId = static_cast<int>(part.id);
    return static_cast<int64_t>(part.sectors);
}
