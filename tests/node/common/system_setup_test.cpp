/*
 * Checks that a crash after systemSetup() prints a report, leaves a crash file in the executable's
 * directory and still ends the process by the signal. The crash happens in a death test's child,
 * while the parent looks for the file. Crash files are removed beforehand so that an old one
 * cannot satisfy the search.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "common/system_setup.h"
#include "toolkit/Util/util.h"

namespace {

void remove_crash_files() {
    std::string dir = toolkit::exeDir();
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (std::string(e->d_name).rfind("crash.", 0) == 0) {
                std::remove((dir + e->d_name).c_str());
            }
        }
        closedir(d);
    }
}

[[noreturn]] void crash_after_setup() {
    systemSetup();
    struct rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur != files.rlim_max) {
        // Exit codes 3 and 4 are not death by SIGSEGV, so either one fails the EXPECT_EXIT below.
        _exit(3);  // the open-file limit was not raised to its ceiling
    }
    raise(SIGSEGV);
    _exit(4);
}

}  // namespace

TEST(SystemSetupDeathTest, CrashWritesReportAndEndsProcess) {
    // This style runs the test binary anew for the child instead of continuing from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    remove_crash_files();
    EXPECT_EXIT(crash_after_setup(), ::testing::KilledBySignal(SIGSEGV),
                "## crash date:[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n## exe:       "
                "node_system_setup_test\n## signal:    11\n## version:   gbs media [0-9a-f]{40}\n## stack:     \n"
                "\\[0\\]: .*\n[a-zA-Z_:]+.*\n.*system_setup\\.cpp:[0-9]+");
    bool found = false;
    std::string dir = toolkit::exeDir();
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            found = found || std::string(e->d_name).rfind("crash.", 0) == 0;
        }
        closedir(d);
    }
    EXPECT_TRUE(found);
    remove_crash_files();
}
