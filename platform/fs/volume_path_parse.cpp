// Volume paths: the number and kind of a volume mount point ("/volume1",
// "/volumeUSB2/usbshare", ...), and the volume mount point above a path.
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <string>
#include <string_view>

#include "zorv.h"

namespace {

// A decimal number in the manner of "%d" and atoi (leading blanks, a sign,
// digits), refused when it does not fit an int instead of wrapping.
enum class Number { kNone, kOk, kOverflow };

Number ParseInt(std::string_view &text, int *value) {
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    size_t firstDigit = i;
    long long n = 0;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
        n = n * 10 + (text[i] - '0');
        if (n > static_cast<long long>(INT_MAX) + 1) return Number::kOverflow;
    }
    if (i == firstDigit) return Number::kNone;
    if (!negative && n > INT_MAX) return Number::kOverflow;
    *value = static_cast<int>(negative ? -n : n);
    text.remove_prefix(i);
    return Number::kOk;
}

bool Literal(std::string_view &text, std::string_view lit) {
    if (text.substr(0, lit.size()) != lit) return false;
    text.remove_prefix(lit.size());
    return true;
}

void NotSupported(const char *path) {
    syslog(LOG_DEBUG, "%s:%d NOT supported volume path: %s", __FILE_NAME__, __LINE__, path);
}

struct Prefix {
    const char *text;
    int type;
    bool digitsOnly;
};

constexpr Prefix kPrefixes[] = {
    {"/volumeX", VOLUME_PATH_TYPE_VOLUMEX, true},      {"/volumeUSB", VOLUME_PATH_TYPE_USB, false},
    {"/volumeSATA", VOLUME_PATH_TYPE_SATA, false},     {"/volumeGluster", VOLUME_PATH_TYPE_GLUSTER, false},
    {"/volume", VOLUME_PATH_TYPE_VOLUME, true},
};

bool DigitsUpToSlash(std::string_view rest) {
    for (char c : rest) {
        if (c == '/') break;
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

extern "C" int ZORVVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo) {
    if (szPath == nullptr || pInfo == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string_view path = szPath;
    for (const auto &prefix : kPrefixes) {
        std::string_view rest = path;
        if (!Literal(rest, prefix.text)) continue;
        if (prefix.digitsOnly && !DigitsUpToSlash(rest)) break;
        int number = 0;
        if (ParseInt(rest, &number) == Number::kOverflow) break;
        pInfo->iVolNum = number;
        pInfo->volType = prefix.type;
        return 1;
    }
    NotSupported(szPath);
    return 0;
}

namespace {

// The scan of one path against the rows of volume mount points. Each row
// reads the numbers and the component of its pattern; a row matches when all
// of them were read, whatever follows them.
class MountPointScan {
public:
    explicit MountPointScan(const char *path) : path_(path) {}

    // The mount point, or an empty string when no row matches; `overflow`
    // when a number in the path does not fit an int.
    std::string Find(int *type) {
        int n = 0, m = 0, a = 0, b = 0;
        std::string part;
        if (Row("/volume", &n, ".snap_", &m)) return Done(type, VOLUME_PATH_TYPE_VOLUME, "/volume%d.snap_%d", n, m);
        if (Row("/volume", &n)) return Done(type, VOLUME_PATH_TYPE_VOLUME, "/volume%d", n);
        if (Row("/volumeGluster", &n)) return Done(type, VOLUME_PATH_TYPE_GLUSTER, "/volumeGluster%d", n);
        if (Row("/volumeX", &n)) return Done(type, VOLUME_PATH_TYPE_VOLUMEX, "/volumeX%d", n);
        if (Row("/volumeUSB", &n, "/usbshare", &a, "-", &b))
            return Done(type, VOLUME_PATH_TYPE_USB, "/volumeUSB%d/usbshare%d-%d", n, a, b);
        if (RowWithPart("/volumeUSB", &n, &part) && part.compare(0, 8, "usbshare") == 0)
            return Done(type, VOLUME_PATH_TYPE_USB, "/volumeUSB%d/%s", n, part.c_str());
        if (Row("/volumeSATA", &n, "/satashare", &a, "-", &b))
            return Done(type, VOLUME_PATH_TYPE_SATA, "/volumeSATA%d/satashare%d-%d", n, a, b);
        if (RowWithPart("/volumeSATA", &n, &part) && part == "satashare")
            return Done(type, VOLUME_PATH_TYPE_SATA, "/volumeSATA%d/satashare", n);
        if (Row("/volumeSATA/satashare", &a, "-", &b))
            return Done(type, VOLUME_PATH_TYPE_SATA, "/volumeSATA/satashare%d-%d", a, b);
        if (std::string_view(path_).substr(0, 21) == "/volumeSATA/satashare")
            return Done(type, VOLUME_PATH_TYPE_SATA, "/volumeSATA/satashare");
        return {};
    }

    bool overflow = false;

private:
    // Literal, number, literal, number, ... as far as given.
    bool Row(const char *lit1, int *n1, const char *lit2 = nullptr, int *n2 = nullptr, const char *lit3 = nullptr,
             int *n3 = nullptr) {
        std::string_view rest = path_;
        return Step(rest, lit1, n1) && (lit2 == nullptr || Step(rest, lit2, n2)) &&
               (lit3 == nullptr || Step(rest, lit3, n3));
    }

    // Literal, number, '/', then one path component (up to the next '/').
    bool RowWithPart(const char *lit, int *n, std::string *part) {
        std::string_view rest = path_;
        if (!Step(rest, lit, n) || !Literal(rest, "/")) return false;
        size_t len = rest.find('/');
        if (len == std::string_view::npos) len = rest.size();
        // A component longer than any real share name is no volume path.
        if (len == 0 || len >= kMaxComponent) return false;
        part->assign(rest.substr(0, len));
        return true;
    }

    bool Step(std::string_view &rest, const char *lit, int *n) {
        if (!Literal(rest, lit)) return false;
        Number r = ParseInt(rest, n);
        if (r == Number::kOverflow) overflow = true;
        return r == Number::kOk;
    }

    template <typename... Args>
    std::string Done(int *type, int t, const char *format, Args... args) {
        char buf[sizeof(VOLUME_MOUNT_INFO::szMountPoint)];
        int len = snprintf(buf, sizeof(buf), format, args...);
        // A mount point cut to its buffer would name another directory.
        if (len < 0 || static_cast<size_t>(len) >= sizeof(buf)) return {};
        *type = t;
        return buf;
    }

    static constexpr size_t kMaxComponent = 4096;
    const char *path_;
};

}  // namespace

extern "C" int ZORVVolumePathParseEx(const char *szPath, VOLUME_MOUNT_INFO *pInfo) {
    if (szPath == nullptr || pInfo == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    MountPointScan scan(szPath);
    int type = 0;
    std::string mountPoint = scan.Find(&type);
    if (mountPoint.empty() || scan.overflow) return -1;
    snprintf(pInfo->szMountPoint, sizeof(pInfo->szMountPoint), "%s", mountPoint.c_str());
    pInfo->volType = type;
    return 0;
}
