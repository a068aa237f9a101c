// Setting one key of a key=value file. An existing file is rewritten whole
// through a temporary file in the same directory that is synced, given the
// old owner and mode and renamed over it, so readers see the old file or the
// new one, never a part; a power cut after success keeps the new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "key_value_file.h"
#include "key_value_line.h"
#include "vlibc.h"

using namespace vlibc::keyvalue;

namespace {

constexpr const char *kDefaultFormat = "%s=%s\n";
constexpr char kTempSuffix[] = ".XXXXXX";
constexpr size_t kMaxTempName = 4096;  // with its NUL
constexpr size_t kMaxFile = kMaxTempName - sizeof(kTempSuffix);  // 4088
constexpr size_t kMaxFormat = 4093;

bool WriteLine(FILE *fp, const char *szFormat, const char *szKey, const char *szValue) {
    return fprintf(fp, szFormat, szKey, szValue) >= 0;
}

// Makes a rename or a creation in the directory of `szFile` durable.
bool SyncDirectoryOf(const char *szFile) {
    char szDir[kMaxTempName];
    const char *slash = strrchr(szFile, '/');
    if (slash == nullptr) {
        strcpy(szDir, ".");
    } else {
        size_t cb = slash == szFile ? 1 : static_cast<size_t>(slash - szFile);
        memcpy(szDir, szFile, cb);
        szDir[cb] = '\0';
    }
    int fd = open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// A new file at the name, never through a link: with the mode that file
// creation gives (0666 less the umask).
int CreateNew(const char *szFile) {
    return open(szFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
}

// The owner of the link at the name; none when there is no link.
std::optional<uid_t> LinkOwner(const char *szFile) {
    struct stat st;
    if (lstat(szFile, &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    return st.st_uid;
}

// A missing file is created directly with its one line. A link that names
// no file is replaced like a link to a file is on a rewrite: the file it
// names is never created.
int CreateWithOneLine(const char *szFile, const char *szFormat, const char *szKey, const char *szValue) {
    int fd = CreateNew(szFile);
    if (fd < 0 && errno == EEXIST && LinkOwner(szFile) && unlink(szFile) == 0) fd = CreateNew(szFile);
    FILE *fp = fd < 0 ? nullptr : fdopen(fd, "w");
    if (fp == nullptr) {
        if (fd >= 0) close(fd);
        VLIBC_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }
    bool written = WriteLine(fp, szFormat, szKey, szValue);
    written = fflush(fp) == 0 && written;
    written = fsync(fileno(fp)) == 0 && written;
    written = fclose(fp) == 0 && written;
    if (!written || !SyncDirectoryOf(szFile)) {
        VLIBC_ERROR(VLIBC_ERR_WRITE);
        return -1;
    }
    return 1;
}

// The temporary file beside the one it replaces; removed unless committed.
class TempFile {
public:
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    TempFile() = default;
    ~TempFile() {
        if (fp_ != nullptr) fclose(fp_);
        if (*name_ != '\0' && !committed_) unlink(name_);
    }
    // False with VLIBC_ERR_OPEN recorded when it cannot be made.
    bool Create(const char *szFile) {
        snprintf(name_, sizeof(name_), "%s%s", szFile, kTempSuffix);
        int fd = mkostemp(name_, O_CLOEXEC);
        if (fd < 0) {
            *name_ = '\0';
            VLIBC_ERROR(VLIBC_ERR_OPEN);
            return false;
        }
        fp_ = fdopen(fd, "w");
        if (fp_ == nullptr) {
            close(fd);
            VLIBC_ERROR(VLIBC_ERR_OPEN);
            return false;
        }
        return true;
    }
    FILE *Stream() const { return fp_; }
    // Flushes, syncs, gives it the old file's owner and permission bits
    // (set-id and sticky bits included) and closes it.
    bool Finish(const struct stat &old) {
        int fd = fileno(fp_);
        bool ok = fflush(fp_) == 0 && fsync(fd) == 0 && fchown(fd, old.st_uid, old.st_gid) == 0 &&
                  fchmod(fd, old.st_mode & 07777) == 0;
        ok = fclose(fp_) == 0 && ok;
        fp_ = nullptr;
        return ok;
    }
    bool RenameOver(const char *szFile) {
        if (rename(name_, szFile) != 0) return false;
        committed_ = true;
        return true;
    }

private:
    char name_[kMaxTempName] = {};
    FILE *fp_ = nullptr;
    bool committed_ = false;
};

// Copies `old` into `out` with the key set: the first line of the key is
// replaced (keeping its key text as written), later ones are dropped, and
// the key is appended when no line has it. Returns 0, or the error code.
int CopyWithKey(FILE *old, FILE *out, const char *szKey, const char *szValue, const char *szFormat) {
    LineReader reader(old);
    bool matched = false, lastLineOpen = false;
    KeyLine kl;
    while (reader.Next()) {
        char *line = reader.Line();
        lastLineOpen = reader.Length() > 0 && line[reader.Length() - 1] != '\n';
        bool written;
        if (!LineHasKey(reader.View(), szKey, &kl)) {
            written = fwrite(line, 1, reader.Length(), out) == reader.Length();
        } else if (matched) {
            continue;
        } else {
            matched = true;
            std::string_view keyText = kl.keyField;
            if (keyText.ends_with('\n')) keyText.remove_suffix(1);
            // The line is not needed any more: cut it after its key text.
            line[keyText.data() - line + keyText.size()] = '\0';
            written = WriteLine(out, szFormat, keyText.data(), szValue);
        }
        if (!written) return VLIBC_ERR_WRITE;
    }
    if (reader.OutOfMemory()) return VLIBC_ERR_OUT_OF_MEMORY;
    if (reader.Failed()) return VLIBC_ERR_WRITE;
    if (!matched) {
        if (lastLineOpen && fputc('\n', out) == EOF) return VLIBC_ERR_WRITE;
        if (!WriteLine(out, szFormat, szKey, szValue)) return VLIBC_ERR_WRITE;
    }
    return 0;
}

}  // namespace

extern "C" int VLIBCFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue,
                                    const char *szFormat) {
    if (szFormat == nullptr) szFormat = kDefaultFormat;
    // A line feed in the key or value would add a line of its own to a file
    // that other programs read.
    if (szFile == nullptr || szKey == nullptr || szValue == nullptr || strlen(szFile) > kMaxFile ||
        strlen(szFormat) > kMaxFormat || strchr(szKey, '\n') != nullptr || strchr(szValue, '\n') != nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // A FIFO or a device at the name must not block the caller: it is
    // refused like a directory. A link is followed only when it is the
    // caller's own: through one that another user left in a shared
    // directory (such as /tmp) the file it names would be copied, with its
    // owner and mode, to where that user can read it. Such a link is
    // replaced like one that names no file.
    struct stat st;
    File old(OpenForReading(szFile, &st, false));
    if (old == nullptr && errno == ELOOP) {
        if (std::optional<uid_t> owner = LinkOwner(szFile)) {
            if (*owner != geteuid()) return CreateWithOneLine(szFile, szFormat, szKey, szValue);
            old.reset(OpenForReading(szFile, &st));
        }
    }
    if (old == nullptr) {
        if (errno == ENOENT) return CreateWithOneLine(szFile, szFormat, szKey, szValue);
        VLIBC_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        VLIBC_ERROR(VLIBC_ERR_OPEN);
        return -1;
    }
    TempFile tmp;
    if (!tmp.Create(szFile)) return -1;
    if (int code = CopyWithKey(old.get(), tmp.Stream(), szKey, szValue, szFormat); code != 0) {
        VLIBC_ERROR(code);
        return -1;
    }
    if (!tmp.Finish(st)) {
        VLIBC_ERROR(VLIBC_ERR_WRITE);
        return -1;
    }
    if (!tmp.RenameOver(szFile)) {
        VLIBC_ERROR(VLIBC_ERR_RENAME);
        return -1;
    }
    // Renamed but not yet durable: not done until the directory is synced.
    if (!SyncDirectoryOf(szFile)) {
        VLIBC_ERROR(VLIBC_ERR_WRITE);
        return -1;
    }
    return 1;
}
