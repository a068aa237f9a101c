// Service configuration: layer paths and rules, the schema, the merge, the
// writer and the string getter, on fixture layer files.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>

#include <filesystem>

#include "appliance_support.h"
#include "servicecfg_fixture.h"

using namespace appliance;
using namespace servicecfg_fixture;

namespace {

// Reports any entry of dir whose name contains ".XXXXXX" or ".cfg.", the patterns these tests take
// for a leftover temporary beside a layer file; "svc.cfg" itself matches neither. The iterator
// throws if dir does not exist.
bool AnyTemporaryIn(const std::string &dir) {
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().find(".XXXXXX") != std::string::npos) return true;
        if (entry.path().filename().string().find(".cfg.") != std::string::npos) return true;
    }
    return false;
}

// A failed stat is recorded as a test failure and the zeroed struct is returned. The caller's mode
// and owner checks then fail on known values instead of garbage.
struct stat StatOf(const std::string &path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

}  // namespace

// The path is the layer's directory, '/', the service name and ".cfg", and each layer type maps to
// one fixed directory.
TEST(ServiceCfgPath, LayersAndBounds) {
    char path[64];
    struct Case {
        int type;
        const char *want;
    } cases[] = {
        {SERVICECFG_TYPE_DEFAULT, "/usr/zorv/etc/zorvservice.d/smb.cfg"},
        {SERVICECFG_TYPE_OVERRIDE, "/usr/zorv/etc/zorvservice.override/smb.cfg"},
        {SERVICECFG_TYPE_RUNTIME, "/run/zorvservice/service/smb.cfg"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZORVServiceCfgConfigPathGet(c.type, "smb", path, sizeof(path)), 0);
        EXPECT_STREQ(path, c.want);
    }
    // Exactly fitting is taken; one byte short is refused, never cut to
    // another file's name.
    int need = static_cast<int>(strlen("/run/zorvservice/service/smb.cfg")) + 1;
    // Worked size: "/run/zorvservice/service/smb.cfg" is 32 characters, so 33 bytes fit it with
    // the terminator, and 32 bytes are refused.
    EXPECT_EQ(ZORVServiceCfgConfigPathGet(SERVICECFG_TYPE_RUNTIME, "smb", path, need), 0);
    EXPECT_EQ(ZORVServiceCfgConfigPathGet(SERVICECFG_TYPE_RUNTIME, "smb", path, need - 1), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BUFFER_TOO_SMALL);
    // On refusal the buffer is left as an empty string, not a cut prefix that could name another
    // file.
    EXPECT_STREQ(path, "");

    // Out-of-range types fail with a bad-parameter error but write nothing to the log, unlike the
    // null and zero arguments below.
    for (int type : {-1, 3}) {
        SyslogClear();
        EXPECT_EQ(ZORVServiceCfgConfigPathGet(type, "smb", path, sizeof(path)), -1);
        EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_TRUE(Syslog().empty());
    }
    struct Bad {
        const char *serv;
        char *buf;
        int cb;
        const char *logged;
    } bad[] = {
        {nullptr, path, 64, "Invaild Argument (((void *)0) != szServ)=[0]"},
        {"smb", nullptr, 64, "Invaild Argument (((void *)0) != szPath)=[0]"},
        {"smb", path, 0, "Invaild Argument (0 < cbPath)=[0]"},
    };
    // A null service, a null buffer or a zero size each fail and log the argument check that
    // failed.
    for (const auto &b : bad) {
        EXPECT_EQ(ZORVServiceCfgConfigPathGet(0, b.serv, b.buf, b.cb), -1);
        EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_TRUE(SyslogContains(b.logged)) << b.logged;
    }
}

