// Replacing one information key's array in the key's own layer.
#include <syslog.h>

#include "servicecfg_internal.h"

using namespace zorv::servicecfg;

namespace {

// The object that holds the key's array in the layer, made anew when the
// parent member is missing or not an object.
json_object *Container(json_object *pLayer, const SERVICECFG_INFO_KEY &row) {
    if (row.szParent == nullptr) return pLayer;
    json_object *parent = Member(pLayer, row.szParent);
    if (json_object_is_type(parent, json_type_object)) return parent;
    json_object_object_del(pLayer, row.szParent);
    parent = json_object_new_object();
    if (parent == nullptr) return nullptr;
    if (json_object_object_add(pLayer, row.szParent, parent) != 0) {
        json_object_put(parent);
        return nullptr;
    }
    return parent;
}

// A new array of new strings, one per list item in list order.
JsonPtr ArrayOf(const VLIBC_LIST *pList) {
    JsonPtr array(json_object_new_array());
    for (int i = 0; array && i < pList->nItem; ++i) {
        const char *szItem = VLIBCListGet(pList, i);
        json_object *item = json_object_new_string(szItem != nullptr ? szItem : "");
        if (item == nullptr || json_object_array_add(array.get(), item) != 0) {
            json_object_put(item);
            array.reset();
        }
    }
    return array;
}

}  // namespace

extern "C" int ZORVServiceCfgConfigInfoSet(const char *szServ, unsigned uInfoKey, const VLIBC_LIST *pList) {
    const SERVICECFG_INFO_KEY *row = InfoKeyFind(uInfoKey);
    if (szServ == nullptr || row == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    FileState state = FileState::kMissing;
    JsonPtr layer(LayerGet(szServ, row->type, &state));
    if (!layer) {
        syslog(LOG_ERR, "%s:%d Failed to get json object for set service config info", __FILE_NAME__, __LINE__);
        return -1;
    }
    if (state == FileState::kUnreadable || state == FileState::kNotJson) {
        // Written back, the file would keep only this one key.
        syslog(LOG_ERR, "%s:%d Service [%s] type [%d] config cannot be read, not rewritten", __FILE_NAME__,
               __LINE__, szServ, row->type);
        VLIBC_ERROR(VLIBC_ERR_JSON_TYPE);
        return -1;
    }
    if (!json_object_is_type(layer.get(), json_type_object)) {
        VLIBC_ERROR(VLIBC_ERR_JSON_TYPE);
        return -1;
    }
    json_object *container = Container(layer.get(), *row);
    if (container == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    json_object_object_del(container, row->szKey);
    if (pList != nullptr && pList->nItem > 0) {
        JsonPtr array = ArrayOf(pList);
        if (!array || json_object_object_add(container, row->szKey, array.get()) != 0) {
            // A part of the list must not replace the whole.
            VLIBC_ERROR(VLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        array.release();
    }
    return ZORVServiceCfgRootObjectSet(szServ, layer.get(), row->type) == 0 ? 0 : -1;
}
