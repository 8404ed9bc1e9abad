/*
 * Small Linux helpers for the executable's path, string splitting, time text, and the name and CPU
 * affinity of the calling thread. exeDir() and exeName() cut the result of exePath() at its last
 * slash. The thread functions act on the calling thread only, so each has to run on the thread it
 * is meant for.
 */
#include "toolkit/Util/util.h"
#include <climits>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace toolkit {

std::string exePath() {
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) {
        return "./";
    }
    // readlink does not terminate the buffer, so the length has to come from n.
    return std::string(buf, n);
}

std::string exeDir() {
    auto path = exePath();
    return path.substr(0, path.rfind('/') + 1);
}

std::string exeName() {
    auto path = exePath();
    return path.substr(path.rfind('/') + 1);
}

std::vector<std::string> split(const std::string &s, const char *delim) {
    std::vector<std::string> ret;
    std::string d(delim);
    if (d.empty()) {
        if (!s.empty()) {
            ret.push_back(s);
        }
        return ret;
    }
    size_t last = 0;
    size_t pos;
    while ((pos = s.find(d, last)) != std::string::npos) {
        if (pos != last) {
            ret.emplace_back(s.substr(last, pos - last));
        }
        last = pos + d.size();
    }
    if (last < s.size()) {
        ret.emplace_back(s.substr(last));
    }
    return ret;
}

std::string getTimeStr(const char *fmt, time_t time) {
    if (!time) {
        time = ::time(nullptr);
    }
    struct tm tm;
    localtime_r(&time, &tm);
    char buf[256];
    size_t n = strftime(buf, sizeof(buf), fmt, &tm);
    // strftime returns 0 when the result does not fit in buf, which gives an empty string here.
    return std::string(buf, n);
}

static thread_local std::string s_thread_name;

void setThreadName(const std::string &name) {
    s_thread_name = name;
    // Linux refuses names longer than 15 characters plus the terminator, so the system gets a cut
    // copy while s_thread_name keeps the full name for getThreadName().
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string getThreadName() {
    if (!s_thread_name.empty()) {
        return s_thread_name;
    }
    char buf[32] = {0};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    return buf;
}

bool setThreadAffinity(int i) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    if (i >= 0) {
        if (i >= cpus || i >= CPU_SETSIZE) {
            return false;
        }
        CPU_SET(i, &mask);
    } else {
        // Setting every configured CPU undoes an earlier pin.
        for (long j = 0; j < cpus && j < CPU_SETSIZE; ++j) {
            CPU_SET(j, &mask);
        }
    }
    return pthread_setaffinity_np(pthread_self(), sizeof(mask), &mask) == 0;
}

} // namespace toolkit
