// The packed string list: block layout, growth, sorted insertion, search,
// removal and the join. Sizes follow the pointer width of this build.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "appliance_support.h"
#include "vlibc.h"

using namespace appliance;

namespace {

// Tests the VLIBC packed string list through a small owner whose pp() address is handed to every
// call that may reallocate, so each test reads whichever block is current after growth.
// ExpectConsistent checks the invariants every operation must keep: the free byte count is the gap
// between the end of the slot array and pszTail, the block's last byte is a shared NUL, and every
// slot points either at that byte or into the text area. Cost gives the bytes one stored text
// uses, so expected free counts are written as sums of costs. Tests cover allocation, exact fits
// and doubling, fillers for indices past the end, byte and caseless sorted insertion, binary
// search, removal, clearing, joining into a caller buffer, and the error codes each failure
// leaves.
constexpr int kHeader = sizeof(VLIBC_LIST);
constexpr int kSlot = sizeof(char *);

// Owns the list; `pp()` is the address that growing operations update.
struct List {
    VLIBC_LIST *p;
    // The requested size goes to VLIBCListAlloc unchanged, so the floor and negative handling
    // tested below belong to the allocator.
    explicit List(int cb = 0) : p(VLIBCListAlloc(cb)) {}
    ~List() { VLIBCListFree(p); }
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    // Growing calls may replace the block and write the new address through this pointer. Passing
    // &p keeps the destructor freeing the live block rather than a freed one.
    VLIBC_LIST **pp() { return &p; }
    VLIBC_LIST *operator->() const { return p; }
};

char *End(const VLIBC_LIST *p) { return (char *)p + p->cbSize; }

// The block's bookkeeping agrees with itself.
void ExpectConsistent(const VLIBC_LIST *p) {
    // Slots grow upward from the header and texts are packed downward from the block's end to
    // pszTail, so free space is exactly the gap between the two.
    EXPECT_EQ(p->cbFree, p->pszTail - (const char *)&p->rgszItem[p->nItem]);
    EXPECT_GE(p->cbFree, 0);
    // Fillers share this final NUL instead of each storing its own.
    EXPECT_EQ(p->pszEmpty, End(p) - 1);
    EXPECT_EQ(*p->pszEmpty, '\0');
    for (int i = 0; i < p->nItem; ++i) {
        const char *s = p->rgszItem[i];
        // A slot is valid if it is the shared empty byte or lies in the packed text area; anything
        // else would be a dangling pointer left behind by growth or repacking.
        EXPECT_TRUE(s == p->pszEmpty || (s >= p->pszTail && s < End(p))) << "slot " << i;
    }
}

std::vector<std::string> Items(const VLIBC_LIST *p) {
    std::vector<std::string> v;
    for (int i = 0; i < p->nItem; ++i) v.push_back(VLIBCListGet(p, i));
    return v;
}

// Bytes a text takes: its characters, its NUL and one pointer per slot. For "x" on a 32-bit build
// that is 1 + 1 + 4 = 6, and for "x" at index 5 of an empty list, with 6 slots, it is 1 + 1 + 24 =
// 26, because fillers cost only their slot.
int Cost(const std::string &s, int slots = 1) { return (int)s.size() + 1 + kSlot * slots; }

}  // namespace

TEST(ListAlloc, BlockSizeHasAFloorAndTheHeaderIsTaken) {
    const struct {
        int asked, size;
    } cases[] = {{INT_MIN, 512}, {-1, 512}, {0, 512}, {100, 512}, {511, 512}, {512, 512}, {1024, 1024}, {777, 777}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        List l(c.asked);
        ASSERT_NE(l.p, nullptr);
        EXPECT_EQ(l->cbSize, c.size);
        EXPECT_EQ(l->nItem, 0);
        // The header is taken out of the block, and everything else starts free.
        EXPECT_EQ(l->cbFree, c.size - kHeader);
        EXPECT_EQ(l->sortType, VLIBC_LIST_SORT_NONE);
        EXPECT_EQ(l->pszTail, End(l.p));
        ExpectConsistent(l.p);
    }
}

