// The program's functions end the process; forked death tests must not
// inherit the OpenMP runtime's threads mid-flight.
#include <gtest/gtest.h>

static int set_threadsafe_death_tests()
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return 0;
}
static int death_style_set = set_threadsafe_death_tests();
