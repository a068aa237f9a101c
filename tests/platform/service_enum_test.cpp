// Service enumeration, the add-on package test and the information keys,
// on fixture layer files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "appliance_support.h"
#include "servicecfg_fixture.h"

using namespace appliance;
using namespace servicecfg_fixture;

namespace {

using Strings = std::vector<std::string>;

// The append call takes the address of the raw pointer, which is why the list is filled before the
// List wrapper takes it over; the wrapper frees it with VLIBCListFree when it goes out of scope.
List NewList(std::initializer_list<const char *> items = {}) {
    VLIBC_LIST *list = VLIBCListAlloc(512);
    for (const char *item : items) VLIBCListAppend(&list, item);
    return List(list);
}

// What one of the enumerations appends to a new list.
Strings Enumerated(int (*enumerate)(VLIBC_LIST **)) {
    // Runs one enumeration into a fresh list and records a failure unless it returns 0. The items
    // are copied out so the list can be freed here; a failing enumeration still yields whatever it
    // had appended.
    VLIBC_LIST *list = VLIBCListAlloc(512);
    EXPECT_EQ(enumerate(&list), 0);
    Strings out = Items(list);
    VLIBCListFree(list);
    return out;
}

// The two walks differ in what they append: CfgEnum gives full paths such as
// "/usr/zorv/etc/zorvservice.d/a.cfg", and ServiceEnum gives the bare name "a" for the same file,
// as the first test shows.
Strings CfgEnum() { return Enumerated(ZORVServiceCfgEnum); }
Strings ServiceEnum() { return Enumerated(ZORVServiceEnum); }

// The walk's order is not relied on, so results are compared as sets; a name listed twice would go
// unnoticed here.
std::set<std::string> Sorted(const Strings &v) { return {v.begin(), v.end()}; }

}  // namespace

