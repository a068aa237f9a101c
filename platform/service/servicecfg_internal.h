// Shared pieces of the service-configuration units; not part of the public
// interface.
#pragma once

#include <json-c/json.h>

#include <memory>

#include "../zorv_internal.h"
#include "zorv.h"

namespace zorv::servicecfg {

// Every configuration path is formed in a buffer of this size.
constexpr int kPathMax = 4095;

constexpr const char *kDefaultDir = "/usr/zorv/etc/zorvservice.d";
constexpr const char *kErrorDir = "/usr/zorv/etc/zorvservice.d/error";

struct JsonRelease {
    void operator()(json_object *p) const { json_object_put(p); }
};
// One reference to a JSON value, released with it.
using JsonPtr = std::unique_ptr<json_object, JsonRelease>;

// What reading a configuration file found.
enum class FileState {
    kParsed,      // JSON; the value may be NULL for a document that is JSON null
    kMissing,     // no file there
    kUnreadable,  // there, but it could not be examined or read
    kNotJson,     // read whole, and it is not JSON
};

// Reads and parses the file at szPath into *pOut (kParsed only).
FileState ParseFile(const char *szPath, JsonPtr *pOut);

// The member szKey of pObj; NULL when it is absent, holds JSON null, or pObj
// is not an object. A null member counts as absent everywhere.
json_object *Member(json_object *pObj, const char *szKey);

// One layer of a service by the layer rules (ZORVServiceCfgRootObjectGetByType);
// *pState, when given, tells what the layer's file was.
json_object *LayerGet(const char *szServ, int type, FileState *pState);

// Checks a parsed default-layer document against the schema; 0 or -1 with
// the row's message and VLIBC_ERR_JSON_TYPE.
int SchemaCheck(json_object *pTop, const char *szPath);

// The information-key row of one bit, or NULL.
const SERVICECFG_INFO_KEY *InfoKeyFind(unsigned uInfoKey);

}  // namespace zorv::servicecfg