TEST(ListInsert, OneByteTextsFillTheBlockExactlyThenItDoubles) {
    List l;
    // On a 64-bit build Cost("x") is 10, so fit depends on the pointer width and is never
    // hard-coded.
    const int fit = (512 - kHeader) / Cost("x");  // 81 on the 32-bit board
    for (int i = 0; i < fit; ++i) ASSERT_EQ(VLIBCListAppend(l.pp(), std::string(1, 'a' + i % 26).c_str()), i);
    EXPECT_EQ(l->cbSize, 512);
    EXPECT_EQ(l->cbFree, 512 - kHeader - fit * Cost("x"));
    // The remainder is too small for one more item, so the next append must grow the block.
    EXPECT_LT(l->cbFree, Cost("x"));
    ExpectConsistent(l.p);
    ASSERT_EQ(VLIBCListAppend(l.pp(), "z"), fit);
    EXPECT_EQ(l->cbSize, 1024);
    EXPECT_EQ(l->cbFree, 1024 - kHeader - (fit + 1) * Cost("x"));
    ExpectConsistent(l.p);
    // Growth copies every text across in slot order.
    for (int i = 0; i < fit; ++i) EXPECT_EQ(VLIBCListGet(l.p, i), std::string(1, 'a' + i % 26));
    EXPECT_STREQ(VLIBCListGet(l.p, fit), "z");
}

TEST(ListInsert, ACostEqualToTheFreeBytesFitsWithoutGrowing) {
    List l;
    // Its cost, size + 1 + kSlot, equals cbFree exactly. The test shows that an equal cost fits,
    // so the check is not a strict less-than.
    std::string exact(l->cbFree - 1 - kSlot, 'e');
    ASSERT_EQ(VLIBCListAppend(l.pp(), exact.c_str()), 0);
    EXPECT_EQ(l->cbSize, 512);
    EXPECT_EQ(l->cbFree, 0);
    // The first text ends on the shared empty byte.
    EXPECT_EQ(l->rgszItem[0] + exact.size(), l->pszEmpty);
    ExpectConsistent(l.p);
    // Even an empty text needs a slot, so with zero free bytes the block doubles.
    ASSERT_EQ(VLIBCListAppend(l.pp(), ""), 1);
    EXPECT_EQ(l->cbSize, 1024);
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{exact, ""}));
}

TEST(ListInsert, PlacesAndFillers) {
    // A target past the end is padded with fillers that each take one slot and point at pszEmpty.
    // Unsorted insertion returns the index it was given, and slots after it move up by one.
    const struct {
        const char *name;
        std::vector<std::string> before;
        int index;
        std::vector<std::string> after;
        int slots;  // slots the insertion takes
    } cases[] = {
        {"past the end of an empty list", {}, 5, {"", "", "", "", "", "x"}, 6},
        {"at the end", {"a", "b"}, 2, {"a", "b", "x"}, 1},
        {"past the end", {"a"}, 3, {"a", "", "", "x"}, 3},
        {"inside", {"a", "b", "c"}, 1, {"a", "x", "b", "c"}, 1},
        {"at the front", {"a", "b"}, 0, {"x", "a", "b"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        List l;
        for (const auto &s : c.before) ASSERT_GE(VLIBCListAppend(l.pp(), s.c_str()), 0);
        int freeBefore = l->cbFree;
        EXPECT_EQ(VLIBCListInsert(l.pp(), c.index, "x"), c.index);
        EXPECT_EQ(Items(l.p), c.after);
        // For example, "past the end" on {"a"} at index 3 adds fillers at 1 and 2 plus the slot
        // for "x": 3 slots and 2 text bytes.
        EXPECT_EQ(l->cbFree, freeBefore - Cost("x", c.slots));
        ExpectConsistent(l.p);
        for (int i = 0; i < l->nItem; ++i) {
            // An empty entry in the expected list is a filler here, so it must share the block's
            // last byte.
            if (c.after[i].empty()) {
                EXPECT_EQ(l->rgszItem[i], l->pszEmpty);
            }
        }
    }
}

TEST(ListInsert, FillersAreKeptThroughGrowth) {
    List l;
    // This makes fillers at 0 to 2 and "x" at 3.
    ASSERT_EQ(VLIBCListInsert(l.pp(), 3, "x"), 3);
    std::string big(600, 'b');
    // 600 bytes cannot fit in what is left of 512, so the block doubles to 1024.
    ASSERT_EQ(VLIBCListAppend(l.pp(), big.c_str()), 4);
    EXPECT_EQ(l->cbSize, 1024);
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"", "", "", "x", big}));
    // After the copy, fillers point at the new block's shared byte, not the old one.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(l->rgszItem[i], l->pszEmpty);
    EXPECT_EQ(l->cbFree, 1024 - kHeader - 3 * kSlot - Cost("x") - Cost(big));
    ExpectConsistent(l.p);
}

