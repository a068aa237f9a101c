// The service-configuration JSON with its schema: the three layer files of a
// service at their appliance paths (inside the sandbox) take arbitrary bytes.
// The validator's answer is compared with the schema table written out here,
// the merged view with the layers merged here (runtime over override over
// default, per top-level key), the string lookups with that view; the
// information keys are read and one is set, for the sanitizers.
#include <fuzzer/FuzzedDataProvider.h>
#include <json-c/json.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "zorv.h"

namespace {

// Each layer file is this service's name plus ".cfg", and kLayers lists them as default, override
// and runtime, matching layers[0], layers[1] and layers[2] below.
constexpr const char *kService = "fz";
const char *const kLayers[] = {"/usr/zorv/etc/zorvservice.d/fz.cfg", "/usr/zorv/etc/zorvservice.override/fz.cfg",
                               "/run/zorvservice/service/fz.cfg"};

// Holds one reference and drops it with json_object_put when destroyed; copying is deleted so that
// reference is released exactly once.
struct Json {
    json_object *p = nullptr;
    Json() = default;
    explicit Json(json_object *o) : p(o) {}
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    ~Json() { json_object_put(p); }
};

// A file's document: the first value in it, a bare number or literal ended by
// the end of the file. False when the bytes are no JSON.
bool Parse(const std::string &bytes, Json *out) {
    json_tokener *tok = json_tokener_new();
    json_object *obj = json_tokener_parse_ex(tok, bytes.data(), static_cast<int>(bytes.size()));
    // A value still open at the end of the bytes, such as the bare number "12", leaves the tokener
    // waiting for more; feeding one NUL byte ends it, so "12" parses as 12.
    if (json_tokener_get_error(tok) == json_tokener_continue) obj = json_tokener_parse_ex(tok, "", 1);
    bool ok = json_tokener_get_error(tok) == json_tokener_success;
    json_tokener_free(tok);
    out->p = ok ? obj : (json_object_put(obj), nullptr);
    return ok;
}

// The object returned is borrowed from obj and must not be released by the caller.
json_object *Member(json_object *obj, const char *key) {
    json_object *v = nullptr;
    return json_object_object_get_ex(obj, key, &v) ? v : nullptr;  // null members count as absent
}

// Each row's key is looked up in the top-level object, or in the member named parent, and must
// have the given type; optional rows may be absent.
struct Row {
    const char *key, *parent;
    json_type type;
    bool optional;
};
constexpr Row kSchema[] = {
    {"service_name", nullptr, json_type_string, true},     {"ip_sensitive", nullptr, json_type_string, true},
    {"mtu_sensitive", nullptr, json_type_string, true},    {"link_sensitive", nullptr, json_type_string, true},
    {"hostname_sensitive", nullptr, json_type_string, true}, {"user_controllable", nullptr, json_type_string, true},
    {"support_one_click_enable", nullptr, json_type_string, true}, {"auto_start", nullptr, json_type_string, false},
    {"volume", "required_resource", json_type_array, true}, {"share", "required_resource", json_type_array, true},
    {"custom", "required_resource", json_type_array, true}, {"init_job_map", nullptr, json_type_object, false},
    {"upstart", "init_job_map", json_type_array, false},    {"sysv", "init_job_map", json_type_array, true},
    {"required_zorvservice", nullptr, json_type_array, true}, {"conflict_zorvservice", nullptr, json_type_array, true},
    {"firewall_section_map", nullptr, json_type_array, true}, {"status_hook", nullptr, json_type_string, true},
    {"start_hook", nullptr, json_type_string, true},         {"stop_hook", nullptr, json_type_string, true},
    {"restart_hook", nullptr, json_type_string, true},       {"reload_hook", nullptr, json_type_string, true},
    {"display_name", nullptr, json_type_string, true},       {"skip_bootup_check", nullptr, json_type_string, true},
    {"request_service", nullptr, json_type_array, true},     {"set_start_on_bootup", nullptr, json_type_string, true},
    {"set_stop_on_bootup", nullptr, json_type_string, true},
};

// The table is walked in order and the first failing row decides. A top that is no object fails at
// the first row, so a passing document is always an object.
bool SchemaPasses(json_object *top) {
    for (const Row &row : kSchema) {
        json_object *container = top;
        if (row.parent != nullptr) {
            container = Member(top, row.parent);
            // A missing parent excuses only optional rows; a parent that is present but not an
            // object still fails at the type test below.
            if (container == nullptr) {
                if (row.optional) continue;
                return false;
            }
        }
        if (!json_object_is_type(container, json_type_object)) return false;
        json_object *value = Member(container, row.key);
        if (value == nullptr) {
            if (row.optional) continue;
            return false;
        }
        if (!json_object_is_type(value, row.type)) return false;
        // Arrays must be non-empty even when optional, so "volume": [] under required_resource
        // fails.
        if (row.type == json_type_array && json_object_array_length(value) == 0) return false;
    }
    return true;
}

// The merge is per top-level key: a key in src replaces dst's whole value, with no deep merge.
// json_object_get adds a reference because src's value is then shared with dst.
void MergeInto(json_object *src, json_object *dst) {
    json_object_object_foreach(src, key, value) {
        // A key whose value is JSON null leaves the lower layer's value in place, matching
        // Member's treatment of null as absent.
        if (value == nullptr) continue;
        json_object_object_del(dst, key);
        json_object_object_add(dst, key, json_object_get(value));
    }
}

// The plain serialization is compared as a string, so the library's merged view must match the
// local one in key order as well as content.
std::string Text(json_object *obj) { return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN); }

