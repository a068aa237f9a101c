// Mount-table lines and volume paths. The harness shows a file of its own as
// "/proc/mounts" to itself (a bind mount inside the sandbox) and rewrites it
// for every input; FSInfoGetAll, FSInfoGet and ZORVFSPathEnum read it, and
// their records and lists are compared with the same walk made here over
// the entries as libc reads them. ZORVVolumePathParse is compared with a
// model of its prefix table, ZORVVolumePathParseEx with the scanf patterns
// that define it (where no number overflows an int).
#include <fuzzer/FuzzedDataProvider.h>
#include <mntent.h>
#include <sys/mount.h>
#include <sys/statfs.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zorv.h"

namespace {

// Path of the file bind-mounted over this process's mount table. It is set once at startup and
// rewritten for every input.
std::string gTable;

struct Entry {
    std::string fsname, dir, type, opts;
};

// Reads the table through glibc's getmntent_r with a 4096-byte line buffer. The model expects the
// library to leave out "aufs" entries as well.
std::vector<Entry> ReadEntries() {
    std::vector<Entry> entries;
    FILE *fp = setmntent(gTable.c_str(), "r");
    FUZZ_CHECK(fp != nullptr);
    char line[4096];
    struct mntent e;
    while (getmntent_r(fp, &e, line, sizeof(line)) != nullptr)
        if (strcmp(e.mnt_type, "aufs") != 0) entries.push_back({e.mnt_fsname, e.mnt_dir, e.mnt_type, e.mnt_opts});
    endmntent(fp);
    return entries;
}

// Mirrors a copy into a field of `cb` bytes that ends in NUL: at most cb - 1 characters are kept.
// For example, a 300-character path with cb 256 keeps 255.
std::string Cut(const std::string &s, size_t cb) { return s.substr(0, cb - 1); }

// The type code of a mount, or -1 when it gets no record.
int TypeOf(const std::string &type, const std::string &path) {
    if (type == "ext4") return FS_TYPE_EXT4;
    if (type == "fuse.glusterfs") return FS_TYPE_GLUSTERFS;
    struct statfs st;
    if (statfs(path.c_str(), &st) != 0) return -1;
    switch (static_cast<uint32_t>(st.f_type)) {
        case 0x4D44: return FS_TYPE_VFAT;
        case 0xEF53: case 0x01021994: return FS_TYPE_EXT3;
        case 0x9123683E: return FS_TYPE_BTRFS;
        case 0x2FC12FC1: return FS_TYPE_ZFS;
        case 0x5346544E: case 0x65735546: return FS_TYPE_NTFS;
        case 0xFF534D42: return FS_TYPE_CIFS;
        case 0x482B: return FS_TYPE_HFSPLUS;
        case 0x9660: return FS_TYPE_ISO9660;
        case 0x15013346: return FS_TYPE_UDF;
        case 0x24051905: return FS_TYPE_UBIFS;
        case 0x61756673: return FS_TYPE_AUFS;
        case 0x6969: return FS_TYPE_NFS;
        case 0x2011BAB0: return FS_TYPE_EXFAT;
        default: return -1;
    }
}

struct Record {
    std::string path, device;
    int status, type;
};

// Walks the entries in table order. For each entry, it looks for a matching item, starting at the
// slot matched last and wrapping around. For example, with items {"/a","/b","/a"} and entries /b
// then /a, /b fills slot 1 and /a fills slot 2, leaving slot 0 empty. A repeated entry lands in
// the same slot again and replaces its record.
std::vector<std::optional<Record>> ModelInfo(const std::vector<Entry> &entries, const std::vector<std::string> &items) {
    std::vector<std::optional<Record>> slots(items.size());
    size_t from = 0;
    for (const auto &e : entries) {
        std::optional<size_t> slot;
        for (size_t step = 0; step < items.size() && !slot; ++step)
            if (items[(from + step) % items.size()] == e.dir) slot = (from + step) % items.size();
        if (!slot) continue;
        from = *slot;
        // Status 2 means the options begin with "ro" or contain "corrupt"; every other mount gets
        // 1. For example, "rw,corrupt" gives 2.
        int status = e.opts.compare(0, 2, "ro") == 0 || e.opts.find("corrupt") != std::string::npos ? 2 : 1;
        struct statfs st;
        int type = statfs(items[*slot].c_str(), &st) == 0 ? TypeOf(e.type, items[*slot]) : -1;
        // A later entry whose type cannot be read erases a record that an earlier entry made for
        // the same slot.
        if (type < 0) slots[*slot].reset();
        else slots[*slot] = Record{Cut(items[*slot], 256), Cut(e.fsname, 256), status, type};
    }
    return slots;
}

void CheckInfo(const std::vector<Entry> &entries, const std::vector<std::string> &items) {
    // The item list is built with the library's own list, as FSInfoGetAll takes it.
    VLIBC_LIST *list = VLIBCListAlloc(0);
    for (const auto &item : items) FUZZ_CHECK(VLIBCListAppend(&list, item.c_str()) >= 0);
    FS_INFO **array = nullptr;
    int got = FSInfoGetAll(list, &array);
    auto want = ModelInfo(entries, items);
    int filled = 0;
    // The array has one slot per item, and a slot is null where the model has no record.
    FUZZ_CHECK(got >= 0 && array != nullptr);
    for (size_t i = 0; i < items.size(); ++i) {
        FUZZ_CHECK((array[i] != nullptr) == want[i].has_value());
        if (!want[i]) continue;
        ++filled;
        FUZZ_CHECK(want[i]->path == array[i]->szMountPath);
        FUZZ_CHECK(want[i]->device == array[i]->szDevice);
        FUZZ_CHECK(want[i]->status == array[i]->iStatus);
        FUZZ_CHECK(want[i]->type == array[i]->fsType);
        FUZZ_CHECK(array[i]->ullAvailSize <= array[i]->ullTotalSize);
        FSInfoFree(array[i]);
    }
    // The count returned is the number of filled slots.
    FUZZ_CHECK(got == filled);
    free(array);
    VLIBCListFree(list);

    if (items.empty()) return;
    // The pointer is seeded non-null, so that a missing record is proven to be written as null.
    FS_INFO *info = reinterpret_cast<FS_INFO *>(1);
    got = FSInfoGet(items[0].c_str(), &info);
    auto one = ModelInfo(entries, {items[0]});
    FUZZ_CHECK(got == (one[0] ? 1 : 0));
    FUZZ_CHECK((info != nullptr) == one[0].has_value());
    if (one[0]) FUZZ_CHECK(one[0]->device == info->szDevice);
    FSInfoFree(info);
}

// A null filter keeps every entry. The prefix compares the first strlen(prefix) bytes of the
// directory, so an empty prefix matches all. Non-zero flags keep only entries whose options begin
// with a selected "ro" or "rw", so options beginning with neither are dropped. Table order and
// duplicates are kept.
void CheckPathEnum(const std::vector<Entry> &entries, const FS_PATH_FILTER *filter) {
    std::vector<std::string> want;
    for (const auto &e : entries) {
        if (filter != nullptr) {
            if (filter->szPrefix != nullptr && e.dir.compare(0, strlen(filter->szPrefix), filter->szPrefix) != 0)
                continue;
            bool ro = e.opts.compare(0, 2, "ro") == 0, rw = e.opts.compare(0, 2, "rw") == 0;
            if (filter->flags != 0 && !((filter->flags & FS_PATH_FILTER_RO) && ro) &&
                !((filter->flags & FS_PATH_FILTER_RW) && rw))
                continue;
        }
        want.push_back(e.dir);
    }
    VLIBC_LIST *list = VLIBCListAlloc(0);
    FUZZ_CHECK(ZORVFSPathEnum(filter, &list) == 0);
    FUZZ_CHECK(list->nItem == static_cast<int>(want.size()));
    for (size_t i = 0; i < want.size(); ++i) FUZZ_CHECK(want[i] == VLIBCListGet(list, static_cast<int>(i)));
    VLIBCListFree(list);
}

// A number as "%d" and atoi read it: blanks, a sign, digits. False without
// digits; `overflow` when it does not fit an int.
bool Number(const char *&p, int *value, bool *overflow) {
    // On failure the caller's pointer is left where it was.
    const char *s = p;
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    bool negative = *s == '-';
    if (*s == '+' || *s == '-') ++s;
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
    long long n = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); ++s) {
        n = n * 10 + (*s - '0');
        // The loop lets the magnitude reach INT_MAX + 1 so that INT_MIN fits. For example,
        // "-2147483648" is read, while "2147483648" overflows at the check below.
        if (n > static_cast<long long>(INT_MAX) + 1) {
            *overflow = true;
            return false;
        }
    }
    if (!negative && n > INT_MAX) {
        *overflow = true;
        return false;
    }
    *value = static_cast<int>(negative ? -n : n);
    p = s;
    return true;
}

