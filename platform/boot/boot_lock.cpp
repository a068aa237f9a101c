// Boot partition lock and mount.
#include "zorv.h"

// The boards this system serves have no separate boot partitions.
extern "C" int ZORVBootPartitionsExist(void) { return 0; }
