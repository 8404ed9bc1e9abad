/*
 * Maps each watched directory to its current handle in one process-wide table, with one mutex
 * guarding both lookups and removal. Paths are normalised first, so a read of /a/b/../c/x.ts finds
 * the watch on /a/c.
 */
#include "mediakit/Server/ReadWatch.h"

#include "toolkit/Util/TimeTicker.h"

#include <filesystem>
#include <map>
#include <mutex>

namespace mediakit {

namespace {
std::mutex g_mtx;
// by the absolute directory they watch
std::map<std::string, ReadWatch *> g_watches;

std::string absoluteDir(const std::string &file) {
    return std::filesystem::absolute(file).lexically_normal().parent_path().string();
}
}  // namespace

ReadWatch::Ptr ReadWatch::watch(const std::string &file) {
    Ptr watch(new ReadWatch(absoluteDir(file)));
    std::lock_guard<std::mutex> lck(g_mtx);
    g_watches[watch->_dir] = watch.get();
    return watch;
}

ReadWatch::~ReadWatch() {
    std::lock_guard<std::mutex> lck(g_mtx);
    auto it = g_watches.find(_dir);
    // A later watch may have replaced this entry; erasing it regardless would cut off the new
    // handle.
    if (it != g_watches.end() && it->second == this) g_watches.erase(it);
}

bool ReadWatch::onRead(const std::string &file) {
    std::lock_guard<std::mutex> lck(g_mtx);
    auto it = g_watches.find(absoluteDir(file));
    if (it == g_watches.end()) return false;
    // Written under the lock because the map holds raw pointers: the destructor needs the same
    // lock before the object can go.
    it->second->_last_read_ms = toolkit::getCurrentMillisecond();
    return true;
}

}  // namespace mediakit