// A default layer gives a view only if it parses as an object and passes the schema. A missing
// file, bad JSON, an empty file, an array, null or a missing auto_start each give NULL with their
// own log lines. Unknown members such as "x" are kept in the result.
TEST(ServiceCfgLayer, DefaultLayerRules) {
    struct Case {
        const char *name;
        const char *content;  // nullptr: no file
        std::string result;
        std::vector<std::string> logged;
    } cases[] = {
        {"missing", nullptr, "NULL", {"service config for service [missing] is not exist"}},
        {"garbage", "{not json", "NULL",
         {"[/usr/zorv/etc/zorvservice.d/garbage.cfg] is not a json format file.",
          "Failed to validate service file [/usr/zorv/etc/zorvservice.d/garbage.cfg]"}},
        {"empty", "", "NULL", {"is not a json format file."}},
        {"array", R"(["auto_start"])", "NULL", {"Incorrect object format on service [array]"}},
        {"nulldoc", "null", "NULL", {"Incorrect object format on service [nulldoc]"}},
        {"noauto", R"({"init_job_map":{"upstart":["j"]}})", "NULL",
         {"required key [auto_start] not exist", "Failed to validate service file"}},
        {"good", R"({"auto_start":"no","init_job_map":{"upstart":["j"]},"x":1})",
         R"({"auto_start":"no","init_job_map":{"upstart":["j"]},"x":1})", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content != nullptr) WriteLayer(SERVICECFG_TYPE_DEFAULT, c.name, c.content);
        SyslogClear();
        Json obj(ZORVServiceCfgRootObjectGetByType(c.name, SERVICECFG_TYPE_DEFAULT));
        EXPECT_EQ(Dump(obj.get()), c.result);
        for (const auto &text : c.logged) EXPECT_TRUE(SyslogContains(text)) << text;
        // A default file is never removed by a read.
        if (c.content != nullptr) {
            // The check runs only for written cases; "missing" never had a file.
            EXPECT_TRUE(Exists(LayerPath(SERVICECFG_TYPE_DEFAULT, c.name)));
        }
    }
    // A null service is rejected with a logged argument check. The out-of-range type 7 yields no
    // view, with a log naming the service.
    EXPECT_EQ(ZORVServiceCfgRootObjectGetByType(nullptr, 0), nullptr);
    EXPECT_TRUE(SyslogContains("Invaild Argument (((void *)0) != szServ)=[0]"));
    EXPECT_EQ(ZORVServiceCfgRootObjectGetByType("good", 7), nullptr);
    EXPECT_TRUE(SyslogContains("Fail to get config for service [good]"));
}

// For override and runtime layers, a missing file yields {} rather than NULL, and text that does
// not parse is also read as {}, with the file kept and nothing logged. JSON that parses but is not
// an object gives NULL, is logged and deletes the file. An object is returned as written, nulls
// included.
TEST(ServiceCfgLayer, UpperLayerRules) {
    for (int type : {SERVICECFG_TYPE_OVERRIDE, SERVICECFG_TYPE_RUNTIME}) {
        SCOPED_TRACE(type);
        struct Case {
            const char *name;
            const char *content;
            std::string result;
            bool fileStays;
            const char *logged;
        } cases[] = {
            {"missing", nullptr, "{}", false, nullptr},
            {"garbage", "{not json", "{}", true, nullptr},
            {"array", "[1,2]", "NULL", false, "config, remove file ["},
            {"string", "\"text\"", "NULL", false, "config, remove file ["},
            {"nulldoc", "null", "NULL", false, "config, remove file ["},
            {"object", R"({"a":[1],"b":null})", R"({"a":[1],"b":null})", true, nullptr},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            if (c.content != nullptr) WriteLayer(type, c.name, c.content);
            SyslogClear();
            Json obj(ZORVServiceCfgRootObjectGetByType(c.name, type));
            EXPECT_EQ(Dump(obj.get()), c.result);
            // "missing" was never written, so its fileStays is false without any delete.
            EXPECT_EQ(Exists(LayerPath(type, c.name)), c.fileStays);
            if (c.logged != nullptr) {
                // The log names the service, the numeric layer type and the full path of the
                // deleted file.
                std::string full = std::string("Incorrect object format on service [") + c.name + "] type [" +
                                   std::to_string(type) + "] config, remove file [" + LayerPath(type, c.name) + "]";
                EXPECT_TRUE(SyslogContains(full)) << full;
            } else {
                EXPECT_TRUE(Syslog().empty());
            }
        }
    }
}

