// key=value files: VLIBCFileGetKeyValue (both match modes, every buffer
// size), VLIBCFileCheckKeyValue and VLIBCFileSetKeyValue on arbitrary file
// contents, and the line helpers on every line, checked against a model of
// the line format written out on its own here.
#include <fuzzer/FuzzedDataProvider.h>
#include <strings.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "key_value_model.h"
#include "vlibc.h"

using namespace fuzz::keyvalue;

namespace {

// Set once in LLVMFuzzerInitialize; the harness's own work directory inside the sandbox.
std::string gDir;
// The one file each input rewrites and every check reads.
std::string gFile;

// ---- the checks ---------------------------------------------------------

void CheckGet(const std::vector<ModelLine> &lines, const std::string &key, int flags, int cbBuf) {
    // The model's result counts the terminating NUL (CheckSet expects value size plus one), so
    // value "ab" gives 3: a cbBuf of 2 must fail as too small, while 3 receives "ab\0".
    GetResult want = ModelGet(lines, key, flags & VLIBC_FILE_LAST_MATCH);
    // One extra byte past cbBuf, filled like the rest, acts as a guard that the call must never
    // write.
    std::vector<char> buf(cbBuf + 1, '\x7f');
    int got = VLIBCFileGetKeyValue(gFile.c_str(), key.c_str(), buf.data(), cbBuf, flags);
    if (want.result > cbBuf) {
        FUZZ_CHECK(got == -1 && VLIBCErrorGet() == VLIBC_ERR_BUFFER_TOO_SMALL);
    } else if (want.result == 0) {
        FUZZ_CHECK(got == 0 && VLIBCErrorGet() == VLIBC_ERR_KEY_NOT_FOUND);
        FUZZ_CHECK(buf[0] == '\x7f');  // the buffer is not touched
    } else {
        FUZZ_CHECK(got == want.result);
        FUZZ_CHECK(memcmp(buf.data(), want.value.c_str(), want.value.size() + 1) == 0);
    }
    FUZZ_CHECK(buf[cbBuf] == '\x7f');  // nothing beyond the buffer
    // Measuring only.
    int measured = VLIBCFileGetKeyValue(gFile.c_str(), key.c_str(), nullptr, 0, flags);
    FUZZ_CHECK(measured == want.result);
}

void CheckCheckKeyValue(const std::vector<ModelLine> &lines, const std::string &key) {
    GetResult want = ModelGet(lines, key, false);
    std::string probe = want.value;
    int expected;
    // A stored value longer than 511 characters must yield 0 even though the probe is that exact
    // value; a missing key yields the 7 passed as the last argument.
    if (want.result > 512) expected = 0;
    else if (want.result == 0) expected = 7;
    else expected = 1;
    FUZZ_CHECK(VLIBCFileCheckKeyValue(gFile.c_str(), key.c_str(), probe.c_str(), 7) == expected);
    if (expected == 1) {
        // One added character must turn a match into 0, so the comparison covers the whole value,
        // not a prefix.
        std::string other = probe + "x";
        FUZZ_CHECK(VLIBCFileCheckKeyValue(gFile.c_str(), key.c_str(), other.c_str(), 7) == 0);
    }
}

void CheckLineHelpers(const ModelLine &line, const std::string &key, const std::string &pattern, int flags) {
    std::vector<char> copy(line.text.begin(), line.text.end());
    copy.push_back('\0');
    Parsed p = ParseLine(line.text);
    FUZZ_CHECK(VLIBCFileLineKeyMatch(copy.data(), key.c_str()) == (Matches(p, key) ? 1 : 0));
    // For a keyed line that does not start with '=', the parsed key field must begin at the
    // caller's own buffer, not at a copy.
    if (p.keyed && (line.text.empty() || line.text[0] != '=')) FUZZ_CHECK(p.keyField == copy.data());

    int got = VLIBCFileLineMatch(line.text.c_str(), pattern.c_str(), flags);
    // Caseless matching has no model here and is only exercised. Lines opening with '#' or ';'
    // never match, and prefix wins when both prefix and suffix are set.
    if (!(flags & VLIBC_FILE_MATCH_CASELESS)) {
        bool comment = !line.text.empty() && (line.text[0] == '#' || line.text[0] == ';');
        std::string t = line.text;
        bool want;
        if (flags & VLIBC_FILE_MATCH_PREFIX) {
            want = t.compare(0, pattern.size(), pattern) == 0;
        } else if (flags & VLIBC_FILE_MATCH_SUFFIX) {
            // Suffix matching ignores everything from the last newline on, so "ab\n" ends with
            // "b".
            size_t lf = t.rfind('\n');
            if (lf != std::string::npos) t = t.substr(0, lf);
            want = t.size() >= pattern.size() && t.compare(t.size() - pattern.size(), pattern.size(), pattern) == 0;
        } else {
            want = t.find(pattern) != std::string::npos;
        }
        FUZZ_CHECK(got == (!comment && want ? 1 : 0));
    }

    // Trimming is checked into a separate buffer, then in place with a null destination; both must
    // give the model's text and length.
    std::vector<char> src(line.text.begin(), line.text.end());
    src.push_back('\0');
    std::vector<char> dst(src.size(), '\x7f');
    std::string trimmed = TrimModel(line.text);
    FUZZ_CHECK(VLIBCStringTrimSpace(src.data(), dst.data()) == static_cast<int>(trimmed.size()));
    FUZZ_CHECK(trimmed == dst.data());
    FUZZ_CHECK(VLIBCStringTrimSpace(src.data(), nullptr) == static_cast<int>(trimmed.size()));
    FUZZ_CHECK(trimmed == src.data());
}

// Setting a plain key to a plain value: the first line of the key is
// replaced, later ones dropped, every other line kept byte for byte.
void CheckSet(const std::string &content, const std::vector<ModelLine> &lines, const std::string &key,
              const std::string &value) {
    std::string want;
    bool matched = false;
    for (const auto &line : lines) {
        Parsed p = ParseLine(line.text);
        if (!Matches(p, key)) {
            want += line.raw;
            continue;
        }
        if (matched) continue;
        matched = true;
        std::string keyField = p.keyField;
        // The key field keeps its own spelling; a trailing newline is dropped before "=value\n" is
        // added.
        if (!keyField.empty() && keyField.back() == '\n') keyField.pop_back();
        want += keyField + "=" + value + "\n";
    }
    if (!matched) {
        // With no match and content lacking a final newline, one is inserted first: "a=1" with b
        // set to 2 becomes "a=1\nb=2\n".
        if (!content.empty() && content.back() != '\n') want += "\n";
        want += key + "=" + value + "\n";
    }
    FUZZ_CHECK(VLIBCFileSetKeyValue(gFile.c_str(), key.c_str(), value.c_str(), nullptr) == 1);
    FUZZ_CHECK(appliance::ReadFile(gFile) == want);
    char buf[256];
    // Reading back in last-match mode returns the value length plus one for the NUL.
    FUZZ_CHECK(VLIBCFileGetKeyValue(gFile.c_str(), key.c_str(), buf, sizeof(buf), VLIBC_FILE_LAST_MATCH) ==
               static_cast<int>(value.size()) + 1);
    FUZZ_CHECK(value == buf);
}

// Besides plain keys, the list holds a capitalised one, a comment-like one, an empty one and keys
// with a space, quotes or '='.
const char *const kKeys[] = {"key", "a", "majorversion", "minorversion", "buildnumber", "unique", "extramsg",
                             "Key", "#a", "", "k y", "\"q\"", "a=b"};

std::string PlainText(FuzzedDataProvider &in, size_t max) {
    std::string s;
    size_t n = in.ConsumeIntegralInRange<size_t>(1, max);
    // The literal holds exactly 39 characters, so set keys and values never carry '=', blanks or
    // newlines.
    for (size_t i = 0; i < n; ++i) s += "abcdefghijklmnopqrstuvwxyz0123456789_.-"[in.ConsumeIntegral<uint8_t>() % 39];
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::RequireSandbox();
    gDir = fuzz::WorkDir("key_value");
    gFile = gDir + "/file";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    uint8_t choice = in.ConsumeIntegral<uint8_t>();
    // About 200 of 256 choices take a listed key; the rest take a random key cut at its first NUL
    // by c_str.
    std::string key = choice < 200 ? kKeys[choice % std::size(kKeys)] : std::string(in.ConsumeRandomLengthString(12).c_str());
    int cbBuf = in.ConsumeIntegralInRange<int>(0, 300);
    std::string pattern = std::string(in.ConsumeRandomLengthString(8).c_str());
    int lineFlags = in.ConsumeIntegral<uint16_t>() & (VLIBC_FILE_MATCH_PREFIX | VLIBC_FILE_MATCH_SUFFIX |
                                                      VLIBC_FILE_MATCH_CASELESS | VLIBC_FILE_ENUM_DIR);
    bool doSet = in.ConsumeBool();
    std::string setKey = PlainText(in, 8), setValue = PlainText(in, 20);
    std::string content = in.ConsumeRemainingBytesAsString();

    fuzz::WriteBytes(gFile, content);
    std::vector<ModelLine> lines = SplitLines(content);
    // Each match mode runs with the fuzzed buffer size and with 300, which fits any value the
    // 300-limited checks expect.
    for (int flags : {0, VLIBC_FILE_LAST_MATCH}) {
        CheckGet(lines, key, flags, cbBuf);
        CheckGet(lines, key, flags, 300);
    }
    CheckCheckKeyValue(lines, key);
    for (const auto &line : lines) CheckLineHelpers(line, key, pattern, lineFlags);
    if (doSet) {
        // Content with a NUL byte has no model for the rewritten file, so only the return value is
        // checked.
        if (content.find('\0') == std::string::npos) CheckSet(content, lines, setKey, setValue);
        else FUZZ_CHECK(VLIBCFileSetKeyValue(gFile.c_str(), setKey.c_str(), setValue.c_str(), nullptr) == 1);
    }
    return 0;
}