// One pass over the default directory sorts every entry. A file ending in ".cfg" that parses and
// passes the schema is listed. One that ends in ".cfg" but fails parsing or the schema is moved
// into the error directory. Anything else (wrong suffix, a directory, a name that is only "cfg")
// is left where it is.
TEST(ServiceEnum, ListsValidDefaultFilesAndMovesInvalidOnesAside) {
    WriteLayer(SERVICECFG_TYPE_DEFAULT, "a", kValid);
    WriteLayer(SERVICECFG_TYPE_DEFAULT, "b", R"({"auto_start":"yes"})");  // fails the schema
    WriteLayer(SERVICECFG_TYPE_DEFAULT, "garbled", "{{");                 // not JSON
    WriteFile(kDefaultDir + "/c.txt", "{{");
    MakeDirs(kDefaultDir + "/d.cfg");
    // A file named just ".cfg" counts: its service name is the empty string, as the ServiceEnum
    // check at the end shows.
    WriteFile(kDefaultDir + "/.cfg", kValid);
    WriteFile(kDefaultDir + "/cfg", "{{");  // shorter than four characters after the name
    WriteFile("/tmp/elsewhere.json", kValid);
    // A symbolic link to a valid file elsewhere is listed under the link's own path, not the
    // target's.
    ASSERT_EQ(symlink("/tmp/elsewhere.json", (kDefaultDir + "/linked.cfg").c_str()), 0);

    EXPECT_EQ(Sorted(CfgEnum()), (std::set<std::string>{kDefaultDir + "/a.cfg", kDefaultDir + "/.cfg",
                                                          kDefaultDir + "/linked.cfg"}));
    // The moved files keep their base name and their bytes; only the directory changes.
    EXPECT_EQ(ReadFile(kErrorDir + "/b.cfg"), R"({"auto_start":"yes"})");
    EXPECT_EQ(ReadFile(kErrorDir + "/garbled.cfg"), "{{");
    EXPECT_FALSE(Exists(kDefaultDir + "/b.cfg"));
    EXPECT_TRUE(Exists(kDefaultDir + "/c.txt"));
    EXPECT_TRUE(Exists(kDefaultDir + "/cfg"));
    EXPECT_TRUE(Exists(kDefaultDir + "/d.cfg"));
    // The error directory must be a real directory afterwards, since the moves above landed in it.
    struct stat st;
    ASSERT_EQ(stat(kErrorDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // ServiceEnum strips the directory and the ".cfg" suffix:
    // "/usr/zorv/etc/zorvservice.d/linked.cfg" becomes "linked", and ".cfg" becomes "".
    EXPECT_EQ(Sorted(ServiceEnum()), (std::set<std::string>{"a", "", "linked"}));
}

// "[]" parses as JSON but fails the schema, so the file is moved. The walk's attempt to create an
// error directory that already exists is logged, yet the move still goes ahead into it.
TEST(ServiceEnum, SecondInvalidFileWhenTheErrorDirectoryExists) {
    MakeDirs(kErrorDir);
    WriteLayer(SERVICECFG_TYPE_DEFAULT, "late", "[]");
    EXPECT_EQ(CfgEnum(), Strings{});
    EXPECT_TRUE(SyslogContains("Failed to mkdir [/usr/zorv/etc/zorvservice.d/error] errno=17/File exists"));
    EXPECT_TRUE(Exists(kErrorDir + "/late.cfg"));
    EXPECT_FALSE(Exists(kDefaultDir + "/late.cfg"));
}

// With a regular file at the error directory's path the move cannot succeed. The failure is logged
// with errno, and the bad file stays in the default directory unlisted. The walk still reaches and
// lists "good".
TEST(ServiceEnum, MoveThatFailsIsLoggedAndTheWalkGoesOn) {
    WriteFile(kErrorDir, "a file where the directory should be");
    WriteLayer(SERVICECFG_TYPE_DEFAULT, "bad", "[]");
    WriteLayer(SERVICECFG_TYPE_DEFAULT, "good", kValid);
    EXPECT_EQ(CfgEnum(), Strings{kDefaultDir + "/good.cfg"});
    EXPECT_TRUE(SyslogContains("Failed to move file [/usr/zorv/etc/zorvservice.d/bad.cfg] to "
                               "[/usr/zorv/etc/zorvservice.d/error/bad.cfg] errno=20/"));
    EXPECT_TRUE(Exists(kDefaultDir + "/bad.cfg"));
}

// A file that cannot be read counts as neither valid nor invalid: it is logged, left in place and
// not listed. Mode 0 alone would not stop a root process, so the walk runs in the child made by
// WithoutReadOverride.
TEST(ServiceEnum, FileThatCannotBeReadIsNotMoved) {
    WriteFile(LayerPath(SERVICECFG_TYPE_DEFAULT, "locked"), "{{", 0);
    WriteLayer(SERVICECFG_TYPE_DEFAULT, "good", kValid);
    int listed = WithoutReadOverride([] {
        VLIBC_LIST *list = VLIBCListAlloc(512);
        int rc = ZORVServiceCfgEnum(&list);
        // The child's exit status carries the count, with -1 marking a failed walk. The expected 1
        // therefore shows both that the walk succeeded and that only "good" was listed.
        int n = rc == 0 ? list->nItem : -1;
        VLIBCListFree(list);
        return n;
    });
    EXPECT_EQ(listed, 1);
    EXPECT_TRUE(Exists(LayerPath(SERVICECFG_TYPE_DEFAULT, "locked")));
    EXPECT_FALSE(Exists(kErrorDir + "/locked.cfg"));
    EXPECT_TRUE(SyslogContains("Failed to read service file [/usr/zorv/etc/zorvservice.d/locked.cfg] [0x8100"));
}

TEST(ServiceEnum, NameTooLongForThePathIsSkippedNotCut) {
    // 255 bytes hold the directory, '/', and a file name of 226 characters.
    std::string name(226, 'n');
    // Worked size: the 27-character directory, '/', 222 'n' and ".cfg" make 254 characters, plus
    // the terminator exactly 255. The 226-'n' file needs 259 and is skipped.
    WriteFile(kDefaultDir + "/" + name + ".cfg", "{{");
    WriteFile(kDefaultDir + "/" + std::string(222, 'n') + ".cfg", kValid);  // the longest that fits
    EXPECT_EQ(ServiceEnum(), Strings{std::string(222, 'n')});
    // Although its content is not JSON, the skipped file is not moved aside, and its path is never
    // cut to a shorter one.
    EXPECT_TRUE(Exists(kDefaultDir + "/" + name + ".cfg"));
    EXPECT_TRUE(SyslogContains("is too long"));
}

TEST(ServiceEnum, FailuresAndArguments) {
    // Each enumeration refuses a null list handle with -1 and a bad-parameter error.
    // ZORVServiceEnum also refuses a handle that points to a null list instead of allocating one.
    EXPECT_EQ(ZORVServiceCfgEnum(nullptr), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(ZORVServiceEnum(nullptr), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    VLIBC_LIST *none = nullptr;
    EXPECT_EQ(ZORVServiceEnum(&none), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    // No default directory at all.
    List list = NewList();
    // The enumeration takes VLIBC_LIST **, which the unique_ptr cannot offer, so the list is
    // released to a raw pointer and freed by hand below.
    VLIBC_LIST *p = list.release();
    EXPECT_EQ(ZORVServiceEnum(&p), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_OPEN);
    VLIBCListFree(p);
}

// Only the exact string "yes" makes a service an add-on package. Case changes, trailing blanks,
// other strings, JSON true, null and an absent member all give 0. Each case writes a schema-valid
// default layer through WriteDefault.
TEST(ServiceIsPackage, OnlyTheStringYes) {
    struct Case {
        const char *name;
        std::string members;
        int want;
    } cases[] = {
        {"yes", R"("is_package":"yes")", 1},
        {"caps", R"("is_package":"YES")", 0},
        {"blank", R"("is_package":"yes ")", 0},
        {"other", R"("is_package":"no")", 0},
        {"bool", R"("is_package":true)", 0},
        {"null", R"("is_package":null)", 0},
        {"absent", "", 0},
    };
    for (const auto &c : cases) {
        WriteDefault(c.name, c.members);
        // Streaming the case name labels which row failed.
        EXPECT_EQ(ZORVServiceIsPackage(c.name), c.want) << c.name;
    }
    // An upper layer decides too.
    WriteLayer(SERVICECFG_TYPE_RUNTIME, "other", R"({"is_package":"yes"})");
    // "other" already has a default layer saying "no" from the table above. The runtime layer's
    // "yes" replaces that member in the merged view, so the answer is 1.
    EXPECT_EQ(ZORVServiceIsPackage("other"), 1);
    // A default layer that fails the schema.
    WriteLayer(SERVICECFG_TYPE_DEFAULT, "invalid", R"({"is_package":"yes"})");
    // This default layer lacks auto_start and init_job_map, so there is no merged view. That is
    // reported as 0, the same as "not a package", not as -1.
    EXPECT_EQ(ZORVServiceIsPackage("invalid"), 0);
    // A null name also returns 0; only the error code and the log tell it apart from a real "no".
    EXPECT_EQ(ZORVServiceIsPackage(nullptr), 0);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_TRUE(SyslogContains("Invaild Argument (((void *)0) != szService)=[0]"));
}

// The table order is fixed and not sorted by bit: "custom" (0x080) sits third. Each bit is a
// single flag, and keys with a parent are looked up inside that top-level object. After nine rows,
// a row with bit 0 and a null key ends the table.
TEST(ServiceCfgInfo, TableOfNineDistinctKeys) {
    const SERVICECFG_INFO_KEY *table = ZORVServiceCfgInfoTableGet();
    struct Row {
        uint32_t bit;
        std::string key;
        std::string parent;
        int type;
    } want[] = {
        {0x001, "volume", "required_resource", 1}, {0x002, "share", "required_resource", 1},
        {0x080, "custom", "", 2},                  {0x004, "upstart", "init_job_map", 1},
        {0x008, "sysv", "init_job_map", 1},        {0x010, "required_zorvservice", "", 1},
        {0x020, "conflict_zorvservice", "", 1},    {0x040, "firewall_section_map", "", 1},
        {0x100, "request_service", "", 1},
    };
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(table[i].ulBit, want[i].bit);
        EXPECT_EQ(table[i].szKey, want[i].key);
        // A row without a parent has a null szParent, mapped to "" for the comparison.
        EXPECT_EQ(table[i].szParent ? table[i].szParent : "", want[i].parent);
        EXPECT_EQ(table[i].type, want[i].type);
    }
    EXPECT_EQ(table[9].ulBit, 0u);
    EXPECT_EQ(table[9].szKey, nullptr);
}

// Getting a key appends to the caller's list. Here "custom" holds ["a","b",1,"a",null] and the
// list starts as {"b","x"}. "a" is appended, "b" is already there, 1 and null are not strings, and
// the second "a" is now a repeat, giving {"b","x","a"}.
TEST(ServiceCfgInfo, GetFromTheMergedView) {
    WriteLayer(SERVICECFG_TYPE_DEFAULT, "svc",
               R"({"auto_start":"yes","custom":["a","b",1,"a",null],"required_resource":{"volume":["v"]},)"
               R"("init_job_map":{"upstart":["u1","u2"]}})");
    List list = NewList({"b", "x"});
    VLIBC_LIST *p = list.release();
    EXPECT_EQ(ZORVServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_CUSTOM, &p), 0);
    EXPECT_EQ(Items(p), (Strings{"b", "x", "a"}));  // no repeats, no numbers
    // Cleared between queries because each get appends rather than replaces.
    VLIBCListClear(p);
    EXPECT_EQ(ZORVServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_VOLUME, &p), 0);
    EXPECT_EQ(Items(p), Strings{"v"});
    VLIBCListClear(p);
    EXPECT_EQ(ZORVServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_UPSTART, &p), 0);
    EXPECT_EQ(Items(p), (Strings{"u1", "u2"}));
    // Nothing there: 0, the list unchanged.
    VLIBCListClear(p);
    VLIBCListAppend(&p, "kept");
    // share, sysv and firewall_section_map are absent from this service. Each get still succeeds
    // and the pre-filled "kept" survives, so the return code does not tell absent from empty.
    for (unsigned key : {SERVICECFG_INFO_SHARE, SERVICECFG_INFO_SYSV, SERVICECFG_INFO_FIREWALL}) {
        EXPECT_EQ(ZORVServiceCfgConfigInfoGet("svc", key, &p), 0);
        EXPECT_EQ(Items(p), Strings{"kept"});
    }
    // The runtime layer's "custom" replaces the default's whole.
    WriteLayer(SERVICECFG_TYPE_RUNTIME, "svc", R"({"custom":["r"]})");
    VLIBCListClear(p);
    // Layers merge per top-level member, so the runtime array replaces the default one rather than
    // adding to it.
    EXPECT_EQ(ZORVServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_CUSTOM, &p), 0);
    EXPECT_EQ(Items(p), Strings{"r"});
    VLIBCListFree(p);
}

