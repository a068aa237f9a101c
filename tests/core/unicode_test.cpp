// Unicode upper-casing and caseless comparison over ICU with the root locale.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appliance_support.h"
#include "vlibc.h"

namespace {

// Greek small alpha with ypogegrammeni: upper case alpha and iota, 3 bytes to 4.
constexpr const char *kAlphaIota = "\u1FB3";
// Two characters of two bytes each: 4 bytes from 3.
constexpr const char *kAlphaIotaUpper = "\u0391\u0399";
// Greek small iota with dialytika and tonos: three characters, 2 bytes to 6.
constexpr const char *kIotaTonos = "\u0390";
// Three characters of two bytes each: 6 bytes from 2.
constexpr const char *kIotaTonosUpper = "\u0399\u0308\u0301";

std::string Upper(const char *src) {
    // A null buffer of size 0 only measures. The second call has to give the same length.
    int n = VLIBCUnicodeUTF8StrUpper(src, nullptr, 0);
    if (n < 0) return "<error>";
    // One byte more for the NUL. The resize below drops it.
    std::string out(n + 1, '\0');
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(src, out.data(), n + 1), n);
    out.resize(n);
    return out;
}

std::u16string Wide(const std::string &utf8) {
    // UTF-16 never needs more units than the UTF-8 has bytes, so size + 1 fits the NUL.
    std::u16string w(utf8.size() + 1, u'\0');
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = 0;
    // The source length -1 means NUL-terminated. n gets the units written, without the terminator.
    u_strFromUTF8(w.data(), (int32_t)w.size(), &n, utf8.c_str(), -1, &st);
    EXPECT_FALSE(U_FAILURE(st));
    w.resize(n);
    return w;
}

// A NUL-terminated text of `cb` 'a' bytes that costs only a few megabytes:
// one memfd chunk mapped again and again, then a zero page.
class HugeText {
public:
    explicit HugeText(size_t cb) {
        const size_t chunk = 64u << 20;
        // Rounded up to whole 64 MiB chunks: INT32_MAX / 2 + 1 = 1073741824 is exactly 16 chunks.
        cb_ = (cb + chunk - 1) / chunk * chunk;
        total_ = cb_ + 4096;
        // Reserves the whole range without access, so the fixed mappings below land inside it.
        base_ = static_cast<char *>(mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) abort();
        int fd = memfd_create("huge", 0);
        if (fd < 0 || ftruncate(fd, chunk) != 0) abort();
        char *first = static_cast<char *>(mmap(base_, chunk, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0));
        if (first != base_) abort();
        memset(first, 'a', chunk);
        // Each later chunk maps the same memfd pages read-only and needs no memory of its own.
        for (size_t off = chunk; off < cb_; off += chunk) {
            if (mmap(base_ + off, chunk, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != base_ + off) abort();
        }
        // The mappings keep the memfd alive after the descriptor is closed.
        close(fd);
        // A private anonymous page reads as zeros, so a NUL follows the cb_ bytes.
        if (mmap(base_ + cb_, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != base_ + cb_)
            abort();
    }
    ~HugeText() { munmap(base_, total_); }
    const char *c_str() const { return base_; }
    size_t size() const { return cb_; }

private:
    char *base_;
    size_t cb_, total_;
};

}  // namespace

TEST(UnicodeUpper, FullMappingsOfTheRootLocale) {
    const struct {
        const char *name, *src, *upper;
    } cases[] = {
        {"empty", "", ""},
        {"ascii", "abc XYZ 09", "ABC XYZ 09"},
        {"sharp s becomes two letters", "straße", "STRASSE"},
        {"alpha with subscript iota: more bytes", kAlphaIota, kAlphaIotaUpper},
        {"iota with dialytika and tonos: three characters", kIotaTonos, kIotaTonosUpper},
        {"dotless i", "ı", "I"},
        {"dotted i by the root rules", "i", "I"},
        {"accents kept", "éàü", "ÉÀÜ"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Upper(c.src), c.upper);
    }
    // Upper-casing here changes the byte length: 3 becomes 4, and 2 becomes 2 × 3 = 6.
    EXPECT_GT(strlen(kAlphaIotaUpper), strlen(kAlphaIota));
    EXPECT_EQ(strlen(kIotaTonosUpper), 3 * strlen(kIotaTonos));
}

TEST(UnicodeUpper, TheProcessLocaleDoesNotMatter) {
    UErrorCode st = U_ZERO_ERROR;
    // The ICU default and LANG are both set to Turkish. The results below must still follow the
    // root rules.
    uloc_setDefault("tr_TR", &st);
    ASSERT_FALSE(U_FAILURE(st));
    setenv("LANG", "tr_TR.UTF-8", 1);
    EXPECT_EQ(Upper("i"), "I");  // not the Turkish dotted capital
    EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp("ı", "i"), 0);
}

TEST(UnicodeUpper, OutputBufferBoundaries) {
    const std::string src = "straße";  // upper-case form: 7 bytes
    const struct {
        int cbDst, result;
        std::string text;
    } cases[] = {{8, 7, "STRASSE"}, {7, 7, ""}, {1, 7, ""}, {100, 7, "STRASSE"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cbDst);
        // One guard byte past cbDst shows that nothing beyond the given size is written.
        std::vector<char> buf(c.cbDst + 1, '#');
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(src.c_str(), buf.data(), c.cbDst), c.result);
        EXPECT_EQ(std::string(buf.data()), c.text);
        EXPECT_EQ(buf[c.cbDst], '#');
        EXPECT_EQ(VLIBCErrorGet(), 0);  // too small is no error
    }
    // Measuring writes nothing.
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(kAlphaIota, nullptr, 0), (int)strlen(kAlphaIotaUpper));
    char untouched[4] = "###";
    // A buffer with size 0 is left untouched, not even given a NUL.
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper("abc", untouched, 0), 3);
    EXPECT_STREQ(untouched, "###");
    char emptied[4] = "###";
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper("", emptied, 4), 0);
    EXPECT_STREQ(emptied, "");
}

