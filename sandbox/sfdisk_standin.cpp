// sfdisk: the sandbox's stand-in for the appliance's partition tool.
//
// The appliance's "/sbin/sfdisk -l -uS -N<n> /dev/<disk>" prints the line of
// partition n as its first output line: device, start, end, sector count,
// type Id (hex) and the type's name, separated by blanks. This machine's
// sfdisk prints a different listing, so the stand-in reads the disk's real
// partition table through its JSON dump and prints the appliance's line.
// A partition that the table does not hold prints nothing and exits 1.
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#ifndef OVX_REAL_SFDISK
#error "OVX_REAL_SFDISK names this machine's own sfdisk inside the sandbox"
#endif

namespace {

const char *TypeName(const std::string &id) {
    if (id == "83") return "Linux";
    if (id == "82") return "Linux swap / Solaris";
    if (id == "fd") return "Linux raid autodetect";
    if (id == "5" || id == "f") return "Extended";
    if (id == "c" || id == "b") return "W95 FAT32";
    return "Unknown";
}

std::string ReadAll(FILE *fp) {
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) text.append(buf, n);
    return text;
}

// Quoted for /bin/sh: the disk path comes from the command line.
std::string Quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

int Usage() {
    fprintf(stderr, "usage: sfdisk -l -uS -N<partition> <disk>\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5 || strcmp(argv[1], "-l") != 0 || strcmp(argv[2], "-uS") != 0 || strncmp(argv[3], "-N", 2) != 0)
        return Usage();
    char *end = nullptr;
    long partNo = strtol(argv[3] + 2, &end, 10);
    if (end == argv[3] + 2 || *end != '\0' || partNo < 1) return Usage();
    std::string disk = argv[4];

    std::string command = std::string(OVX_REAL_SFDISK) + " --json " + Quote(disk) + " 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 1;
    std::string dump = ReadAll(pipe);
    if (pclose(pipe) != 0) return 1;

    json_object *root = json_tokener_parse(dump.c_str());
    json_object *table = nullptr, *parts = nullptr;
    int status = 1;
    if (root != nullptr && json_object_object_get_ex(root, "partitiontable", &table) &&
        json_object_object_get_ex(table, "partitions", &parts) && json_object_is_type(parts, json_type_array)) {
        std::string plain = disk + std::to_string(partNo), withP = disk + "p" + std::to_string(partNo);
        for (size_t i = 0; i < json_object_array_length(parts); ++i) {
            json_object *p = json_object_array_get_idx(parts, i), *node, *start, *size, *type;
            if (!json_object_object_get_ex(p, "node", &node) || !json_object_object_get_ex(p, "start", &start) ||
                !json_object_object_get_ex(p, "size", &size) || !json_object_object_get_ex(p, "type", &type))
                continue;
            std::string name = json_object_get_string(node);
            if (name != plain && name != withP) continue;
            unsigned long long first = static_cast<unsigned long long>(json_object_get_int64(start));
            unsigned long long count = static_cast<unsigned long long>(json_object_get_int64(size));
            std::string id = json_object_get_string(type);
            printf("%s %llu %llu %llu %s %s\n", name.c_str(), first, count ? first + count - 1 : first, count,
                   id.c_str(), TypeName(id));
            status = 0;
            break;
        }
    }
    json_object_put(root);
    return status;
}