TEST(ServiceCfgInfo, GetFailures) {
    // A "required_resource" that is a string fails the default schema, so "svc" has no merged view
    // in this test.
    WriteDefault("svc", R"("required_resource":"all")");
    VLIBC_LIST *p = VLIBCListAlloc(512);
    // A key must be exactly one table bit: 0x3 (volume and share together) and 0 are both refused.
    EXPECT_EQ(ZORVServiceCfgConfigInfoGet("svc", 0x3, &p), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(ZORVServiceCfgConfigInfoGet("svc", 0, &p), -1);
    EXPECT_EQ(ZORVServiceCfgConfigInfoGet(nullptr, SERVICECFG_INFO_CUSTOM, &p), -1);
    // A null list pointer, or a pointer to a null list, is refused; the getter never allocates
    // one.
    EXPECT_EQ(ZORVServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_CUSTOM, nullptr), -1);
    VLIBC_LIST *none = nullptr;
    EXPECT_EQ(ZORVServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_CUSTOM, &none), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    // The parent is not an object (a default file that passes the schema
    // cannot have that, but an upper layer can).
    WriteDefault("up");
    // The override makes required_resource an array, which survives the merge over a valid
    // default. Looking up volume inside it therefore fails with a JSON type error.
    WriteLayer(SERVICECFG_TYPE_OVERRIDE, "up", R"({"required_resource":["x"]})");
    EXPECT_EQ(ZORVServiceCfgConfigInfoGet("up", SERVICECFG_INFO_VOLUME, &p), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_JSON_TYPE);
    // No view.
    EXPECT_EQ(ZORVServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_VOLUME, &p), -1);
    // Both a service whose default fails the schema and one with no files at all give -1. None of
    // the failures above appended anything to the list.
    EXPECT_EQ(ZORVServiceCfgConfigInfoGet("nosuch", SERVICECFG_INFO_CUSTOM, &p), -1);
    EXPECT_EQ(p->nItem, 0);
    VLIBCListFree(p);
}