// The schema requires auto_start to be a string and init_job_map to be an object holding a
// non-empty upstart array. Optional keys, when present and not null, must have their listed type.
// Arrays must not be empty, and parent objects are checked inside. Array elements and unknown keys
// are not examined, and a null value counts as absent.
TEST(ServiceCfgValidate, SchemaTable) {
    struct Case {
        const char *name;
        std::string doc;
        const char *logged;  // nullptr: valid
    } cases[] = {
        {"minimal", kValid, nullptr},
        {"all known keys",
         R"({"service_name":"s","ip_sensitive":"y","mtu_sensitive":"y","link_sensitive":"y",
            "hostname_sensitive":"y","user_controllable":"y","support_one_click_enable":"y","auto_start":"y",
            "required_resource":{"volume":["v"],"share":["s"],"custom":["c"]},
            "init_job_map":{"upstart":["u"],"sysv":["s"]},"required_zorvservice":["r"],
            "conflict_zorvservice":["c"],"firewall_section_map":["f"],"status_hook":"h","start_hook":"h",
            "stop_hook":"h","restart_hook":"h","reload_hook":"h","display_name":"d","skip_bootup_check":"y",
            "request_service":["r"],"set_start_on_bootup":"y","set_stop_on_bootup":"y","unknown":{}})",
         nullptr},
        {"elements are not examined", R"({"auto_start":"y","init_job_map":{"upstart":[1,null]}})", nullptr},
        {"null optional passes", R"({"auto_start":"y","init_job_map":{"upstart":["u"],"sysv":null},"display_name":null})",
         nullptr},
        {"null parent passes", R"({"auto_start":"y","required_resource":null,"init_job_map":{"upstart":["u"]}})",
         nullptr},
        {"missing auto_start", R"({"init_job_map":{"upstart":["u"]}})", "required key [auto_start] not exist"},
        {"null auto_start", R"({"auto_start":null,"init_job_map":{"upstart":["u"]}})",
         "required key [auto_start] not exist"},
        {"auto_start a number", R"({"auto_start":1,"init_job_map":{"upstart":["u"]}})",
         "[auto_start] json type is not correct"},
        {"optional of the wrong type", R"({"display_name":["d"],"auto_start":"y","init_job_map":{"upstart":["u"]}})",
         "[display_name] json type is not correct"},
        {"missing init_job_map", R"({"auto_start":"y"})", "required key [init_job_map] not exist"},
        {"init_job_map an array", R"({"auto_start":"y","init_job_map":[]})", "[init_job_map] json type is not correct"},
        {"empty upstart", R"({"auto_start":"y","init_job_map":{"upstart":[]}})", "[upstart] json array is empty"},
        {"missing upstart", R"({"auto_start":"y","init_job_map":{"sysv":["s"]}})", "required key [upstart] not exist"},
        {"empty optional sysv", R"({"auto_start":"y","init_job_map":{"upstart":["u"],"sysv":[]}})",
         "[sysv] json array is empty"},
        {"empty optional top-level array", R"({"auto_start":"y","init_job_map":{"upstart":["u"]},"request_service":[]})",
         "[request_service] json array is empty"},
        {"wrong parent", R"({"auto_start":"y","required_resource":"all","init_job_map":{"upstart":["u"]}})",
         "[required_resource] is not a json type object"},
        {"empty in the parent", R"({"auto_start":"y","required_resource":{"share":[]},"init_job_map":{"upstart":["u"]}})",
         "[share] json array is empty"},
        {"top-level array", R"([{"auto_start":"y"}])", "[(null)] is not a json type object"},
        {"top-level null", "null", "[(null)] is not a json type object"},
    };
    // Validate takes any path, not a service name, so one scratch file outside the layer
    // directories serves every case.
    const std::string path = "/tmp/schema.cfg";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, c.doc);
        SyslogClear();
        // Clearing the error first means a JSON type error seen below comes from this case's call.
        VLIBCErrorSet(0, nullptr, 0);
        int rc = ZORVServiceCfgValidate(path.c_str());
        if (c.logged == nullptr) {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(Syslog().empty());
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_JSON_TYPE);
        auto lines = Syslog();
        ASSERT_EQ(lines.size(), 2u);  // the first failing row ends the check
        // The first line names the failing key; the second is the file-level summary.
        EXPECT_NE(lines[0].message.find(c.logged), std::string::npos) << lines[0].message;
        EXPECT_NE(lines[1].message.find("[/tmp/schema.cfg] CheckFromat failed"), std::string::npos);
    }
}

