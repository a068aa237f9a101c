// The board controller's driver device.
#include <fcntl.h>

#include "zorv.h"

extern "C" int ZORVBiosOpen(void) { return open(ZORV_BIOS_DEVICE, O_RDWR | O_CLOEXEC); }
