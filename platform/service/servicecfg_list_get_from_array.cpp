// The strings of an array member, added to a list without repeats.
#include "servicecfg_internal.h"

using namespace zorv::servicecfg;

extern "C" int ZORVServiceCfgListGetFromArray(json_object *pObj, const char *szKey, VLIBC_LIST **ppList) {
    if (pObj == nullptr || szKey == nullptr || ppList == nullptr || *ppList == nullptr) {
        VLIBC_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    json_object *array = Member(pObj, szKey);
    if (!json_object_is_type(array, json_type_array)) return 0;
    size_t count = json_object_array_length(array);
    for (size_t i = 0; i < count; ++i) {
        json_object *element = json_object_array_get_idx(array, i);
        if (!json_object_is_type(element, json_type_string)) continue;
        const char *szItem = json_object_get_string(element);
        // A failed append is not reported; the list keeps what fitted.
        if (VLIBCListFind(*ppList, szItem) < 0) VLIBCListAppend(ppList, szItem);
    }
    return (*ppList)->nItem;
}
