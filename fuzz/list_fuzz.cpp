// The packed string list under random operation sequences, checked after
// every operation against a simple model: a vector of texts with the block's
// size and the bytes its string area uses, from which every header field and
// every result follows.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vlibc.h"

namespace {

// Bytes of the fixed header. The block holds the header, then the slot array growing upward, then
// the string area packed downward from the block's end; CbFree is what lies between the last slot
// and the string area.
constexpr int kHeader = sizeof(VLIBC_LIST);
constexpr int kSlot = sizeof(char *);

// One slot of the list as the model sees it. `text` is what the slot points at, read as a C
// string.
struct Item {
    std::string text;
    // An empty text packed first into an empty string area also lands on the last byte, so the
    // model cannot tell it from a filler and treats it as one.
    bool atEmpty = false;  // the slot points at the block's last byte (a filler)
};

// Every header field follows from these four fields. For example, with cbSize 512, two items and
// tailUsed 10, cbFree is 512 - kHeader - 2 * kSlot - 10.
struct Model {
    int cbSize = 0;
    int tailUsed = 0;  // bytes of the string area in use
    int sortType = 0;
    std::vector<Item> items;

    int CbFree() const { return cbSize - kHeader - static_cast<int>(items.size()) * kSlot - tailUsed; }
    // Values other than the two sorted kinds, including the unnamed 7 and -3 that SetSortType can
    // set, count as unsorted.
    bool Sorted() const { return sortType == VLIBC_LIST_SORT_BYTES || sortType == VLIBC_LIST_SORT_CASELESS; }

    // The doubling: texts packed anew in slot order, fillers cost a slot.
    void Expand() {
        // Texts skipped here keep their slot but use no string bytes after the doubling, so
        // fillers and an empty text at the last byte cost only their slot.
        cbSize *= 2;
        tailUsed = 0;
        for (auto &item : items) {
            if (item.atEmpty) continue;
            // Only the first text packed can land on the last byte, and only when it is empty.
            item.atEmpty = tailUsed == 0 && item.text.empty();
            tailUsed += static_cast<int>(item.text.size()) + 1;
        }
    }

    // The search as the list makes it; `error` when a caseless comparison
    // failed.
    int Search(const std::string &text, bool caseless, bool *error) const {
        // Binary search over slots 0..n-1. A hit returns its index; a miss returns -(insertion
        // point) - 1. For example, with items "a" and "c", the text "b" compares above "a" (low
        // becomes 1) and below "c" (high becomes 0), so the result is -2, meaning insertion at 1.
        int low = 0, high = static_cast<int>(items.size()) - 1;
        *error = false;
        if (high == -1) return -1;
        while (low <= high) {
            int mid = (low + high) / 2;
            int c = caseless ? VLIBCUnicodeUTF8StrCaseCmp(text.c_str(), items[mid].text.c_str())
                             : strcmp(text.c_str(), items[mid].text.c_str());
            // A caseless comparison result of -2 means failure. The search stops at once, with the
            // insertion point reached so far.
            if (caseless && c == -2) {
                *error = true;
                return -low - 1;
            }
            if (c < 0) high = mid - 1;
            else if (c > 0) low = mid + 1;
            else return mid;
        }
        return -low - 1;
    }
};

// Drives the library list and the model side by side. `list_` may be replaced whenever the block
// grows, and the destructor frees whichever block is current.
class Harness {
public:
    explicit Harness(FuzzedDataProvider &in) : in_(in) {}
    ~Harness() { VLIBCListFree(list_); }

    void Run() {
        // Sizes below 512, including negative ones, are expected to give a 512-byte block (see the
        // next lines).
        int cb = in_.ConsumeIntegralInRange<int>(-100, 3000);
        list_ = VLIBCListAlloc(cb);
        FUZZ_CHECK(list_ != nullptr);
        model_.cbSize = cb < 512 ? 512 : cb;
        Verify();
        // At most 200 operations per input, with the whole layout checked after each one.
        for (int n = 0; n < 200 && in_.remaining_bytes() > 0; ++n) {
            Step();
            Verify();
        }
    }

private:
    std::string Text() {
        // About one call in 16 gives a run of a single letter, long enough to force the block to
        // double one or more times.
        if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) {
            // A long text, to make the block grow.
            return std::string(in_.ConsumeIntegralInRange<size_t>(100, 3000), static_cast<char>('a' + in_.ConsumeIntegral<uint8_t>() % 26));
        }
        std::string s = in_.ConsumeRandomLengthString(40);
        return std::string(s.c_str());  // a C string ends at its first NUL
    }