TEST(ListInsert, ATextTakenFromTheSameListSurvivesGrowth) {
    List l;
    std::string first(200, 'f');
    ASSERT_EQ(VLIBCListAppend(l.pp(), first.c_str()), 0);
    ASSERT_EQ(VLIBCListAppend(l.pp(), std::string(200, 's').c_str()), 1);
    // The old address is kept only to prove that a new block was allocated.
    VLIBC_LIST *before = l.p;
    // The copy needs more room than is left: the block grows (and the old
    // one, where the text lives, is freed) before it is stored.
    ASSERT_EQ(VLIBCListAppend(l.pp(), VLIBCListGet(l.p, 0)), 2);
    EXPECT_NE(l.p, before);
    EXPECT_EQ(VLIBCListGet(l.p, 2), first);
    // A removed item's text still lives in the block too.
    char *removed = VLIBCListRemove(l.p, 1);
    ASSERT_NE(removed, nullptr);
    // The text is copied out because growth frees the block that removed points into.
    std::string removedText = removed;
    // The filler costs its length + 1 + kSlot. Since Cost("") is 1 + kSlot, exactly 100 bytes stay
    // free, which is too few for the 200-byte removed text.
    std::string filler(l->cbFree - Cost("") - 100, 'p');  // leaves 100 bytes free
    ASSERT_EQ(VLIBCListAppend(l.pp(), filler.c_str()), 2);
    before = l.p;
    ASSERT_EQ(VLIBCListAppend(l.pp(), removed), 3);
    EXPECT_NE(l.p, before);
    EXPECT_EQ(VLIBCListGet(l.p, 3), removedText);
    ExpectConsistent(l.p);
}

TEST(ListInsert, BadArgumentsAndSizesThatCannotFitAnInt32) {
    List l;
    ASSERT_EQ(VLIBCListAppend(l.pp(), "a"), 0);
    VLIBC_LIST *nullList = nullptr;
    // Each case must be refused as a bad parameter before any allocation. With INT_MAX the slot
    // count itself overflows, and with INT_MAX / kSlot the slot bytes plus the header pass
    // INT_MAX.
    const struct {
        const char *name;
        VLIBC_LIST **pp;
        int index;
        const char *text;
    } cases[] = {
        {"no list address", nullptr, 0, "x"},
        {"no list", &nullList, 0, "x"},
        {"no text", l.pp(), 0, nullptr},
        {"negative index", l.pp(), -1, "x"},
        {"index whose slots exceed an int32", l.pp(), INT_MAX, "x"},
        {"index whose slots exceed an int32 block", l.pp(), INT_MAX / kSlot, "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The error is reset so each case proves that it set the code itself.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCListInsert(c.pp, c.index, c.text), -1);
        EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    }
    EXPECT_EQ(VLIBCListAppend(nullptr, "x"), -1);
    EXPECT_EQ(VLIBCListAppend(l.pp(), nullptr), -1);
    EXPECT_EQ(VLIBCListPrepend(&nullList, "x"), -1);
    // Only the last call's code is checked, while the next two lines prove that none of the calls
    // touched the list.
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"a"}));
    EXPECT_EQ(l->cbSize, 512);
}