// Longer prefixes are listed before "/volume" so that, for example, "/volumeUSB3" takes the USB
// row. Only the first matching row decides. In the digit rows, everything up to the first '/' must
// be a digit: "/volume12/x" passes, "/volume1a" does not. Without digits the number stays 0, so
// "/volume" alone is expected to give volume 0 of type 1.
void CheckVolumePath(const std::string &path) {
    static constexpr struct {
        const char *prefix;
        int type;
        bool digits;
    } kRows[] = {{"/volumeX", 2, true}, {"/volumeUSB", 4, false}, {"/volumeSATA", 8, false},
                 {"/volumeGluster", 64, false}, {"/volume", 1, true}};
    int wantResult = 0, wantNum = 0, wantType = 0;
    for (const auto &row : kRows) {
        if (path.compare(0, strlen(row.prefix), row.prefix) != 0) continue;
        std::string rest = path.substr(strlen(row.prefix));
        bool ok = true;
        if (row.digits)
            for (char c : rest) {
                if (c == '/') break;
                if (!isdigit(static_cast<unsigned char>(c))) ok = false;
            }
        int n = 0;
        bool overflow = false;
        const char *p = rest.c_str();
        Number(p, &n, &overflow);
        if (ok && !overflow) {
            wantResult = 1;
            wantNum = n;
            wantType = row.type;
        }
        break;
    }
    // The fields are seeded with -77 to show that a refused path leaves them untouched.
    VOLUME_PATH_INFO info = {-77, -77};
    FUZZ_CHECK(ZORVVolumePathParse(path.c_str(), &info) == wantResult);
    if (wantResult == 1) FUZZ_CHECK(info.iVolNum == wantNum && info.volType == wantType);
    else FUZZ_CHECK(info.iVolNum == -77 && info.volType == -77);
}