TEST(UnicodeUpper, InvalidTextAndBadArguments) {
    char buf[16];
    const struct {
        const char *name, *src;
        char *dst;
        int cbDst, error;
    } cases[] = {
        {"lone continuation byte", "a\x80z", buf, 16, VLIBC_ERR_UNICODE},
        {"cut sequence", "a\xC3", buf, 16, VLIBC_ERR_UNICODE},
        {"overlong form", "\xC0\xAF", nullptr, 0, VLIBC_ERR_UNICODE},
        {"no source", nullptr, buf, 16, VLIBC_ERR_BAD_PARAMETER},
        {"negative size", "a", buf, -1, VLIBC_ERR_BAD_PARAMETER},
        {"size without a buffer", "a", nullptr, 1, VLIBC_ERR_BAD_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrorSet(0, nullptr, 0);
        // Every case gives -1, and the recorded code tells invalid text apart from a bad argument.
        EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(c.src, c.dst, c.cbDst), -1);
        EXPECT_EQ(VLIBCErrorGet(), c.error);
    }
}

TEST(UnicodeUpper, TextsBeyondTheInt32CapacitiesAreRefusedNotCut) {
    HugeText huge((size_t)INT32_MAX / 2 + 1);  // its UTF-16 capacity 2L+1 exceeds an int32
    // strlen walks the full 1 GiB to confirm the terminator sits right at size().
    ASSERT_EQ(strlen(huge.c_str()), huge.size());
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(huge.c_str(), nullptr, 0), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    VLIBCErrorSet(0, nullptr, 0);
    // The comparison reports the same refusal as -2.
    EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp("a", huge.c_str()), -2);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
}

TEST(UnicodeUTF16Upper, GrowsTheCallersBufferWhenTheFormDoesNotFit) {
    const struct {
        const char *name, *src;
        int cchDst;
        const char *upper;
        bool grows;
    } cases[] = {
        {"fits with its NUL", "abc", 4, "ABC", false},
        {"fills it exactly: no room for the NUL", "abc", 3, "ABC", true},
        {"far too small", "abcdef", 1, "ABCDEF", true},
        {"one unit becomes three", kIotaTonos, 3, kIotaTonosUpper, true},
        {"sharp s", "ß", 2, "SS", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string src = Wide(c.src), want = Wide(c.upper);
        // The buffer comes from malloc because the function may hand back a larger one through
        // buf.
        auto *buf = static_cast<UChar *>(malloc(c.cchDst * sizeof(UChar)));
        UChar *before = buf;
        // The pointer's address is passed. n counts units without the NUL.
        int n = VLIBCUnicodeUTF16StrUpper(src.c_str(), &buf, c.cchDst);
        EXPECT_EQ(n, (int)want.size());
        EXPECT_EQ(std::u16string(buf), want);  // terminated
        if (!c.grows) {
            // A form that fits is written in place.
            EXPECT_EQ(buf, before);
        }
        // Frees whichever buffer buf holds now.
        free(buf);
    }
}

TEST(UnicodeUTF16Upper, BadArguments) {
    UChar *buf = static_cast<UChar *>(malloc(4 * sizeof(UChar)));
    const struct {
        const char *name;
        const UChar *src;
        UChar **pp;
        int cch;
    } cases[] = {
        {"no source", nullptr, &buf, 4},
        {"no buffer address", u"a", nullptr, 4},
        {"no capacity", u"a", &buf, 0},
        {"negative capacity", u"a", &buf, -3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrorSet(0, nullptr, 0);
        // Each case gives -1 with a bad-parameter error.
        EXPECT_EQ(VLIBCUnicodeUTF16StrUpper(c.src, c.pp, c.cch), -1);
        EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    }
    free(buf);
}

TEST(UnicodeCaseCmp, CaselessCollationOrder) {
    const struct {
        const char *a, *b;
        int result;
    } cases[] = {
        {"abc", "ABC", 0},
        {"Straße", "STRASSE", 0},
        {"", "", 0},
        {"", "a", -1},
        {"a", "b", -1},
        {"B", "a", 1},
        {"É", "F", -1},   // byte order would put É after F
        {"e", "é", -1},   // accents still count
        {"é", "É", 0},
        {"file10", "file9", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp(c.a, c.b), c.result);
        // Swapping the arguments negates the result, which the cases take as -1, 0 or 1.
        EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp(c.b, c.a), -c.result);
    }
}

TEST(UnicodeCaseCmp, ErrorsAreMinusTwo) {
    const struct {
        const char *name, *a, *b;
        int error;
    } cases[] = {
        {"invalid first", "\x80", "a", VLIBC_ERR_UNICODE},
        {"invalid second", "a", "ok\xFF", VLIBC_ERR_UNICODE},
        {"no first", nullptr, "a", VLIBC_ERR_BAD_PARAMETER},
        {"no second", "a", nullptr, VLIBC_ERR_BAD_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrorSet(0, nullptr, 0);
        // Comparison errors are -2, since -1 is an ordinary result.
        EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp(c.a, c.b), -2);
        EXPECT_EQ(VLIBCErrorGet(), c.error);
    }
}

TEST(UnicodeCollator, OpenedOnceAndKept) {
    UCollator *first = VLIBCUnicodeOpenCollator();
    ASSERT_NE(first, nullptr);
    // The second call returns the same collator as the first.
    EXPECT_EQ(VLIBCUnicodeOpenCollator(), first);
}