TEST(ListInsert, ABlockThatCannotDoubleWithinAnInt32FailsAndStaysIntact) {
    // 1 GiB of address space, never touched beyond the header and last byte.
    List l(1 << 30);
    ASSERT_NE(l.p, nullptr);
    ASSERT_EQ(VLIBCListAppend(l.pp(), "kept"), 0);
    VLIBC_LIST *before = l.p;
    // Slots for this index need about 2^30 bytes plus the header, which is more than the block.
    // Doubling to 2^31 cannot be an int, so this is reported as out of memory, not as a bad
    // parameter.
    EXPECT_EQ(VLIBCListInsert(l.pp(), (1 << 30) / kSlot, "x"), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_OUT_OF_MEMORY);
    // On failure the block is neither moved nor freed.
    EXPECT_EQ(l.p, before);
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"kept"}));
    // Expand alone hits the same limit and reports the same error.
    EXPECT_EQ(VLIBCListExpand(l.p), nullptr);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_OUT_OF_MEMORY);
    ExpectConsistent(l.p);
}

TEST(ListSorted, ByteOrderIgnoresTheIndexAndPutsEqualsInFront) {
    List l;
    l->sortType = VLIBC_LIST_SORT_BYTES;
    // With a sort type set, the index argument is ignored and the return is the sorted position.
    // Byte order puts "B" (0x42) before every lowercase letter.
    EXPECT_EQ(VLIBCListInsert(l.pp(), 7, "c"), 0);
    EXPECT_EQ(VLIBCListInsert(l.pp(), 7, "a"), 0);
    EXPECT_EQ(VLIBCListInsert(l.pp(), 0, "b"), 1);
    EXPECT_EQ(VLIBCListAppend(l.pp(), "B"), 0);
    EXPECT_EQ(VLIBCListPrepend(l.pp(), "d"), 4);
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"B", "a", "b", "c", "d"}));
    // The address tells the two equal "b" texts apart.
    const char *firstB = VLIBCListGet(l.p, 2);
    EXPECT_EQ(VLIBCListInsert(l.pp(), 0, "b"), 2);
    EXPECT_EQ(VLIBCListGet(l.p, 3), firstB);  // the new one went in front
    ExpectConsistent(l.p);
}

TEST(ListSorted, GrowthKeepsTheSortType) {
    List l;
    l->sortType = VLIBC_LIST_SORT_BYTES;
    std::vector<std::string> want;
    // Each new text is the smallest yet, so it lands at 0. A hundred 3-character texts cost more
    // than 512 bytes, so growth happens during the loop.
    for (int i = 99; i >= 0; --i) {
        char s[8];
        snprintf(s, sizeof(s), "%03d", i);
        want.insert(want.begin(), s);
        ASSERT_EQ(VLIBCListInsert(l.pp(), 0, s), 0);
    }
    EXPECT_GT(l->cbSize, 512);
    EXPECT_EQ(l->sortType, VLIBC_LIST_SORT_BYTES);
    EXPECT_EQ(Items(l.p), want);
}