// Is there a number anywhere in the path that would overflow "%d"?
bool AnyOverflow(const std::string &path) {
    // Every position is tried as a start, so an overflowing digit run anywhere, even after blanks
    // or a sign, counts.
    for (const char *p = path.c_str(); *p; ++p) {
        int n;
        bool overflow = false;
        const char *q = p;
        Number(q, &n, &overflow);
        if (overflow) return true;
    }
    return false;
}

void CheckVolumePathEx(const std::string &path) {
    VOLUME_MOUNT_INFO info;
    // The record is filled with 0x5a, so a mount point left without its NUL shows up in the
    // strnlen check.
    memset(&info, 0x5a, sizeof(info));
    int got = ZORVVolumePathParseEx(path.c_str(), &info);
    FUZZ_CHECK(got == 0 || got == -1);
    if (got == 0) FUZZ_CHECK(strnlen(info.szMountPoint, sizeof(info.szMountPoint)) < sizeof(info.szMountPoint));
    const char *s = path.c_str();
    // scanf's "%d" has no defined answer there; the parser refuses such
    // numbers where it reads them.
    if (AnyOverflow(path)) return;
    int n, m, a, b;
    std::vector<char> part(path.size() + 1);
    char buf[4096 + 256];
    int type = 0;
    // sscanf counts only assigned conversions, so the text after the last %d need not match.
    // "/volume7" alone gives n = 7, and "/volume1.snap_2/x" would also satisfy the plain pattern
    // below. That is why the snapshot pattern is tried first.
    if (sscanf(s, "/volume%d.snap_%d/%*s", &n, &m) == 2) {
        snprintf(buf, sizeof(buf), "%s%d.snap_%d", "/volume", n, m), type = 1;
    } else if (sscanf(s, "/volume%d/%*s", &n) == 1) {
        snprintf(buf, sizeof(buf), "%s%d", "/volume", n), type = 1;
    } else if (sscanf(s, "/volumeGluster%d/%*s", &n) == 1) {
        snprintf(buf, sizeof(buf), "%s%d", "/volumeGluster", n), type = 64;
    } else if (sscanf(s, "/volumeX%d/%*s", &n) == 1) {
        snprintf(buf, sizeof(buf), "%s%d", "/volumeX", n), type = 2;
    } else if (sscanf(s, "/volumeUSB%d/usbshare%d-%d/%*s", &n, &a, &b) == 3) {
        snprintf(buf, sizeof(buf), "%s%d/%s%d-%d", "/volumeUSB", n, "usbshare", a, b), type = 4;
    } else if (sscanf(s, "/volumeUSB%d/%[^/]*/%*s", &n, part.data()) == 2 && strncmp(part.data(), "usbshare", 8) == 0) {
        if (strlen(part.data()) >= 4096) return;  // no share name is that long; refused
        snprintf(buf, sizeof(buf), "%s%d/%s", "/volumeUSB", n, part.data()), type = 4;
    } else if (sscanf(s, "/volumeSATA%d/satashare%d-%d/%*s", &n, &a, &b) == 3) {
        snprintf(buf, sizeof(buf), "%s%d/%s%d-%d", "/volumeSATA", n, "satashare", a, b), type = 8;
    } else if (sscanf(s, "/volumeSATA%d/%[^/]*/%*s", &n, part.data()) == 2 && strcmp(part.data(), "satashare") == 0) {
        snprintf(buf, sizeof(buf), "%s%d/%s", "/volumeSATA", n, "satashare"), type = 8;
    } else if (sscanf(s, "/volumeSATA/satashare%d-%d/%*s", &a, &b) == 2) {
        snprintf(buf, sizeof(buf), "%s/%s%d-%d", "/volumeSATA", "satashare", a, b), type = 8;
    } else if (strncmp(s, "/volumeSATA/satashare", 21) == 0) {
        snprintf(buf, sizeof(buf), "%s/%s", "/volumeSATA", "satashare"), type = 8;
    }
    // A mount point longer than its record is refused rather than cut.
    if (type == 0 || strlen(buf) >= sizeof(info.szMountPoint)) {
        FUZZ_CHECK(got == -1);
        return;
    }
    FUZZ_CHECK(got == 0 && info.volType == type && strcmp(info.szMountPoint, buf) == 0);
}

