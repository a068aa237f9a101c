// How a key=value line reads, shared by the reader, the writer and the line
// matchers. Lines are looked at in place: no copy of a line is ever needed.
#pragma once

#include <string_view>

namespace vlibc::keyvalue {

// Tab, line feed, carriage return and space; not vertical tab or form feed.
constexpr std::string_view kWhiteSpace = "\t\n\r ";

// A comment's '#' or ';' is the line's very first byte.
inline bool IsComment(std::string_view line) {
    return !line.empty() && (line.front() == '#' || line.front() == ';');
}

// White space trimmed at both ends, then one pair of enclosing double quotes.
inline std::string_view Trim(std::string_view s) {
    size_t first = s.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return {};
    size_t last = s.find_last_not_of(kWhiteSpace);
    s = s.substr(first, last - first + 1);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

struct KeyLine {
    std::string_view keyField;    // as written: the first non-empty piece between '='
    bool hasValue = false;        // the key field's '=' is followed by a value field
    std::string_view valueField;  // up to the line feed, further '=' included
};

// Splits a line (a C string; it ends at its first NUL) into its key field and
// value field. False for a comment or a line that has no key field.
inline bool SplitKeyLine(std::string_view line, KeyLine *out) {
    if (IsComment(line)) return false;
    size_t start = line.find_first_not_of('=');
    if (start == std::string_view::npos) return false;
    size_t end = line.find('=', start);
    *out = {};
    out->keyField = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) return true;
    // The first non-empty piece of what follows, split at line feeds.
    for (std::string_view rest = line.substr(end + 1); !rest.empty();) {
        size_t lf = rest.find('\n');
        std::string_view piece = rest.substr(0, lf);
        if (!piece.empty()) {
            out->hasValue = true;
            out->valueField = piece;
            break;
        }
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return true;
}

// True when the line's key text is `key` (letter case matters).
inline bool LineHasKey(std::string_view line, std::string_view key, KeyLine *out) {
    return SplitKeyLine(line, out) && Trim(out->keyField) == key;
}

}  // namespace vlibc::keyvalue