TEST(ListSearch, BinarySearchGivesTheIndexOrTheComplementOfTheInsertionPoint) {
    List l;
    for (const char *s : {"b", "d", "f", "h"}) VLIBCListAppend(l.pp(), s);
    const struct {
        const char *text;
        int result;
    } cases[] = {{"a", ~0}, {"b", 0}, {"c", ~1}, {"d", 1}, {"f", 2}, {"h", 3}, {"i", ~4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The range is given as the high index and then the low one. A miss returns the bitwise
        // complement of the insertion point: "c" belongs at 1, so the result is ~1 = -2.
        EXPECT_EQ(VLIBCListBinarySearch(l.p, l->nItem - 1, 0, c.text, 0), c.result);
    }
    // Only indices 0..1 are searched, so "z" is placed at 2 although the list holds four items.
    EXPECT_EQ(VLIBCListBinarySearch(l.p, 1, 0, "z", 0), ~2);  // the range given, not the list
    List empty;
    // An empty range gives ~0, which is -1.
    EXPECT_EQ(VLIBCListBinarySearch(empty.p, -1, 0, "a", 0), -1);
}

TEST(ListSearch, FindScansPassingOverFillersOrSearchesSortedLists) {
    List l;
    // The filler slots at 0 and 1 read as empty texts, and the appended "" and "two" land at 3 and
    // 4.
    VLIBCListInsert(l.pp(), 2, "two");
    VLIBCListAppend(l.pp(), "");
    VLIBCListAppend(l.pp(), "two");
    VLIBCErrorSet(0, nullptr, 0);
    // The scan returns the first match.
    EXPECT_EQ(VLIBCListFind(l.p, "two"), 2);
    EXPECT_EQ(VLIBCListFind(l.p, ""), 3);  // a stored empty text, not a filler
    EXPECT_EQ(VLIBCListFind(l.p, "absent"), -1);
    EXPECT_EQ(VLIBCErrorGet(), 0);  // absent is not a failure

    List fillersOnly;
    VLIBCListInsert(fillersOnly.pp(), 3, "x");
    EXPECT_EQ(VLIBCListFind(fillersOnly.p, ""), -1);

    List sorted;
    sorted->sortType = VLIBC_LIST_SORT_BYTES;
    for (const char *s : {"m", "c", "x", "a"}) VLIBCListAppend(sorted.pp(), s);
    // Sorted storage is a, c, m, x, so "m" is at 2.
    EXPECT_EQ(VLIBCListFind(sorted.p, "m"), 2);
    EXPECT_EQ(VLIBCListFind(sorted.p, "b"), -1);

    List caseless;
    caseless->sortType = VLIBC_LIST_SORT_CASELESS;
    // Find refuses a caseless list as a bad parameter, even when the list is empty.
    EXPECT_EQ(VLIBCListFind(caseless.p, "a"), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCListFind(nullptr, "a"), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCListFind(l.p, nullptr), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
}

TEST(ListGet, OutsideTheListIsRefused) {
    List l;
    VLIBCListAppend(l.pp(), "a");
    // Index 1 equals nItem and is already out of range.
    for (int index : {-1, 1, INT_MAX}) {
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCListGet(l.p, index), nullptr);
        EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    }
    EXPECT_EQ(VLIBCListGet(nullptr, 0), nullptr);
}

TEST(ListRemove, GivesBackTheSlotOnly) {
    List l;
    for (const char *s : {"a", "b", "c"}) VLIBCListAppend(l.pp(), s);
    const char *first = l->rgszItem[0];
    int freeBefore = l->cbFree;
    // Only the slot is given back, so cbFree grows by kSlot and the text bytes stay where they are
    // until the block is repacked.
    EXPECT_EQ(VLIBCListRemove(l.p, 0), first);
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(l->cbFree, freeBefore + kSlot);
    EXPECT_STREQ(VLIBCListRemoveLast(l.p), "c");
    EXPECT_STREQ(VLIBCListRemoveFirst(l.p), "b");
    EXPECT_EQ(l->nItem, 0);
    EXPECT_EQ(l->cbFree, freeBefore + 3 * kSlot);
    ExpectConsistent(l.p);

    const struct {
        const char *name;
        // The function pointer lets one table drive both removal ends.
        char *(*call)(VLIBC_LIST *);
        VLIBC_LIST *list;
    } failures[] = {
        {"last of an empty list", VLIBCListRemoveLast, l.p},
        {"first of an empty list", VLIBCListRemoveFirst, l.p},
        {"last of no list", VLIBCListRemoveLast, nullptr},
        {"first of no list", VLIBCListRemoveFirst, nullptr},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.name);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(f.call(f.list), nullptr);
        EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    }
    VLIBCListAppend(l.pp(), "a");
    // Index 1 equals nItem, so it is refused and the single item stays.
    EXPECT_EQ(VLIBCListRemove(l.p, 1), nullptr);
    EXPECT_EQ(VLIBCListRemove(l.p, -1), nullptr);
    EXPECT_EQ(VLIBCListRemove(nullptr, 0), nullptr);
    EXPECT_EQ(l->nItem, 1);
}

