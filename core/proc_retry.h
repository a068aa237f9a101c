// The retry of the interruptible-call wrappers (read, write, fgets): at most
// three calls while the call fails with EINTR; errno is given back the value
// it had on entry, after success and failure alike.
#pragma once

#include <errno.h>

namespace vlibc {

template <typename Result, typename Call>
Result RetryInterrupted(Result failure, Call call) {
    int saved = errno;
    Result result = failure;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        result = call();
        if (result != failure || errno != EINTR) break;
    }
    errno = saved;
    return result;
}

}  // namespace vlibc