// These include an empty path and a directory that does not exist, so the no-match and
// failed-statfs cases come up. "/volume1" and the USB share are real mounts made at startup.
const char *const kItems[] = {"/", "/tmp", "/volume1", "/volume2", "/proc", "/dev", "/missing", "", "/volumeUSB1/usbshare"};
// The empty prefix matches every directory.
const char *const kPrefixes[] = {"/volume", "", "/", "/volumeUSB", "/tmp"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::RequireSandbox();
    gTable = fuzz::WorkDir("mount_table") + "/mounts";
    fuzz::WriteBytes(gTable, "");
    // These mounts give statfs real filesystems for two of the fixed items.
    appliance::MountVolume("/volume1", 16 << 20);
    appliance::MountVolume("/volumeUSB1/usbshare", 16 << 20);
    // "/proc/mounts" leads to this process's own table.
    std::string own = "/proc/" + std::to_string(getpid()) + "/mounts";
    FUZZ_CHECK(mount(gTable.c_str(), own.c_str(), nullptr, MS_BIND, nullptr) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::string> items;
    int nItems = in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < nItems; ++i) {
        uint8_t pick = in.ConsumeIntegral<uint8_t>();
        // Picks below 200 choose one of the fixed items. Otherwise a path of up to 300 bytes is
        // read, longer than the 256-byte record, so the cut is exercised.
        items.push_back(pick < 200 ? kItems[pick % std::size(kItems)] : in.ConsumeRandomLengthString(300).c_str());
    }
    uint8_t filterPick = in.ConsumeIntegral<uint8_t>();
    std::string ownPrefix = in.ConsumeRandomLengthString(12).c_str();
    // The low three bits choose the prefix: 0 means none, 1 means the input's own, and anything
    // else is kPrefixes[pick % 5]. Bits 4 and 5 give the flags. For example, pick 23 gives
    // "/volumeUSB" with flags 1.
    FS_PATH_FILTER filter = {filterPick % 8 == 0 ? nullptr
                             : filterPick % 8 == 1 ? ownPrefix.c_str()
                                                   : kPrefixes[filterPick % std::size(kPrefixes)],
                             (filterPick >> 4) & 3};
    std::string path = in.ConsumeRandomLengthString(400).c_str();
    // The rest of the input becomes the table, written before it is read back.
    std::string table = in.ConsumeRemainingBytesAsString();

    fuzz::WriteBytes(gTable, table);
    std::vector<Entry> entries = ReadEntries();
    CheckInfo(entries, items);
    // Low four bits of 15 pass no filter at all.
    CheckPathEnum(entries, filterPick % 16 == 15 ? nullptr : &filter);
    CheckVolumePath(path);
    CheckVolumePathEx(path);
    // Every mount directory of the table is a volume path to try as well.
    for (const auto &e : entries) {
        CheckVolumePath(e.dir);
        CheckVolumePathEx(e.dir);
    }
    return 0;
}
