/*
 * Starts real child programs through Process and checks what comes back: exit codes, log files,
 * signal dispositions, inherited descriptors, the delayed kill and argument passing. The tests
 * write small shell scripts into one scratch directory, run them, and judge the result by
 * exit_code() after a blocking wait or by the log file that the child wrote. The directory is
 * shared by the tests, so script and log names must stay distinct between them.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/Process.h"

namespace {

using namespace std::chrono_literals;

// The static initializer runs once per test process: it clears what an earlier run left before the
// first script is written, and later calls only return the path. The trailing slash lets callers
// append a file name directly.
std::string dir() {
    static const std::string d = [] {
        std::string path = ::testing::TempDir() + "/frame_process";
        std::system(("rm -rf " + path).c_str());
        mkdir(path.c_str(), 0755);
        return path + "/";
    }();
    return d;
}

std::string script(const std::string& name, const std::string& body) {
    std::string path = dir() + name;
    // The temporary stream is closed at the end of this statement. A script still open for writing
    // could not be executed on Linux (ETXTBSY).
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

// The log file "<base>.<pid>" of the one child started with that base, once it holds text; the
// child's pid through pid_out.
std::string child_log(const std::string& base, const std::string& text, int* pid_out = nullptr) {
    // With the dot included, base "args.log" matches "args.log.123" but not "args.logs.123", and
    // the pid digits start right after the prefix.
    std::string name = base.substr(base.rfind('/') + 1) + ".";
    std::string content;
    // The child writes while this polls, for about 3 seconds (300 rounds of 10 ms). On timeout the
    // last content read is returned, so the caller's assertion fails instead of hanging.
    for (int i = 0; i < 300 && content.find(text) == std::string::npos; ++i) {
        DIR* d = opendir(dir().c_str());
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind(name, 0) == 0) {
                // The null pointer keeps the closedir after the loop from closing the same stream
                // twice.
                closedir(d);
                d = nullptr;
                if (pid_out) *pid_out = std::atoi(n.c_str() + name.size());
                std::ifstream in(dir() + n);
                std::stringstream s;
                s << in.rdbuf();
                content = s.str();
                break;
            }
        }
        if (d) closedir(d);
        std::this_thread::sleep_for(10ms);
    }
    return content;
}

}  // namespace

TEST(Process, ExitCodesAndSignals) {
    // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137; a program
    // that cannot be executed gives 255.
    const std::pair<std::string, int> cases[] = {
        {script("exit3", "exit 3"), 3},
        {script("killed", "kill -9 $$"), 128 + SIGKILL},  // a signal is never success
        {script("ok", "exit 0"), 0},
        {dir() + "missing-program", 255},
    };
    for (const auto& [program, code] : cases) {
        Process p;
        p.run(program, "");
        EXPECT_FALSE(p.wait(true)) << program;
        EXPECT_EQ(p.exit_code(), code) << program;
    }
}

TEST(Process, RunningChildAndLogFile) {
    std::string args = script("args", "echo \"$# args: $1 $2\"; sleep 1");
    const std::string base = dir() + "args.log";
    Process p;
    p.run(args + "  one   two", base);  // repeated blanks give no empty arguments
    // The script sleeps for a second after its output, so the non-blocking wait still finds it
    // running; until it ends exit_code() reads 0.
    EXPECT_TRUE(p.wait(false));
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_FALSE(p.wait(true));
    EXPECT_EQ(p.pid(), -1);  // reaped: a later kill or wait touches no recycled pid
    EXPECT_FALSE(p.wait(false));
    EXPECT_EQ(p.exit_code(), 0);
    int pid = 0;
    std::string log = child_log(base, "2 args", &pid);
    EXPECT_NE(log.find("#### pid=" + std::to_string(pid) + ",cmd=" + args + "  one   two #####"), std::string::npos)
        << log;
    EXPECT_NE(log.find("2 args: one two"), std::string::npos) << log;

    const std::string missing = dir() + "missing.log";
    Process q;
    q.run(dir() + "nope", missing);
    q.wait(true);
    EXPECT_EQ(q.exit_code(), 255);
    EXPECT_NE(child_log(missing, "execv").find("execv process failed:2("), std::string::npos);
}

TEST(Process, ChildStartsWithBrokenPipeAtItsDefault) {
    // The node ignores SIGPIPE; a program it runs must not inherit that.
    struct sigaction old {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    Process p;
    // SigIgn is a hexadecimal mask in which bit n-1 stands for signal n. SIGPIPE is 13, so a mask
    // of 1000 shifted by 12 gives 1, ignored, and the script exits with 0 only when the bit is
    // clear.
    p.run(script("sigpipe", "mask=$(grep SigIgn /proc/self/status | cut -f2); exit $(( (0x$mask >> 12) & 1 ))"), "");
    EXPECT_FALSE(p.wait(true));
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(p.exit_code(), 0);
}

TEST(Process, ChildInheritsNoDescriptorBeyondItsOutputs) {
    // A listening socket or open file of the node must not live on in a child.
    const int held = dup2(STDIN_FILENO, 200);
    ASSERT_EQ(held, 200);
    const std::string base = dir() + "fds.log";
    Process p;
    p.run(script("fds", "test -e /proc/$$/fd/200 && echo fd-leaked || echo fd-clean"), base);
    p.wait(true);
    close(held);
    EXPECT_NE(child_log(base, "fd-").find("fd-clean"), std::string::npos);
}

TEST(Process, StubbornChildIsKilledAfterTheDelay) {
    // "ready" is printed after the trap is set, so once it shows in the log SIGTERM can no longer
    // end the script.
    std::string stubborn = script("stubborn", "trap '' TERM; echo ready; while :; do sleep 0.1; done");
    const std::string base = dir() + "stubborn.log";
    int pid = 0;
    {
        // This object is destroyed at the end of the block while the child still runs, so the
        // later forced kill cannot depend on it.
        Process p;
        p.run(stubborn, base);
        ASSERT_NE(child_log(base, "ready", &pid).find("ready"), std::string::npos);
        p.kill(300, false);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);  // SIGTERM ignored, still there
    // Signal 0 only probes for the pid, and a dead child that nobody has reaped still answers it,
    // so this turns true only after the reaping.
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        std::this_thread::sleep_for(10ms);
        gone = ::kill(pid, 0) != 0;  // killed and reaped by the delayed task
    }
    EXPECT_TRUE(gone);
}

TEST(Process, ArgumentVectorReachesTheProgramAsItIs) {
    // Prints the argument count and then each argument with a bar after it, so the empty argument
    // shows up as two bars in a row.
    std::string args = script("argv", "printf '%s|' \"$#\" \"$@\"; echo");
    const std::string base = dir() + "argv.log";
    const std::string marker = dir() + "shell-ran";
    Process p;
    p.run({args, "two words", "$(touch " + marker + ")", ";", "", "*"}, base);
    EXPECT_FALSE(p.wait(true));
    EXPECT_EQ(p.exit_code(), 0);
    const std::string log = child_log(base, "|\n");
    EXPECT_NE(log.find("5|two words|$(touch " + marker + ")|;||*|"), std::string::npos) << log;
    EXPECT_NE(access(marker.c_str(), F_OK), 0);  // no shell saw the line

    // An empty vector and an empty program name are both refused by an exception in the caller,
    // before a child exists.
    for (const std::vector<std::string>& nothing : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
        Process q;
        EXPECT_THROW(q.run(nothing, ""), std::runtime_error);
        EXPECT_FALSE(q.wait(false));  // nothing was started
    }
    Process blank;
    EXPECT_THROW(blank.run("   ", ""), std::runtime_error);
}