// The return value is the list's item count after appending, not the number added. x, y and z plus
// the new "a" and "b" make 5, and a second call adds nothing yet still returns 5. A missing
// member, a string or an object returns 0 and leaves the list alone. The number 3 in the array is
// skipped.
TEST(ServiceCfgInfo, ListFromArray) {
    Json obj = Parse(R"({"arr":["a","b","a",3],"str":"a","obj":{}})");
    List list = NewList({"x", "y", "z"});
    VLIBC_LIST *p = list.release();
    EXPECT_EQ(ZORVServiceCfgListGetFromArray(obj.get(), "missing", &p), 0);  // not 3
    EXPECT_EQ(ZORVServiceCfgListGetFromArray(obj.get(), "str", &p), 0);
    EXPECT_EQ(ZORVServiceCfgListGetFromArray(obj.get(), "obj", &p), 0);
    EXPECT_EQ(ZORVServiceCfgListGetFromArray(obj.get(), "arr", &p), 5);
    EXPECT_EQ(Items(p), (Strings{"x", "y", "z", "a", "b"}));
    EXPECT_EQ(ZORVServiceCfgListGetFromArray(obj.get(), "arr", &p), 5);
    EXPECT_EQ(ZORVServiceCfgListGetFromArray(nullptr, "arr", &p), -1);
    EXPECT_EQ(ZORVServiceCfgListGetFromArray(obj.get(), nullptr, &p), -1);
    EXPECT_EQ(ZORVServiceCfgListGetFromArray(obj.get(), "arr", nullptr), -1);
    VLIBC_LIST *none = nullptr;
    EXPECT_EQ(ZORVServiceCfgListGetFromArray(obj.get(), "arr", &none), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    VLIBCListFree(p);
}

// Setting "custom" rewrites the runtime layer file. Other members such as "keep" stay, and
// "custom" keeps its place in the member order, holding the list's items as a string array.
TEST(ServiceCfgInfo, SetCustomWritesTheRuntimeLayer) {
    WriteDefault("svc", R"("custom":["d"])");
    WriteLayer(SERVICECFG_TYPE_RUNTIME, "svc", R"({"keep":1,"custom":["old"]})");
    List list = NewList({"n1", "n2"});
    EXPECT_EQ(ZORVServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, list.get()), 0);
    EXPECT_EQ(LayerText(SERVICECFG_TYPE_RUNTIME, "svc"), R"({"keep":1,"custom":["n1","n2"]})");
    EXPECT_EQ(Custom("svc"), (Strings{"n1", "n2"}));

    // An empty list, or none, removes the member: the lower layer shows again.
    List empty = NewList();
    // An empty list deletes the member from the runtime layer instead of writing [], so the
    // default's ["d"] is visible again.
    EXPECT_EQ(ZORVServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, empty.get()), 0);
    EXPECT_EQ(LayerText(SERVICECFG_TYPE_RUNTIME, "svc"), R"({"keep":1})");
    EXPECT_EQ(Custom("svc"), Strings{"d"});
    EXPECT_EQ(ZORVServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, list.get()), 0);
    // A null list likewise deletes it, and the default layer file itself is left untouched by
    // these sets.
    EXPECT_EQ(ZORVServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, nullptr), 0);
    EXPECT_EQ(LayerText(SERVICECFG_TYPE_RUNTIME, "svc"), R"({"keep":1})");
    EXPECT_EQ(LayerText(SERVICECFG_TYPE_DEFAULT, "svc"),
              R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"custom":["d"]})");
}

