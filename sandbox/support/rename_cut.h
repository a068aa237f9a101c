// Its faults are among those of the general fault preload (fault_env.h).
#pragma once

#include "fault_env.h"
