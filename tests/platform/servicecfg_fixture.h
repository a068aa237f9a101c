// Fixture layers of the per-service configuration, for the tests of the
// service configuration, its enumeration and the updater's reset.
#pragma once

#include <json-c/json.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "appliance_support.h"
#include "zorv.h"

namespace servicecfg_fixture {

inline const std::string kDefaultDir = "/usr/zorv/etc/zorvservice.d";
inline const std::string kOverrideDir = "/usr/zorv/etc/zorvservice.override";
inline const std::string kRuntimeDir = "/run/zorvservice/service";
inline const std::string kErrorDir = "/usr/zorv/etc/zorvservice.d/error";

// The smallest document the default layer's schema accepts.
inline const std::string kValid = R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})";

inline std::string LayerPath(int type, const std::string &service) {
    const std::string &dir = type == SERVICECFG_TYPE_DEFAULT    ? kDefaultDir
                             : type == SERVICECFG_TYPE_OVERRIDE ? kOverrideDir
                                                                : kRuntimeDir;
    return dir + "/" + service + ".cfg";
}

inline void WriteLayer(int type, const std::string &service, const std::string &content) {
    appliance::WriteFile(LayerPath(type, service), content);
}

// A valid default layer with extra top-level members, given as JSON text
// without braces (e.g. R"("is_package":"yes")").
inline void WriteDefault(const std::string &service, const std::string &members = "") {
    std::string doc = R"({"auto_start":"yes","init_job_map":{"upstart":["job"]})";
    if (!members.empty()) doc += "," + members;
    WriteLayer(SERVICECFG_TYPE_DEFAULT, service, doc + "}");
}

struct JsonRelease {
    void operator()(json_object *p) const { json_object_put(p); }
};
using Json = std::unique_ptr<json_object, JsonRelease>;

inline Json Parse(const std::string &text) { return Json(json_tokener_parse(text.c_str())); }

// Compact text of a value in member order; "NULL" for no value.
inline std::string Dump(json_object *obj) {
    if (obj == nullptr) return "NULL";
    return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// The layer file as compact JSON text, "<none>" when there is no file.
inline std::string LayerText(int type, const std::string &service) {
    std::string path = LayerPath(type, service);
    if (!appliance::Exists(path)) return "<none>";
    Json obj(json_object_from_file(path.c_str()));
    return obj ? Dump(obj.get()) : "<not json>";
}

inline std::string Merged(const std::string &service) {
    Json view(ZORVServiceCfgRootObjectGet(service.c_str()));
    return Dump(view.get());
}

struct ListRelease {
    void operator()(VLIBC_LIST *p) const { VLIBCListFree(p); }
};
using List = std::unique_ptr<VLIBC_LIST, ListRelease>;

inline std::vector<std::string> Items(const VLIBC_LIST *list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->nItem; ++i) out.emplace_back(VLIBCListGet(list, i));
    return out;
}

// The merged "custom" information list of a service.
inline std::vector<std::string> Custom(const std::string &service) {
    VLIBC_LIST *list = VLIBCListAlloc(512);
    int rc = ZORVServiceCfgConfigInfoGet(service.c_str(), SERVICECFG_INFO_CUSTOM, &list);
    std::vector<std::string> out = Items(list);
    VLIBCListFree(list);
    if (rc != 0) return {"<error>"};
    return out;
}

// Runs fn in a child that has lost the root's right to read any file, so
// that a file of mode 0 cannot be read; returns fn's result (or -100).
inline int WithoutReadOverride(const std::function<int()> &fn) {
    pid_t pid = fork();
    if (pid == 0) {
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0) _exit(100);
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
        if (syscall(SYS_capset, &header, data) != 0) _exit(100);
        _exit(fn() & 0xFF);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 100) return -100;
    return static_cast<signed char>(WEXITSTATUS(status));
}

}  // namespace servicecfg_fixture
