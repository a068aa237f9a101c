// The information keys: nine named string arrays of a service's
// configuration, and reading one of them from the merged view.
#include "servicecfg_internal.h"

namespace {

constexpr const char *kResource = "required_resource";
constexpr const char *kJobMap = "init_job_map";

// Each key with the member holding its array, that member's parent object
// (NULL: the top level), and the layer that a set writes.
constexpr SERVICECFG_INFO_KEY kInfoKeys[] = {
    {SERVICECFG_INFO_VOLUME, "volume", kResource, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_SHARE, "share", kResource, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_CUSTOM, "custom", nullptr, SERVICECFG_TYPE_RUNTIME},
    {SERVICECFG_INFO_UPSTART, "upstart", kJobMap, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_SYSV, "sysv", kJobMap, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_REQUIRED_SERVICE, "required_zorvservice", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_CONFLICT_SERVICE, "conflict_zorvservice", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_FIREWALL, "firewall_section_map", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_REQUEST_SERVICE, "request_service", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

}  // namespace

namespace zorv::servicecfg {

const SERVICECFG_INFO_KEY *InfoKeyFind(unsigned uInfoKey) {
    for (const SERVICECFG_INFO_KEY *row = kInfoKeys; row->szKey != nullptr; ++row) {
        if (row->ulBit == uInfoKey) return row;
    }
    return nullptr;
}

}  // namespace zorv::servicecfg

using namespace zorv::servicecfg;

extern "C" const SERVICECFG_INFO_KEY *ZORVServiceCfgInfoTableGet(void) { return kInfoKeys; }

extern "C" int ZORVServiceCfgConfigInfoGet(const char *szServ, unsigned uInfoKey, VLIBC_LIST **ppList) {
    const SERVICECFG_INFO_KEY *row = InfoKeyFind(uInfoKey);
    if (szServ == nullptr || ppList == nullptr || *ppList == nullptr || row == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    JsonPtr view(ZORVServiceCfgRootObjectGet(szServ));
    if (!view) return -1;
    if (!json_object_is_type(view.get(), json_type_object)) {
        VLIBC_ERROR(VLIBC_ERR_JSON_TYPE);
        return -1;
    }
    json_object *container = row->szParent != nullptr ? Member(view.get(), row->szParent) : view.get();
    if (container == nullptr) return 0;
    if (!json_object_is_type(container, json_type_object)) {
        VLIBC_ERROR(VLIBC_ERR_JSON_TYPE);
        return -1;
    }
    return ZORVServiceCfgListGetFromArray(container, row->szKey, ppList) < 0 ? -1 : 0;
}
