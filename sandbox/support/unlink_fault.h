// Its faults are among those of the general fault preload now.
#pragma once

#include "fault_env.h"