// Failures to read are told apart from bad content. Truncated JSON is a logged JSON type error. A
// missing file, a path through a regular file, a directory, a FIFO and an unreadable file are
// not-found or system errors, and the first four of these leave the log empty.
TEST(ServiceCfgValidate, FilesThatCannotBeChecked) {
    WriteFile("/tmp/bad.cfg", "{\"auto_start\": ");
    EXPECT_EQ(ZORVServiceCfgValidate("/tmp/bad.cfg"), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_JSON_TYPE);
    EXPECT_TRUE(SyslogContains("[/tmp/bad.cfg] is not a json format file."));

    SyslogClear();
    EXPECT_EQ(ZORVServiceCfgValidate("/tmp/none.cfg"), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_NOT_FOUND);
    EXPECT_EQ(ZORVServiceCfgValidate("/tmp/bad.cfg/x"), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_NOT_FOUND);
    // A directory can be opened but not read: a system failure, not bad JSON.
    MakeDirs("/tmp/dir.cfg");
    EXPECT_EQ(ZORVServiceCfgValidate("/tmp/dir.cfg"), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_SYSTEM);
    // A FIFO is not waited on.
    ASSERT_EQ(mkfifo("/tmp/fifo.cfg", 0644), 0);
    // Had the FIFO been opened for a blocking read, this call would hang waiting for a writer;
    // instead it returns at once with a system error.
    EXPECT_EQ(ZORVServiceCfgValidate("/tmp/fifo.cfg"), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_SYSTEM);
    EXPECT_TRUE(Syslog().empty());

    // A file that may not be read.
    WriteFile("/tmp/locked.cfg", kValid, 0);
    // Mode 0 stops the read only once the child has dropped root's read override.
    int code = WithoutReadOverride([] {
        return ZORVServiceCfgValidate("/tmp/locked.cfg") == -1 && VLIBCErrorGet() == VLIBC_ERR_SYSTEM ? 0 : 1;
    });
    EXPECT_EQ(code, 0);

    // A null path is refused with a bad-parameter error and a log line.
    EXPECT_EQ(ZORVServiceCfgValidate(nullptr), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_TRUE(SyslogContains("Bad Parameters."));
}

// Each source member replaces the destination's member of that name whole and moves to the end.
// "res" loses its "share" and follows "z", and "new" is appended. The source is left as it was.
TEST(ServiceCfgMerge, MembersReplaceWholeAndMoveToTheEnd) {
    Json dst = Parse(R"({"a":1,"res":{"volume":["v"],"share":["s"]},"z":2})");
    Json src = Parse(R"({"res":{"volume":["w"]},"new":[1]})");
    ZORVServiceCfgObjectMerge(src.get(), dst.get());
    EXPECT_EQ(Dump(dst.get()), R"({"a":1,"z":2,"res":{"volume":["w"]},"new":[1]})");
    EXPECT_EQ(Dump(src.get()), R"({"res":{"volume":["w"]},"new":[1]})");
    // Shared, not copied.
    json_object *inDst = nullptr, *inSrc = nullptr;
    // The destination receives a reference to the source's value, so both objects point at the
    // same value.
    json_object_object_get_ex(dst.get(), "res", &inDst);
    json_object_object_get_ex(src.get(), "res", &inSrc);
    EXPECT_EQ(inDst, inSrc);
}

// Null members of the source are skipped. "auto_start":null leaves "yes" in place and "extra":null
// is not added, while "custom" is replaced.
TEST(ServiceCfgMerge, NullMemberOfTheUpperLayerLeavesTheLowerOne) {
    Json dst = Parse(R"({"auto_start":"yes","custom":["a"]})");
    Json src = Parse(R"({"auto_start":null,"custom":["b"],"extra":null})");
    ZORVServiceCfgObjectMerge(src.get(), dst.get());
    EXPECT_EQ(Dump(dst.get()), R"({"auto_start":"yes","custom":["b"]})");
}

// If either side is not an object, or is null, the merge does nothing in either direction.
TEST(ServiceCfgMerge, NonObjectsAreLeftAlone) {
    Json dst = Parse(R"({"a":1})");
    Json array = Parse("[1]");
    ZORVServiceCfgObjectMerge(array.get(), dst.get());
    ZORVServiceCfgObjectMerge(nullptr, dst.get());
    EXPECT_EQ(Dump(dst.get()), R"({"a":1})");
    ZORVServiceCfgObjectMerge(dst.get(), array.get());
    ZORVServiceCfgObjectMerge(dst.get(), nullptr);
    EXPECT_EQ(Dump(array.get()), "[1]");
}

// Merging an object into itself leaves it as it was.
TEST(ServiceCfgMerge, SharedValuesAreNeverUsedAfterRelease) {
    // Into itself: unchanged (every member would replace itself).
    Json self = Parse(R"({"a":{"k":1},"b":[2]})");
    ZORVServiceCfgObjectMerge(self.get(), self.get());
    EXPECT_EQ(Dump(self.get()), R"({"a":{"k":1},"b":[2]})");

    // A value already shared by both: the destination's reference is the
    // only one the delete gives up.
    Json value = Parse(R"({"deep":[1]})");
    // value is held three times: by its own handle, by src and by dst. Merging twice and then
    // freeing src and dst leaves it whole. Each replacement therefore keeps a reference for every
    // one it gives up.
    Json src(json_object_new_object());
    Json dst(json_object_new_object());
    json_object_object_add(src.get(), "v", json_object_get(value.get()));
    json_object_object_add(dst.get(), "v", json_object_get(value.get()));
    ZORVServiceCfgObjectMerge(src.get(), dst.get());
    ZORVServiceCfgObjectMerge(src.get(), dst.get());
    EXPECT_EQ(Dump(dst.get()), R"({"v":{"deep":[1]}})");
    src.reset();
    dst.reset();
    EXPECT_EQ(Dump(value.get()), R"({"deep":[1]})");  // still alive, still whole

    // The source held only by the destination it is merged into.
    Json outer = Parse(R"({"a":{"a":1,"b":2}})");
    // inner is outer's member "a" and is held only by outer. Merging it in replaces "a" with 1 and
    // appends "b", giving {"a":1,"b":2}. The result shows inner stayed alive while its own entry
    // in outer was replaced.
    json_object *inner = nullptr;
    json_object_object_get_ex(outer.get(), "a", &inner);
    ZORVServiceCfgObjectMerge(inner, outer.get());
    EXPECT_EQ(Dump(outer.get()), R"({"a":1,"b":2})");
}

// The default layer is the base, with the override and then the runtime layer merged over it,
// member by member. Order trace: the override's required_resource, o and r move to the end after
// d. The runtime's r moves to the end again and only follows it. The runtime's d is null, so the
// default's d stays.
TEST(ServiceCfgMerged, RuntimeOverOverrideOverDefaultPerTopLevelKey) {
    WriteDefault("svc", R"("required_resource":{"volume":["v1"],"share":["s1"]},"d":"default","o":"default","r":"default")");
    WriteLayer(SERVICECFG_TYPE_OVERRIDE, "svc", R"({"required_resource":{"volume":["v2"]},"o":"override","r":"override"})");
    WriteLayer(SERVICECFG_TYPE_RUNTIME, "svc", R"({"r":"runtime","only":"runtime","d":null})");
    EXPECT_EQ(Merged("svc"),
              R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"d":"default",)"
              R"("required_resource":{"volume":["v2"]},"o":"override","r":"runtime","only":"runtime"})");
    // The layers themselves are not changed by the merge.
    EXPECT_EQ(LayerText(SERVICECFG_TYPE_RUNTIME, "svc"), R"({"r":"runtime","only":"runtime","d":null})");
}