TEST(ListRemove, GrowthRepacksOnlyTheRemainingTexts) {
    List l;
    std::vector<std::string> texts = {std::string(100, 'a'), std::string(100, 'b'), std::string(100, 'c'),
                                      std::string(100, 'd')};
    for (const auto &t : texts) ASSERT_GE(VLIBCListAppend(l.pp(), t.c_str()), 0);
    // Removing slot 1 drops "b", leaving a, c, d, and removing slot 2 then drops "d". Both texts'
    // bytes stay in place and are not counted as free.
    VLIBCListRemove(l.p, 1);
    VLIBCListRemove(l.p, 2);
    // Its cost is cbFree + 1 + kSlot, which is just over the free space.
    std::string big(l->cbFree, 'z');  // more than is left: forces a doubling
    ASSERT_EQ(VLIBCListAppend(l.pp(), big.c_str()), 2);
    EXPECT_EQ(l->cbSize, 1024);
    // The expected free count has no charge for "b" or "d", which shows that growth copies only
    // the texts still in slots.
    EXPECT_EQ(l->cbFree, 1024 - kHeader - Cost(texts[0]) - Cost(texts[2]) - Cost(big));
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{texts[0], texts[2], big}));
    // Packed anew in slot order: slot 0's text highest.
    EXPECT_EQ(l->rgszItem[0] + texts[0].size(), l->pszEmpty);
    ExpectConsistent(l.p);
}

TEST(ListClear, KeepsSizeAndSortTypeAndTakesAsMuchAsNew) {
    List l;
    l->sortType = VLIBC_LIST_SORT_BYTES;
    std::string big(700, 'x');
    VLIBCListAppend(l.pp(), big.c_str());
    ASSERT_EQ(l->cbSize, 1024);
    // Clear empties the slots and the text area but keeps the block's size and sort type.
    VLIBCListClear(l.p);
    EXPECT_EQ(l->cbSize, 1024);
    EXPECT_EQ(l->sortType, VLIBC_LIST_SORT_BYTES);
    EXPECT_EQ(l->nItem, 0);
    EXPECT_EQ(l->cbFree, 1024 - kHeader);
    EXPECT_EQ(l->pszTail, End(l.p));
    // This text fills a 1024-byte block exactly. Fitting without growth shows that clear reclaimed
    // every text byte.
    std::string again(1024 - kHeader - 1 - kSlot, 'y');
    EXPECT_EQ(VLIBCListAppend(l.pp(), again.c_str()), 0);
    EXPECT_EQ(l->cbSize, 1024);
    ExpectConsistent(l.p);
    // Null is accepted by both calls, with no result to check.
    VLIBCListClear(nullptr);
    VLIBCListFree(nullptr);
}

TEST(ListDump, JoinsWithinTheBuffer) {
    const struct {
        const char *name;
        std::vector<std::pair<int, std::string>> inserts;  // index, text
        const char *sep;
        int cbBuf;
        int result;
        std::string text;
    } cases[] = {
        {"fits with its NUL", {{0, "a"}, {1, "b"}, {2, "c"}}, ", ", 8, 7, "a, b, c"},
        {"one byte short", {{0, "a"}, {1, "b"}, {2, "c"}}, ", ", 7, -1, "a, b"},
        {"first item too long", {{0, "abc"}}, ",", 3, -1, ""},
        {"empty list", {}, ",", 1, 0, ""},
        {"empty separator", {{0, "a"}, {1, "b"}, {2, "c"}}, "", 4, 3, "abc"},
        {"fillers are empty texts", {{2, "x"}}, ",", 4, 3, ",,x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        List l;
        for (const auto &[i, s] : c.inserts) ASSERT_EQ(VLIBCListInsert(l.pp(), i, s.c_str()), i);
        // The extra byte past cbBuf catches any write beyond the size given.
        std::vector<char> buf(c.cbBuf + 1, '#');  // one guard byte
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCListDump2Str(l.p, c.sep, buf.data(), c.cbBuf), c.result);
        EXPECT_EQ(std::string(buf.data()), c.text);
        EXPECT_EQ(buf[c.cbBuf], '#');
        // A successful join leaves the error code at 0.
        EXPECT_EQ(VLIBCErrorGet(), c.result < 0 ? VLIBC_ERR_OUTPUT_TOO_LONG : 0);
    }
}

