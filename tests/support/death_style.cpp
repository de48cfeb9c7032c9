// The program's functions end the process; forked death tests must not
// inherit the OpenMP runtime's threads mid-flight.
#include <gtest/gtest.h>

// Set from an environment, not a static initializer: gtest's flag string may
// be constructed after such an initializer runs, silently resetting the style
// to "fast" and leaking the first value.
namespace
{
struct threadsafe_death_tests : testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
} // namespace

static testing::Environment *const death_style_env =
    testing::AddGlobalTestEnvironment(new threadsafe_death_tests);