// Setting volume writes the override layer, not the runtime one. Because the merge replaces
// top-level members whole, the override's required_resource hides the default's share and nested
// custom entirely.
TEST(ServiceCfgInfo, SetUnderAParentReplacesTheParentInTheMergedView) {
    WriteDefault("svc", R"("required_resource":{"volume":["v"],"share":["s"],"custom":["c"]})");
    List list = NewList({"vol1"});
    // The override layer has no file yet: it starts empty.
    EXPECT_EQ(ZORVServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_VOLUME, list.get()), 0);
    EXPECT_EQ(LayerText(SERVICECFG_TYPE_OVERRIDE, "svc"), R"({"required_resource":{"volume":["vol1"]}})");
    Json view(ZORVServiceCfgRootObjectGet("svc"));
    json_object *res = nullptr;
    json_object_object_get_ex(view.get(), "required_resource", &res);
    EXPECT_EQ(Dump(res), R"({"volume":["vol1"]})");
    // Custom returns the empty list, not "<error>": the top-level "custom" is absent, and that
    // counts as a success.
    EXPECT_EQ(Custom("svc"), Strings{});  // the top-level "custom" is another member

    // A parent that is not an object is replaced by one holding only the array.
    WriteLayer(SERVICECFG_TYPE_OVERRIDE, "svc", R"({"init_job_map":"text","other":true})");
    List jobs = NewList({"j1", "j2"});
    // Here init_job_map is a string in the override layer. It is removed and added back as a new
    // object, which is why it now follows "other".
    EXPECT_EQ(ZORVServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_SYSV, jobs.get()), 0);
    EXPECT_EQ(LayerText(SERVICECFG_TYPE_OVERRIDE, "svc"), R"({"other":true,"init_job_map":{"sysv":["j1","j2"]}})");
}

