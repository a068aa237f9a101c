// The key=value line format as a model, written from its description
// rather than from the library: the harnesses compare the library's answers
// with it.
#pragma once

#include <string>
#include <vector>

namespace fuzz::keyvalue {

inline constexpr const char *kBlanks = "\t\n\r ";

inline std::string TrimModel(std::string s) {
    size_t a = s.find_first_not_of(kBlanks);
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(kBlanks);
    s = s.substr(a, b - a + 1);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

struct ModelLine {
    std::string raw;   // as read, line feed included, NUL bytes included
    std::string text;  // up to its first NUL: what the line is as a C string
};

inline std::vector<ModelLine> SplitLines(const std::string &content) {
    std::vector<ModelLine> lines;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t lf = content.find('\n', pos);
        size_t end = lf == std::string::npos ? content.size() : lf + 1;
        std::string raw = content.substr(pos, end - pos);
        lines.push_back({raw, std::string(raw.c_str())});
        pos = end;
    }
    return lines;
}

struct Parsed {
    bool keyed = false;       // not a comment, and a key field exists
    std::string keyField;     // untrimmed
    bool hasValue = false;
    std::string valueField;
};

inline Parsed ParseLine(const std::string &text) {
    Parsed p;
    if (!text.empty() && (text[0] == '#' || text[0] == ';')) return p;
    size_t start = text.find_first_not_of('=');
    if (start == std::string::npos) return p;
    p.keyed = true;
    size_t eq = text.find('=', start);
    if (eq == std::string::npos) {
        p.keyField = text.substr(start);
        return p;
    }
    p.keyField = text.substr(start, eq - start);
    std::string rest = text.substr(eq + 1);
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    p.hasValue = !rest.empty();
    p.valueField = rest;
    return p;
}

inline bool Matches(const Parsed &p, const std::string &key) { return p.keyed && TrimModel(p.keyField) == key; }

struct GetResult {
    long long result = 0;
    std::string value;  // of the line that gave the result
};

inline GetResult ModelGet(const std::vector<ModelLine> &lines, const std::string &key, bool last) {
    GetResult r;
    for (const auto &line : lines) {
        Parsed p = ParseLine(line.text);
        if (!Matches(p, key)) continue;
        if (!p.hasValue) {
            if (last) continue;
            break;
        }
        r.value = TrimModel(p.valueField);
        r.result = static_cast<long long>(r.value.size()) + 1;
        if (!last) break;
    }
    return r;
}

}  // namespace fuzz::keyvalue