    // Three of the ten choices fall outside the list: negatives, values near INT_MAX and values
    // from 2^29 up. The others range up to n + extra, so insertions past the end create fillers.
    int Index(int extra) {
        int n = static_cast<int>(model_.items.size());
        switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
            case 0: return -in_.ConsumeIntegralInRange<int>(1, 3);
            case 1: return INT_MAX - in_.ConsumeIntegralInRange<int>(0, 3);
            case 2: return in_.ConsumeIntegralInRange<int>(1 << 29, INT_MAX);
            default: return in_.ConsumeIntegralInRange<int>(0, n + extra);
        }
    }

    void Step() {
        // Insertion at a random index has three of the 14 choices, which keeps the list growing
        // against the removals.
        switch (in_.ConsumeIntegralInRange<int>(0, 13)) {
            case 0: case 1: case 2: Insert(Index(20), Text()); break;
            case 3: Append(Text()); break;
            case 4: Prepend(Text()); break;
            case 5: InsertOwnText(); break;
            case 6: Get(Index(2)); break;
            case 7: Find(); break;
            case 8: Remove(); break;
            case 9: Clear(); break;
            case 10: Dump(); break;
            case 11: Expand(); break;
            case 12: SetSortType(); break;
            case 13: Search(); break;
        }
    }

    // What an insertion at `index` returns and does, on the model.
    int ModelInsert(int index, const std::string &text) {
        // Negative indexes are refused before any sort handling.
        if (index < 0) return -1;
        int n = static_cast<int>(model_.items.size());
        // A sorted list ignores the requested index and uses the search's insertion point. That
        // point is never above n, so sorted lists get no fillers.
        if (model_.Sorted()) {
            bool caseless = model_.sortType == VLIBC_LIST_SORT_CASELESS;
            // A text that the caseless comparison cannot compare even with itself is refused.
            if (caseless && VLIBCUnicodeUTF8StrCaseCmp(text.c_str(), text.c_str()) == -2) return -1;
            bool error;
            int r = model_.Search(text, caseless, &error);
            if (error) return -1;
            index = r >= 0 ? r : -r - 1;
        }
        // An index past the end needs a slot for each gap plus one for the text. For example, n =
        // 2 and index 5 gives 4 slots: fillers at 2, 3 and 4, then the item.
        int64_t slots = index < n ? 1 : int64_t(index) - n + 1;
        int64_t cost = int64_t(text.size()) + 1 + slots * kSlot;
        // The bound comes before the doubling loop; otherwise a cost no block can hold would keep
        // it doubling. An index such as INT_MAX or 2^29 needs at least 2^29 slots, which exceeds
        // the bound, so the result is -1.
        if (cost > INT32_MAX - kHeader) return -1;
        while (model_.CbFree() < cost) model_.Expand();
        Item item{text, model_.tailUsed == 0 && text.empty()};
        model_.tailUsed += static_cast<int>(text.size()) + 1;
        if (index < n) {
            model_.items.insert(model_.items.begin() + index, item);
        } else {
            model_.items.resize(index, Item{"", true});
            model_.items.push_back(item);
        }
        return index;
    }

    void Insert(int index, const std::string &text) {
        int got = VLIBCListInsert(&list_, index, text.c_str());
        FUZZ_CHECK(got == ModelInsert(index, text));
    }
    void Append(const std::string &text) {
        int got = VLIBCListAppend(&list_, text.c_str());
        // Appending is insertion at index n.
        FUZZ_CHECK(got == ModelInsert(static_cast<int>(model_.items.size()), text));
    }
    void Prepend(const std::string &text) {
        int got = VLIBCListPrepend(&list_, text.c_str());
        FUZZ_CHECK(got == ModelInsert(0, text));
    }

    // A text that lives in the block itself, while the block may grow.
    void InsertOwnText() {
        if (model_.items.empty()) return;
        int i = in_.ConsumeIntegralInRange<int>(0, static_cast<int>(model_.items.size()) - 1);
        std::string text = model_.items[i].text;
        // Up to 30 past the end, so some of these insertions also add fillers.
        int index = in_.ConsumeIntegralInRange<int>(0, static_cast<int>(model_.items.size()) + 30);
        int got = VLIBCListInsert(&list_, index, list_->rgszItem[i]);
        FUZZ_CHECK(got == ModelInsert(index, text));
    }

    void Get(int index) {
        const char *got = VLIBCListGet(list_, index);
        // An out-of-range index must give null and record a bad parameter.
        if (index < 0 || index >= static_cast<int>(model_.items.size())) {
            FUZZ_CHECK(got == nullptr && VLIBCErrorGet() == VLIBC_ERR_BAD_PARAMETER);
            return;
        }
        // The result is the slot's own pointer into the block.
        FUZZ_CHECK(got != nullptr && got == list_->rgszItem[index]);
        FUZZ_CHECK(model_.items[index].text == got);
    }

    void Find() {
        std::string text;
        if (!model_.items.empty() && in_.ConsumeBool())
            text = model_.items[in_.ConsumeIntegralInRange<size_t>(0, model_.items.size() - 1)].text;
        else
            text = Text();
        // The error is cleared so that the check at the end can show a miss records nothing.
        VLIBCErrorSet(0, "", 0);
        int got = VLIBCListFind(list_, text.c_str());
        int want = -1;
        // A caseless list refuses lookups altogether.
        if (model_.sortType == VLIBC_LIST_SORT_CASELESS) {
            FUZZ_CHECK(got == -1 && VLIBCErrorGet() == VLIBC_ERR_BAD_PARAMETER);
            return;
        }
        // A byte-sorted list is searched by binary search, so only the probe order matters, not a
        // linear scan.
        if (model_.sortType == VLIBC_LIST_SORT_BYTES) {
            bool error;
            int r = model_.Search(text, false, &error);
            want = r >= 0 ? r : -1;
        } else {
            for (size_t i = 0; i < model_.items.size(); ++i) {
                // Slots at the last byte, whether fillers or an empty text packed first, are never
                // reported as found.
                if (!model_.items[i].atEmpty && model_.items[i].text == text) {
                    want = static_cast<int>(i);
                    break;
                }
            }
        }
        FUZZ_CHECK(got == want);
        if (want == -1) FUZZ_CHECK(VLIBCErrorGet() == 0);  // an absent text records nothing
    }

    void Remove() {
        int n = static_cast<int>(model_.items.size());
        int kind = in_.ConsumeIntegralInRange<int>(0, 2);
        // Kinds 1 and 2 stand for the first and last slot. On an empty list these are 0 and -1,
        // both out of range, so both removals must fail.
        int index = kind == 0 ? Index(2) : kind == 1 ? 0 : n - 1;
        char *got = kind == 0 ? VLIBCListRemove(list_, index)
                    : kind == 1 ? VLIBCListRemoveFirst(list_)
                                : VLIBCListRemoveLast(list_);
        if (index < 0 || index >= n) {
            FUZZ_CHECK(got == nullptr && VLIBCErrorGet() == VLIBC_ERR_BAD_PARAMETER);
            return;
        }
        FUZZ_CHECK(got != nullptr && model_.items[index].text == got);
        // A removed filler is returned as the block's shared last byte.
        FUZZ_CHECK(model_.items[index].atEmpty == (got == list_->pszEmpty));
        // Only the slot goes; tailUsed stays the same because the model expects the removed text's
        // bytes to remain in the string area.
        model_.items.erase(model_.items.begin() + index);
    }

    void Clear() {
        VLIBCListClear(list_);
        // The block size and sort type are kept; only slots and strings are dropped.
        model_.items.clear();
        model_.tailUsed = 0;
    }

    void Dump() {
        std::string sep = in_.ConsumeRandomLengthString(4);
        // The separator is cut at its first NUL, since the library reads it as a C string.
        sep = sep.c_str();
        int cbBuf = in_.ConsumeIntegralInRange<int>(-1, 400);
        // The buffer is filled with 'X' so that the memcmp below shows any byte the dump left
        // unwritten or wrote past the terminator.
        std::vector<char> buf(cbBuf > 0 ? cbBuf : 1, 'X');
        int got = VLIBCListDump2Str(list_, sep.c_str(), buf.data(), cbBuf);
        if (cbBuf <= 0) {
            FUZZ_CHECK(got == -1 && VLIBCErrorGet() == VLIBC_ERR_BAD_PARAMETER);
            return;
        }
        std::string joined;
        size_t length = 0;
        bool fits = true;
        for (size_t i = 0; i < model_.items.size(); ++i) {
            // The running length must stay below cbBuf to leave room for the NUL. For example,
            // with "ab" and "c", separator "," and cbBuf 5, the lengths are 2 and 4 and the result
            // is 4. With cbBuf 4, the result is -1 and the buffer holds "ab".
            length += model_.items[i].text.size() + (i > 0 ? sep.size() : 0);
            if (length >= static_cast<size_t>(cbBuf)) {
                fits = false;
                break;
            }
            if (i > 0) joined += sep;
            joined += model_.items[i].text;
        }
        FUZZ_CHECK(got == (fits ? static_cast<int>(length) : -1));
        if (!fits) FUZZ_CHECK(VLIBCErrorGet() == VLIBC_ERR_OUTPUT_TOO_LONG);
        // When the dump does not fit, the buffer must still hold the longest whole-item prefix,
        // ending in NUL.
        FUZZ_CHECK(joined.size() < static_cast<size_t>(cbBuf));
        FUZZ_CHECK(memcmp(buf.data(), joined.c_str(), joined.size() + 1) == 0);
    }

    void Expand() {
        // The block stops growing past 1 MiB so that a run of doublings stays bounded.
        if (model_.cbSize > (1 << 20)) return;
        VLIBC_LIST *grown = VLIBCListExpand(list_);
        FUZZ_CHECK(grown != nullptr);
        list_ = grown;
        model_.Expand();
    }

    void SetSortType() {
        // Only an empty list changes its sort type, so the model never has to reorder items.
        if (!model_.items.empty()) return;
        static constexpr int kTypes[] = {VLIBC_LIST_SORT_NONE, VLIBC_LIST_SORT_BYTES, VLIBC_LIST_SORT_CASELESS, 7,
                                         -3};
        int t = kTypes[in_.ConsumeIntegralInRange<int>(0, 4)];
        list_->sortType = t;
        model_.sortType = t;
    }

    void Search() {
        bool caseless = in_.ConsumeBool();
        std::string text = Text();
        int n = static_cast<int>(model_.items.size());
        // The search is run on unsorted lists too. The library and the model probe the same slots
        // in the same order, so their answers must match whatever the order of the items.
        int got = VLIBCListBinarySearch(list_, n - 1, 0, text.c_str(), caseless);
        bool error;
        FUZZ_CHECK(got == model_.Search(text, caseless, &error));
    }

    // The header and every slot agree with the model and the layout.
    void Verify() {
        const VLIBC_LIST *l = list_;
        const char *start = reinterpret_cast<const char *>(l);
        const char *end = start + l->cbSize;
        int n = static_cast<int>(model_.items.size());
        FUZZ_CHECK(l->cbSize == model_.cbSize);
        FUZZ_CHECK(l->nItem == n);
        FUZZ_CHECK(l->sortType == model_.sortType);
        FUZZ_CHECK(l->cbFree == model_.CbFree());
        FUZZ_CHECK(l->cbFree >= 0);
        // The filler byte is the block's last byte and always holds NUL.
        FUZZ_CHECK(l->pszEmpty == end - 1 && *l->pszEmpty == '\0');
        FUZZ_CHECK(l->pszTail == end - model_.tailUsed);
        // The free space is exactly the gap between the end of the slot array and the start of the
        // string area.
        FUZZ_CHECK(l->cbFree == l->pszTail - reinterpret_cast<const char *>(&l->rgszItem[n]));
        for (int i = 0; i < n; ++i) {
            const char *p = l->rgszItem[i];
            // Each slot points at the filler byte or inside the string area.
            FUZZ_CHECK(p == l->pszEmpty || (p >= l->pszTail && p < end));
            FUZZ_CHECK((p == l->pszEmpty) == model_.items[i].atEmpty);
            // Each text ends with a NUL inside the block.
            FUZZ_CHECK(strnlen(p, end - p) < static_cast<size_t>(end - p));
            FUZZ_CHECK(model_.items[i].text == p);
        }
    }

    // The provider outlives the harness; each input gets a new harness.
    FuzzedDataProvider &in_;
    VLIBC_LIST *list_ = nullptr;
    Model model_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Runs once, before any input is given.
    fuzz::RequireSandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    Harness(in).Run();
    return 0;
}