TEST(ListDump, BadArgumentsAreRefusedAndLogged) {
    List l;
    char buf[8];
    const struct {
        const char *name;
        const VLIBC_LIST *list;
        const char *sep;
        char *buf;
        int cbBuf;
    } cases[] = {
        {"no list", nullptr, ",", buf, 8},
        {"no separator", l.p, nullptr, buf, 8},
        {"no buffer", l.p, ",", nullptr, 8},
        {"empty buffer", l.p, ",", buf, 0},
        {"negative size", l.p, ",", buf, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The log is cleared per case, so each case must log its own message naming the source
        // file.
        SyslogClear();
        EXPECT_EQ(VLIBCListDump2Str(c.list, c.sep, c.buf, c.cbBuf), -1);
        EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_TRUE(SyslogContains("list_dump_2_str.cpp:"));
        EXPECT_TRUE(SyslogContains(" Parameter error"));
    }
}

TEST(ListSorted, CaselessOrderIsCollationOrder) {
    List l;
    l->sortType = VLIBC_LIST_SORT_CASELESS;
    // In byte order "É" would sort after "f", since its UTF-8 lead byte is 0xC3. Caseless
    // collation places it between "c" and "f".
    for (const char *s : {"f", "B", "É", "a", "c"}) ASSERT_GE(VLIBCListAppend(l.pp(), s), 0);
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"a", "B", "c", "É", "f"}));
    // An equal text (ignoring case) goes in front of its equal.
    EXPECT_EQ(VLIBCListInsert(l.pp(), 9, "b"), 1);
    EXPECT_STREQ(VLIBCListGet(l.p, 2), "B");
    // "C" matches "c" at 3. "e" sorts before "É", so its insertion point is 4.
    EXPECT_EQ(VLIBCListBinarySearch(l.p, l->nItem - 1, 0, "C", 1), 3);
    EXPECT_EQ(VLIBCListBinarySearch(l.p, l->nItem - 1, 0, "e", 1), ~4);
}

TEST(ListSorted, ACaselessComparisonErrorFailsTheInsertAndChangesNothing) {
    List l;
    l->sortType = VLIBC_LIST_SORT_CASELESS;
    // Not even an empty list takes a text that cannot be collated.
    VLIBCErrorSet(0, nullptr, 0);
    // The comparison error is raised before anything is stored, so nItem and the free count keep
    // their starting values.
    EXPECT_EQ(VLIBCListAppend(l.pp(), "bad\x80"), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_UNICODE);
    EXPECT_EQ(l->nItem, 0);
    EXPECT_EQ(l->cbFree, 512 - kHeader);
    for (const char *s : {"a", "m", "z"}) ASSERT_GE(VLIBCListAppend(l.pp(), s), 0);
    int freeBefore = l->cbFree;
    char *tailBefore = l->pszTail;
    VLIBCErrorSet(0, nullptr, 0);
    // This is a lead byte with no continuation. Items, free bytes and tail all stay unchanged, so
    // no partial write is left in the block.
    EXPECT_EQ(VLIBCListInsert(l.pp(), 0, "\xC3"), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_UNICODE);
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"a", "m", "z"}));
    EXPECT_EQ(l->cbFree, freeBefore);
    EXPECT_EQ(l->pszTail, tailBefore);
    // The public search reports the point where the search stopped.
    EXPECT_LT(VLIBCListBinarySearch(l.p, l->nItem - 1, 0, "\xC3", 1), 0);
}
