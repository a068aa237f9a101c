// Reading a configuration file: a read failure is told apart from a file
// that is not JSON, so that no caller takes an I/O error for bad content.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "servicecfg_internal.h"

namespace zorv::servicecfg {

namespace {

struct TokenerRelease {
    void operator()(json_tokener *p) const { json_tokener_free(p); }
};

}  // namespace

FileState ParseFile(const char *szPath, JsonPtr *pOut) {
    // Non-blocking, so that a FIFO in a file's place cannot hang the caller.
    Descriptor fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return errno == ENOENT || errno == ENOTDIR ? FileState::kMissing : FileState::kUnreadable;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileState::kUnreadable;
    std::unique_ptr<json_tokener, TokenerRelease> tok(json_tokener_new());
    if (!tok) return FileState::kUnreadable;

    // Fed chunk by chunk: the document ends where its top-level value ends,
    // and what follows it is not read.
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd.get(), chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FileState::kUnreadable;
        // At the end of the file the tokener is given a NUL, the end of its
        // text: a document that is a bare literal or number ends there.
        bool atEnd = n == 0;
        if (atEnd) chunk[0] = '\0';
        json_object *obj = json_tokener_parse_ex(tok.get(), chunk, atEnd ? 1 : static_cast<int>(n));
        json_tokener_error err = json_tokener_get_error(tok.get());
        if (err == json_tokener_continue && !atEnd) continue;
        if (err != json_tokener_success) return FileState::kNotJson;
        pOut->reset(obj);
        return FileState::kParsed;
    }
}

json_object *Member(json_object *pObj, const char *szKey) {
    json_object *value = nullptr;
    if (!json_object_object_get_ex(pObj, szKey, &value)) return nullptr;
    return value;
}

}  // namespace zorv::servicecfg
