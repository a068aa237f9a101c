// The schema of a default-layer configuration file.
#include <errno.h>
#include <syslog.h>
#include <unistd.h>

#include "servicecfg_internal.h"

namespace {

// One known key: its parent object (NULL: the top level), the JSON type its
// value must have, and whether it may be absent.
struct SERVICECFG_SCHEMA {
    // A null key marks the end row that stops the walk in SchemaCheck.
    const char *szKey;
    const char *szParent;
    // A json_type value, kept as int32_t and cast back when the row is checked.
    int32_t jsonType;
    // Nonzero: a missing key passes, and so does a missing parent object, whatever the key's own
    // row needs.
    int32_t blOptional;
};

constexpr const char *kResource = "required_resource";
constexpr const char *kJobMap = "init_job_map";

// Checked in this order; the first row that fails ends the check.
constexpr SERVICECFG_SCHEMA kSchema[] = {
    {"service_name", nullptr, json_type_string, 1},
    {"ip_sensitive", nullptr, json_type_string, 1},
    {"mtu_sensitive", nullptr, json_type_string, 1},
    {"link_sensitive", nullptr, json_type_string, 1},
    {"hostname_sensitive", nullptr, json_type_string, 1},
    {"user_controllable", nullptr, json_type_string, 1},
    {"support_one_click_enable", nullptr, json_type_string, 1},
    {"auto_start", nullptr, json_type_string, 0},
    {"volume", kResource, json_type_array, 1},
    {"share", kResource, json_type_array, 1},
    {"custom", kResource, json_type_array, 1},
    {"init_job_map", nullptr, json_type_object, 0},
    {"upstart", kJobMap, json_type_array, 0},
    {"sysv", kJobMap, json_type_array, 1},
    {"required_zorvservice", nullptr, json_type_array, 1},
    {"conflict_zorvservice", nullptr, json_type_array, 1},
    {"firewall_section_map", nullptr, json_type_array, 1},
    {"status_hook", nullptr, json_type_string, 1},
    {"start_hook", nullptr, json_type_string, 1},
    {"stop_hook", nullptr, json_type_string, 1},
    {"restart_hook", nullptr, json_type_string, 1},
    {"reload_hook", nullptr, json_type_string, 1},
    {"display_name", nullptr, json_type_string, 1},
    {"skip_bootup_check", nullptr, json_type_string, 1},
    {"request_service", nullptr, json_type_array, 1},
    {"set_start_on_bootup", nullptr, json_type_string, 1},
    {"set_stop_on_bootup", nullptr, json_type_string, 1},
    {nullptr, nullptr, 0, 0},
};
// Catches a row added or dropped without the count and the end row kept in step.
static_assert(sizeof(kSchema) / sizeof(kSchema[0]) == 28, "27 rows and the end row");

// Finds the container (the top object or the named parent), then requires an object there, the key
// present unless optional, the exact JSON type, and a non-empty array; the first failing check
// logs and returns false.
bool RowPasses(json_object *pTop, const SERVICECFG_SCHEMA &row) {
    using zorv::servicecfg::Member;
    json_object *container = pTop;
    if (row.szParent != nullptr) {
        container = Member(pTop, row.szParent);
        // With a parent absent, a required child fails: a file without "init_job_map" already
        // failed that row, and "upstart" would fail here too.
        if (container == nullptr) {
            if (row.blOptional) return true;
            syslog(LOG_ERR, "%s:%d required object [%s] is not exist", __FILE_NAME__, __LINE__, row.szParent);
            return false;
        }
    }
    // For top-level rows this tests pTop itself, so a top value that is not an object fails on the
    // first row; zorv::Text prints "(null)" for the missing parent name.
    if (!json_object_is_type(container, json_type_object)) {
        syslog(LOG_ERR, "%s:%d [%s] is not a json type object", __FILE_NAME__, __LINE__, zorv::Text(row.szParent));
        return false;
    }
    json_object *value = Member(container, row.szKey);
    if (value == nullptr) {
        if (row.blOptional) return true;
        syslog(LOG_ERR, "%s:%d required key [%s] not exist", __FILE_NAME__, __LINE__, row.szKey);
        return false;
    }
    if (!json_object_is_type(value, static_cast<json_type>(row.jsonType))) {
        syslog(LOG_ERR, "%s:%d [%s] json type is not correct", __FILE_NAME__, __LINE__, row.szKey);
        return false;
    }
    // Only arrays have this rule: "share": [] fails, while leaving "share" out passes.
    if (row.jsonType == json_type_array && json_object_array_length(value) == 0) {
        syslog(LOG_ERR, "%s:%d [%s] json array is empty", __FILE_NAME__, __LINE__, row.szKey);
        return false;
    }
    return true;
}

}  // namespace

namespace zorv::servicecfg {

// Returns 0 when every row passes; on the first failure it logs the path, records
// VLIBC_ERR_JSON_TYPE and returns -1 without checking the remaining rows.
int SchemaCheck(json_object *pTop, const char *szPath) {
    for (const SERVICECFG_SCHEMA *row = kSchema; row->szKey != nullptr; ++row) {
        if (!RowPasses(pTop, *row)) {
            syslog(LOG_ERR, "%s:%d [%s] CheckFromat failed", __FILE_NAME__, __LINE__, szPath);
            VLIBC_ERROR(VLIBC_ERR_JSON_TYPE);
            return -1;
        }
    }
    return 0;
}

}  // namespace zorv::servicecfg

using namespace zorv::servicecfg;

// Returns 0 for a readable JSON file that passes the schema, else -1 with the cause recorded: not
// found, a system error, or a wrong JSON format or type.
extern "C" int ZORVServiceCfgValidate(const char *szPath) {
    if (szPath == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad Parameters.", __FILE_NAME__, __LINE__);
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Absence (ENOENT or ENOTDIR) is told apart from any other failure to read, such as EACCES,
    // before the file is parsed.
    if (access(szPath, R_OK) != 0) {
        VLIBC_ERROR(errno == ENOENT || errno == ENOTDIR ? VLIBC_ERR_NOT_FOUND : VLIBC_ERR_SYSTEM);
        return -1;
    }
    JsonPtr top;
    // The file can still change between the access check and the parse, so a missing or unreadable
    // result is handled here as well.
    switch (ParseFile(szPath, &top)) {
        case FileState::kParsed:
            return SchemaCheck(top.get(), szPath);
        case FileState::kMissing:
            VLIBC_ERROR(VLIBC_ERR_NOT_FOUND);
            return -1;
        case FileState::kUnreadable:
            // Not examined: says nothing of the file's content.
            VLIBC_ERROR(VLIBC_ERR_SYSTEM);
            return -1;
        case FileState::kNotJson:
            // Falls through to the shared report below, the one outcome that says the content
            // itself is not JSON.
            break;
    }
    syslog(LOG_ERR, "%s:%d [%s] is not a json format file.", __FILE_NAME__, __LINE__, szPath);
    VLIBC_ERROR(VLIBC_ERR_JSON_TYPE);
    return -1;
}