// When merging, a runtime layer that does not parse is read as {}. A set, however, refuses it with
// -1 and a JSON type error rather than replacing the file, so its partial content survives byte
// for byte.
TEST(ServiceCfgInfo, SetRefusesALayerItCannotRead) {
    WriteDefault("svc");
    WriteLayer(SERVICECFG_TYPE_RUNTIME, "svc", R"({"keep":1,"custom":["a")");  // cut short
    List list = NewList({"b"});
    SyslogClear();
    EXPECT_EQ(ZORVServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, list.get()), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_JSON_TYPE);
    EXPECT_EQ(ReadFile(LayerPath(SERVICECFG_TYPE_RUNTIME, "svc")), R"({"keep":1,"custom":["a")");
    EXPECT_TRUE(SyslogContains("Service [svc] type [2] config cannot be read, not rewritten"));

    // Unreadable: the same.
    WriteLayer(SERVICECFG_TYPE_OVERRIDE, "svc", R"({"keep":1})");
    chmod(LayerPath(SERVICECFG_TYPE_OVERRIDE, "svc").c_str(), 0);
    // The mode-0 override file can only fail to be read inside the child without read override.
    // The child exits 0 only when the set returns -1 with the JSON type error.
    int rc = WithoutReadOverride([] {
        VLIBC_LIST *l = VLIBCListAlloc(512);
        VLIBCListAppend(&l, "v");
        int r = ZORVServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_VOLUME, l);
        VLIBCListFree(l);
        return r == -1 && VLIBCErrorGet() == VLIBC_ERR_JSON_TYPE ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(LayerPath(SERVICECFG_TYPE_OVERRIDE, "svc")), R"({"keep":1})");
}

TEST(ServiceCfgInfo, SetFailures) {
    List list = NewList({"a"});
    // Both the name and the key are checked: a null name and the two-bit key 0x3 each give -1 with
    // a bad-parameter error.
    EXPECT_EQ(ZORVServiceCfgConfigInfoSet(nullptr, SERVICECFG_INFO_CUSTOM, list.get()), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(ZORVServiceCfgConfigInfoSet("svc", 0x3, list.get()), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    // A runtime file that is not an object is deleted by the read: no layer.
    WriteLayer(SERVICECFG_TYPE_RUNTIME, "svc", "[1]");
    // Unlike the cut-short file above, a runtime file that parses but is not an object is deleted
    // during the read. The set then fails without writing a new one.
    SyslogClear();
    EXPECT_EQ(ZORVServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, list.get()), -1);
    EXPECT_TRUE(SyslogContains("Failed to get json object for set service config info"));
    EXPECT_FALSE(Exists(LayerPath(SERVICECFG_TYPE_RUNTIME, "svc")));
    // The write fails: the layer file's place is a directory.
    MakeDirs(LayerPath(SERVICECFG_TYPE_RUNTIME, "svc"));
    // The write ends in a rename onto the layer path, so a directory at that path makes it fail
    // with the rename error.
    EXPECT_EQ(ZORVServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, list.get()), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_RENAME);
}