// An override that does not parse contributes nothing and is kept, and a runtime array is deleted
// with a log. The view is then the default layer alone.
TEST(ServiceCfgMerged, BrokenUpperLayersAndAnInvalidDefault) {
    WriteDefault("svc", R"("k":"default")");
    WriteLayer(SERVICECFG_TYPE_OVERRIDE, "svc", "{broken");
    WriteLayer(SERVICECFG_TYPE_RUNTIME, "svc", R"(["k"])");
    SyslogClear();
    EXPECT_EQ(Merged("svc"), R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"k":"default"})");
    EXPECT_TRUE(SyslogContains("Incorrect object format on service [svc] type [2] config, remove file"));
    EXPECT_FALSE(Exists(LayerPath(SERVICECFG_TYPE_RUNTIME, "svc")));
    EXPECT_EQ(ReadFile(LayerPath(SERVICECFG_TYPE_OVERRIDE, "svc")), "{broken");  // kept, silently empty

    // Without a valid default layer there is no view, whatever the others say.
    WriteLayer(SERVICECFG_TYPE_DEFAULT, "svc", R"({"init_job_map":{"upstart":["job"]}})");
    WriteLayer(SERVICECFG_TYPE_OVERRIDE, "svc", R"({"auto_start":"yes"})");
    EXPECT_EQ(Merged("svc"), "NULL");
    EXPECT_EQ(ZORVServiceCfgRootObjectGet(nullptr), nullptr);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
}