// "is_package" is outside the schema, and "custom" is top-level here rather than under
// required_resource, so both can hold any type.
const char *const kKeys[] = {"auto_start", "service_name", "display_name", "is_package", "custom", "init_job_map"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::RequireSandbox();
    appliance::MakeDirs("/usr/zorv/etc/zorvservice.d");
    appliance::MakeDirs("/usr/zorv/etc/zorvservice.override");
    appliance::MakeDirs("/run/zorvservice/service");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Bits 1 and 2 decide whether the override and runtime layers are written; the default layer
    // is always written.
    uint8_t present = in.ConsumeIntegral<uint8_t>();
    int cbBuf = in.ConsumeIntegralInRange<int>(1, 64);
    // c_str() cuts the string at its first NUL, so the item appended later has no embedded NUL.
    std::string setItem = in.ConsumeRandomLengthString(16).c_str();
    std::string layers[3];
    layers[1] = in.ConsumeRandomLengthString(1024);
    layers[2] = in.ConsumeRandomLengthString(1024);
    // The default layer takes every remaining byte, so it can be the longest of the three.
    layers[0] = in.ConsumeRemainingBytesAsString();
    for (int i = 0; i < 3; ++i) {
        // Each layer is removed first so a file from an earlier run cannot stand in for an absent
        // one.
        unlink(kLayers[i]);
        if (i == 0 || (present >> i) & 1) fuzz::WriteBytes(kLayers[i], layers[i]);
    }

    // The validator and the default layer.
    Json def;
    bool defParsed = Parse(layers[0], &def);
    bool valid = defParsed && SchemaPasses(def.p);
    FUZZ_CHECK(ZORVServiceCfgValidate(kLayers[0]) == (valid ? 0 : -1));
    if (!valid) FUZZ_CHECK(VLIBCErrorGet() == VLIBC_ERR_JSON_TYPE);

    // The merged view: an upper layer that is no JSON counts as empty, one
    // that is JSON but no object is deleted.
    bool defaultLayer = valid && json_object_is_type(def.p, json_type_object);
    // keep[i] says whether upper layer i is expected to remain on disk after the view is built.
    bool keep[3] = {true, true, true};
    for (int i = 1; i < 3; ++i) {
        Json layer;
        bool exists = (present >> i) & 1;
        // Override is merged before runtime, so a runtime key replaces the same override key. A
        // document that parses to null has no object and is expected to be deleted.
        if (exists && Parse(layers[i], &layer) && !json_object_is_type(layer.p, json_type_object)) keep[i] = false;
        else if (defaultLayer && exists && layer.p != nullptr) MergeInto(layer.p, def.p);
    }
    // The view is released by Json, so the call is expected to return a reference of its own.
    Json view(ZORVServiceCfgRootObjectGet(kService));
    FUZZ_CHECK((view.p != nullptr) == defaultLayer);
    if (defaultLayer) FUZZ_CHECK(Text(view.p) == Text(def.p));
    for (int i = 1; i < 3; ++i) {
        bool exists = (present >> i) & 1;
        // Only a default layer that is taken leads to the upper ones.
        if (defaultLayer) FUZZ_CHECK(appliance::Exists(kLayers[i]) == (exists && keep[i]));
    }

    for (const char *key : kKeys) {
        char buf[64];
        // The 0x5a fill shows whether the call wrote to the buffer at all.
        memset(buf, 0x5a, sizeof(buf));
        int got = ZORVServiceCfgStringValueGet(kService, key, buf, cbBuf);
        json_object *member = defaultLayer ? Member(def.p, key) : nullptr;
        if (!defaultLayer || (member != nullptr && !json_object_is_type(member, json_type_string))) {
            FUZZ_CHECK(got == -1);
        } else if (member == nullptr) {
            FUZZ_CHECK(got == 0 && buf[0] == 0x5a);
        } else {
            // The value is cut to cbBuf - 1 characters plus the NUL: with cbBuf 4, "abcdef"
            // becomes "abc", and cbBuf 1 leaves an empty string.
            std::string want = std::string(json_object_get_string(member)).substr(0, cbBuf - 1);
            FUZZ_CHECK(got == 1 && want == buf);
        }
    }

    // The table ends at a row with a null key. Only the return range is checked, and without a
    // default layer every read must fail.
    for (const SERVICECFG_INFO_KEY *row = ZORVServiceCfgInfoTableGet(); row->szKey != nullptr; ++row) {
        VLIBC_LIST *list = VLIBCListAlloc(0);
        int got = ZORVServiceCfgConfigInfoGet(kService, row->ulBit, &list);
        FUZZ_CHECK(got == 0 || got == -1);
        if (!defaultLayer) FUZZ_CHECK(got == -1);
        VLIBCListFree(list);
    }
    VLIBC_LIST *list = VLIBCListAlloc(0);
    VLIBCListAppend(&list, setItem.c_str());
    // present % 3 shifts the bit by 0, 1 or 2, so the set call takes one of three adjacent bits.
    unsigned bit = SERVICECFG_INFO_CUSTOM << (present % 3);
    // The read-back only has to succeed; its contents are not compared.
    if (ZORVServiceCfgConfigInfoSet(kService, bit, list) == 0 && defaultLayer) {
        VLIBC_LIST *back = VLIBCListAlloc(0);
        FUZZ_CHECK(ZORVServiceCfgConfigInfoGet(kService, bit, &back) >= 0);
        VLIBCListFree(back);
    }
    VLIBCListFree(list);
    return 0;
}
