#include "toolkit/Poller/TaskExecutor.h"
#include <algorithm>
#include <limits>
#include <mutex>
#include <sched.h>
#include <thread>
#include "toolkit/Util/TimeTicker.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"

namespace toolkit {

TaskExecutorGetterImp::~TaskExecutorGetterImp() = default;

namespace {

// The cores this process may run on (taskset, cpuset), not all the machine has: more pollers than
// that only take turns on the same cores.
size_t usableCores() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        return std::max(1, CPU_COUNT(&allowed));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

void TaskExecutorGetterImp::addPollers(const std::string &prefix, size_t size) {
    if (size == 0) {
        size = usableCores();
    }
    for (size_t i = 0; i < size; ++i) {
        _threads.emplace_back(EventPoller::create(prefix + " " + std::to_string(i)));
    }
}

void TaskExecutorGetterImp::shutdownAll() {
    for (auto &poller : _threads) {
        poller->shutdown();
    }
}

EventPoller::Ptr TaskExecutorGetterImp::getPoller(bool prefer_current_thread) {
    if (prefer_current_thread) {
        auto current = EventPoller::getCurrentPoller();
        if (current && std::find(_threads.begin(), _threads.end(), current) != _threads.end()) {
            return current;
        }
    }
    if (_threads.empty()) {
        return nullptr;
    }
    // Load figures are sampled about once a second, so a burst would pile onto one thread if the
    // minimum were taken strictly: each poller handed out counts towards its thread's load until
    // the next sample, and threads within a few percent of the least loaded take turns.
    constexpr int kLoadTolerance = 5;
    std::vector<int> loads;
    loads.reserve(_threads.size());
    int min_load = std::numeric_limits<int>::max();
    for (auto &poller : _threads) {
        loads.push_back(poller->expectedLoad());
        min_load = std::min(min_load, loads.back());
    }
    size_t start = _next.fetch_add(1, std::memory_order_relaxed);
    size_t chosen = start % _threads.size();
    for (size_t i = 0; i < _threads.size(); ++i) {
        size_t index = (start + i) % _threads.size();
        if (loads[index] <= min_load + kLoadTolerance) {
            chosen = index;
            break;
        }
    }
    _threads[chosen]->noteHandedOut();
    return _threads[chosen];
}

EventPoller::Ptr TaskExecutorGetterImp::getFirstPoller() {
    return _threads.empty() ? nullptr : _threads.front();
}

std::vector<int> TaskExecutorGetterImp::getExecutorLoad() {
    std::vector<int> ret;
    for (auto &poller : _threads) {
        ret.push_back(poller->load());
    }
    return ret;
}

void TaskExecutorGetterImp::getExecutorDelay(const std::function<void(const std::vector<int> &)> &cb) {
    struct Probe {
        std::mutex mtx;
        std::vector<int> delays;
        size_t remaining;
        std::function<void(const std::vector<int> &)> cb;
    };
    auto probe = std::make_shared<Probe>();
    probe->delays.resize(_threads.size());
    probe->remaining = _threads.size();
    probe->cb = cb;
    if (_threads.empty()) {
        cb(probe->delays);
        return;
    }
    for (size_t i = 0; i < _threads.size(); ++i) {
        uint64_t posted = getCurrentMillisecond();
        _threads[i]->async(
            [probe, i, posted]() {
                int delay = int(getCurrentMillisecond() - posted);
                bool last;
                {
                    std::lock_guard<std::mutex> lck(probe->mtx);
                    probe->delays[i] = delay;
                    last = --probe->remaining == 0;
                }
                if (last) {
                    probe->cb(probe->delays);
                }
            },
            false);
    }
}

void TaskExecutorGetterImp::for_each(const std::function<void(const EventPoller::Ptr &)> &cb) {
    for (auto &poller : _threads) {
        cb(poller);
    }
}

namespace {
std::atomic<size_t> s_event_pool_size{0};
std::atomic<size_t> s_work_pool_size{0};
} // namespace

EventPollerPool &EventPollerPool::Instance() {
    static EventPollerPool instance;
    return instance;
}

void EventPollerPool::setPoolSize(size_t size) {
    s_event_pool_size = size;
}

namespace {

// Singletons that work on the pollers use must be destroyed after the pools stop: constructing
// them first makes static destruction run in that order.
void touchSharedSingletons() {
    Logger::Instance();
    NoticeCenter::Instance();
    mINI::Instance();
    SessionMap::Instance();
}

} // namespace

EventPollerPool::EventPollerPool() {
    touchSharedSingletons();
    addPollers("event poller", s_event_pool_size);
}

EventPollerPool::~EventPollerPool() {
    shutdownAll();
}

WorkThreadPool &WorkThreadPool::Instance() {
    static WorkThreadPool instance;
    return instance;
}

void WorkThreadPool::setPoolSize(size_t size) {
    s_work_pool_size = size;
}

WorkThreadPool::WorkThreadPool() {
    touchSharedSingletons();
    addPollers("work poller", s_work_pool_size);
}

WorkThreadPool::~WorkThreadPool() {
    shutdownAll();
}

} // namespace toolkit
