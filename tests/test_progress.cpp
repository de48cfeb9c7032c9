// The progress line shows only on a terminal, updates in place and is
// erased before whatever comes next.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "run_control/progress.h"

static std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    return text;
}

TEST(progress, updates_in_place_on_a_terminal_and_is_erased)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    int saved = dup(STDERR_FILENO);
    dup2(slave, STDERR_FILENO);

    progress_init();
    int32_t on_terminal = progress_enabled;
    progress_delay = 0;
    progress_start("Computing distances");
    progress_update(1, 2);
    progress_update(2, 2);  // too soon after the last one to be shown
    progress_end();
    progress_end();  // nothing left to erase

    // Off a terminal (a file here, whatever the tests run from) it is off.
    FILE *file = tmpfile();
    dup2(fileno(file), STDERR_FILENO);
    progress_init();
    int32_t on_file = progress_enabled;
    dup2(saved, STDERR_FILENO);
    fclose(file);
    close(saved);
    close(slave);
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string shown = drain(master);
    close(master);
    progress_init();
    EXPECT_EQ(on_terminal, 1);
    EXPECT_EQ(on_file, 0);
    EXPECT_EQ(shown, "\rComputing distances:  50% (0 s)\r\033[K");
}

TEST(progress, silent_before_the_delay_and_off_a_terminal)
{
    progress_enabled = 1;
    progress_delay = 3600;
    testing::internal::CaptureStderr();
    progress_start("Saving");
    progress_update(1, 2);
    progress_end();
    progress_enabled = 0;
    progress_delay = 0;
    progress_start("Saving");
    progress_update(1, 2);
    progress_end();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