// Writing creates missing layer directories with mode 0755 owned by root and the file with mode
// 0644, whatever the umask, and leaves no temporary behind. A rewrite gets a new inode, so the
// file is replaced by a rename rather than written in place.
TEST(ServiceCfgWrite, CreatesTheLayerDirectoryAndReplacesTheFile) {
    umask(077);  // the modes below are exact, not the umask's
    Json obj = Parse(R"({"custom":["a"],"x":{"y":1}})");
    ASSERT_EQ(ZORVServiceCfgRootObjectSet("svc", obj.get(), SERVICECFG_TYPE_RUNTIME), 0);
    for (std::string dir : {std::string("/run/zorvservice"), kRuntimeDir}) {
        struct stat st = StatOf(dir);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
    std::string path = LayerPath(SERVICECFG_TYPE_RUNTIME, "svc");
    EXPECT_EQ(StatOf(path).st_mode & 07777, 0644u);
    EXPECT_EQ(LayerText(SERVICECFG_TYPE_RUNTIME, "svc"), R"({"custom":["a"],"x":{"y":1}})");
    EXPECT_NE(ReadFile(path).find('\n'), std::string::npos);  // pretty printed
    EXPECT_FALSE(AnyTemporaryIn(kRuntimeDir));

    // A rewrite is a new file in the old one's place.
    ino_t before = StatOf(path).st_ino;
    Json other = Parse(R"({"b":2})");
    ASSERT_EQ(ZORVServiceCfgRootObjectSet("svc", other.get(), SERVICECFG_TYPE_RUNTIME), 0);
    EXPECT_EQ(LayerText(SERVICECFG_TYPE_RUNTIME, "svc"), R"({"b":2})");
    EXPECT_NE(StatOf(path).st_ino, before);
    EXPECT_FALSE(AnyTemporaryIn(kRuntimeDir));
    // umask returns the previous mask, so reading back 077 shows the writes left the process umask
    // unchanged; 022 is set for the tests that follow.
    EXPECT_EQ(umask(022), 077u);
}

// A regular file where the layer directory should be is replaced by a directory before the layer
// file is written.
TEST(ServiceCfgWrite, FileInTheDirectorysPlaceIsReplaced) {
    WriteFile("/usr/zorv/etc/zorvservice.override", "not a directory");
    Json obj = Parse(R"({"a":1})");
    ASSERT_EQ(ZORVServiceCfgRootObjectSet("svc", obj.get(), SERVICECFG_TYPE_OVERRIDE), 0);
    EXPECT_EQ(StatOf(kOverrideDir).st_mode & S_IFMT, static_cast<mode_t>(S_IFDIR));
    EXPECT_EQ(LayerText(SERVICECFG_TYPE_OVERRIDE, "svc"), R"({"a":1})");
}

// Each failing write returns -1 and leaves no temporary file behind.
TEST(ServiceCfgWrite, FailuresLeaveTheOldFileAndNoTemporary) {
    Json obj = Parse(R"({"a":1})");
    // The layer file's place is taken by a directory: the rename fails.
    MakeDirs(kRuntimeDir + "/svc.cfg");
    EXPECT_EQ(ZORVServiceCfgRootObjectSet("svc", obj.get(), SERVICECFG_TYPE_RUNTIME), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_RENAME);
    EXPECT_FALSE(AnyTemporaryIn(kRuntimeDir));

    // The directory cannot be made.
    WriteFile("/tmp/ro/placeholder", "");
    // The read-only tmpfs on /tmp/ro makes both creating a subdirectory and creating a temporary
    // file fail; it is unmounted afterwards.
    ASSERT_EQ(mount("tmpfs", "/tmp/ro", "tmpfs", MS_RDONLY, nullptr), 0);
    SyslogClear();
    EXPECT_EQ(ZORVServiceCfgObjectWrite("/tmp/ro/sub/x.cfg", obj.get()), -1);
    EXPECT_TRUE(SyslogContains("ZORVFSMkdirP(/tmp/ro/sub) failed. [0x3C00 fs_mkdir_p.cpp:"));
    // No temporary file can be made.
    EXPECT_EQ(ZORVServiceCfgObjectWrite("/tmp/ro/x.cfg", obj.get()), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_OPEN);
    umount("/tmp/ro");

    // A path whose temporary name would not fit is refused.
    std::string longPath = "/tmp/" + std::string(4085, 'p');
    EXPECT_EQ(ZORVServiceCfgObjectWrite(longPath.c_str(), obj.get()), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);

    SyslogClear();
    // A null path or a null object is refused and logged. The service setter also refuses a null
    // name, a null object and the out-of-range type 5, and none of these calls creates /tmp/x.cfg.
    EXPECT_EQ(ZORVServiceCfgObjectWrite(nullptr, obj.get()), -1);
    EXPECT_TRUE(SyslogContains("Invaild Argument (((void *)0) != szPath)=[0]"));
    EXPECT_EQ(ZORVServiceCfgObjectWrite("/tmp/x.cfg", nullptr), -1);
    EXPECT_TRUE(SyslogContains("Invaild Argument (NULL != pObj)=[0]"));
    EXPECT_EQ(ZORVServiceCfgRootObjectSet(nullptr, obj.get(), 1), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(ZORVServiceCfgRootObjectSet("svc", nullptr, 1), -1);
    EXPECT_EQ(ZORVServiceCfgRootObjectSet("svc", obj.get(), 5), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_FALSE(Exists("/tmp/x.cfg"));
}

// The string getter reads top-level members of the merged view, so the runtime "high" wins. It
// copies at most cb-1 bytes, adds a terminator and returns 1 even when cut: 40 's' into 32 bytes
// gives 31, and cb 1 gives "".
TEST(ServiceCfgString, TopLevelStringsOfTheMergedView) {
    std::string forty(40, 's');
    WriteDefault("svc", R"("long":")" + forty + R"(","num":5,"gone":null,"up":"low")");
    WriteLayer(SERVICECFG_TYPE_RUNTIME, "svc", R"({"up":"high"})");
    char buf[32];
    // Filling with 'X' means the comparison passes only if the getter put the terminator at
    // buf[31].
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(ZORVServiceCfgStringValueGet("svc", "long", buf, sizeof(buf)), 1);
    EXPECT_EQ(std::string(buf), forty.substr(0, 31));
    EXPECT_EQ(ZORVServiceCfgStringValueGet("svc", "up", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "high");
    EXPECT_EQ(ZORVServiceCfgStringValueGet("svc", "long", buf, 1), 1);
    EXPECT_STREQ(buf, "");

    // A number or an object under the key is a JSON type error, not an absent value.
    EXPECT_EQ(ZORVServiceCfgStringValueGet("svc", "num", buf, sizeof(buf)), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_JSON_TYPE);
    EXPECT_EQ(ZORVServiceCfgStringValueGet("svc", "init_job_map", buf, sizeof(buf)), -1);
    EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_JSON_TYPE);
    // A missing key, a null value and a key that exists only nested (upstart inside init_job_map)
    // all return 0 and leave the buffer unchanged.
    strcpy(buf, "untouched");
    for (const char *absent : {"missing", "gone", "upstart"}) {
        EXPECT_EQ(ZORVServiceCfgStringValueGet("svc", absent, buf, sizeof(buf)), 0) << absent;
        EXPECT_STREQ(buf, "untouched");
    }
    // An unknown service has no view, so the getter returns -1.
    EXPECT_EQ(ZORVServiceCfgStringValueGet("nosuch", "up", buf, sizeof(buf)), -1);

    struct Bad {
        const char *serv, *key;
        char *buf;
        int cb;
    } bad[] = {{nullptr, "k", buf, 8}, {"svc", nullptr, buf, 8}, {"svc", "k", nullptr, 8}, {"svc", "k", buf, 0}};
    // Any null argument or a zero size is a bad parameter.
    for (const auto &b : bad) {
        EXPECT_EQ(ZORVServiceCfgStringValueGet(b.serv, b.key, b.buf, b.cb), -1);
        EXPECT_EQ(VLIBCErrorGet(), VLIBC_ERR_BAD_PARAMETER);
    }
}
