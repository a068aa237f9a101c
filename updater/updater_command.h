// Fixed command templates with their paths quoted, shared by the stages
// that run shell command lines.
#pragma once

#include <stdio.h>

#include <cstddef>
#include <utility>

#include "updater.h"

namespace updt {

// "format" with each of `paths` quoted as one shell word into cmd; false
// when a path or the command line does not fit (the command must not run).
template <size_t N, typename... Paths>
bool FormatCommand(char (&cmd)[N], const char *format, Paths... paths) {
    static_assert(sizeof...(Paths) > 0, "a template without paths needs no quoting");
    char quoted[sizeof...(Paths)][N];
    const char *texts[] = {paths...};
    for (size_t i = 0; i < sizeof...(Paths); ++i)
        if (UPDTShellQuote(texts[i], quoted[i], static_cast<int>(N)) < 0) return false;
    int len = [&]<size_t... I>(std::index_sequence<I...>) {
        return snprintf(cmd, N, format, quoted[I]...);
    }(std::make_index_sequence<sizeof...(Paths)>{});
    return len >= 0 && static_cast<size_t>(len) < N;
}

}  // namespace updt
