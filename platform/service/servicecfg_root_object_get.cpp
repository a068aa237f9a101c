// Reading a service's configuration: one layer by the layer rules, and the
// merged view of the three (runtime over override over default, per
// top-level key).
#include <errno.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "servicecfg_internal.h"

namespace zorv::servicecfg {

namespace {

// A path that is not a regular file: missing, or not examinable at all.
FileState AbsentState(const char *szPath) {
    struct stat st;
    if (stat(szPath, &st) == 0 || errno == ENOENT || errno == ENOTDIR) return FileState::kMissing;
    return FileState::kUnreadable;
}

json_object *DefaultLayer(const char *szServ, const char *szPath, FileState state, JsonPtr obj) {
    if (state == FileState::kParsed) {
        if (!json_object_is_type(obj.get(), json_type_object)) {
            syslog(LOG_ERR, "%s:%d Incorrect object format on service [%s]", __FILE_NAME__, __LINE__, szServ);
            return nullptr;
        }
        if (SchemaCheck(obj.get(), szPath) == 0) return obj.release();
    } else {
        // The validator reports why the file could not be taken.
        ZORVServiceCfgValidate(szPath);
    }
    syslog(LOG_ERR, "%s:%d Failed to validate service file [%s]", __FILE_NAME__, __LINE__, szPath);
    return nullptr;
}

}  // namespace

json_object *LayerGet(const char *szServ, int type, FileState *pState) {
    if (szServ == nullptr) {
        ZORV_BAD_ARGUMENT("((void *)0) != szServ");
        return nullptr;
    }
    char szPath[kPathMax];
    if (ZORVServiceCfgConfigPathGet(type, szServ, szPath, sizeof(szPath)) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to get config for service [%s]", __FILE_NAME__, __LINE__, szServ);
        return nullptr;
    }
    bool present = VLIBCFileExist(szPath) == 1;
    JsonPtr obj;
    FileState state = present ? ParseFile(szPath, &obj) : AbsentState(szPath);
    if (pState != nullptr) *pState = state;
    if (!present && type == SERVICECFG_TYPE_DEFAULT) {
        syslog(LOG_ERR, "%s:%d service config for service [%s] is not exist", __FILE_NAME__, __LINE__, szServ);
        return nullptr;
    }
    if (state != FileState::kParsed) {
        obj.reset(json_object_new_object());
        if (!obj) {
            syslog(LOG_ERR, "%s:%d Failed to create json object for service [%s]", __FILE_NAME__, __LINE__,
                   szServ);
            return nullptr;
        }
    }
    if (type == SERVICECFG_TYPE_DEFAULT) return DefaultLayer(szServ, szPath, state, std::move(obj));
    if (!json_object_is_type(obj.get(), json_type_object)) {
        syslog(LOG_ERR, "%s:%d Incorrect object format on service [%s] type [%d] config, remove file [%s]",
               __FILE_NAME__, __LINE__, szServ, type, szPath);
        unlink(szPath);
        return nullptr;
    }
    return obj.release();
}

}  // namespace zorv::servicecfg

using namespace zorv::servicecfg;

extern "C" json_object *ZORVServiceCfgRootObjectGetByType(const char *szServ, int type) {
    return LayerGet(szServ, type, nullptr);
}

extern "C" void ZORVServiceCfgObjectMerge(json_object *pSrc, json_object *pDst) {
    if (!json_object_is_type(pSrc, json_type_object) || !json_object_is_type(pDst, json_type_object)) return;
    // Every member would replace itself; walking an object while moving its
    // members would also never end.
    if (pSrc == pDst) return;
    JsonPtr holdSrc(json_object_get(pSrc));  // pSrc may live inside pDst
    json_object_object_foreach(pSrc, szKey, pValue) {
        // A null member counts as absent: the lower layer's value stays.
        if (pValue == nullptr) continue;
        // Taken before the delete: the value may be the one pDst holds.
        json_object_get(pValue);
        json_object_object_del(pDst, szKey);
        if (json_object_object_add(pDst, szKey, pValue) != 0) json_object_put(pValue);
    }
}

extern "C" json_object *ZORVServiceCfgRootObjectGet(const char *szServ) {
    if (szServ == nullptr) {
        ZORV_BAD_ARGUMENT("((void *)0) != szServ");
        return nullptr;
    }
    JsonPtr view(LayerGet(szServ, SERVICECFG_TYPE_DEFAULT, nullptr));
    if (!view) return nullptr;
    for (int type : {SERVICECFG_TYPE_OVERRIDE, SERVICECFG_TYPE_RUNTIME}) {
        JsonPtr layer(LayerGet(szServ, type, nullptr));
        if (layer) ZORVServiceCfgObjectMerge(layer.get(), view.get());
    }
    return view.release();
}
