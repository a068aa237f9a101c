// The core library's start-up: its initializers run before main in every
// program linked with it, even one that references none of their objects.
#include <gtest/gtest.h>

#include "appliance_support.h"

using namespace appliance;

TEST(StartUp, InitializersSurviveStaticLinking) {
    // The probe links the library without calling it, then checks both
    // fork-child handlers (the popen list's lock, the lock-file table).
    RunResult r = RunProgram({OVX_BINARY_DIR "/tests/core/static_init_probe"});
    EXPECT_EQ(r.status, 0) << r.err;
}
