#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "toolkit/Poller/EventPoller.h"

namespace toolkit {

// A fixed set of pollers with load figures and delay probes.
class TaskExecutorGetterImp {
public:
    virtual ~TaskExecutorGetterImp();

    // A poller: the caller's own when it is one of this set and prefer_current_thread is set,
    // otherwise one of the least loaded (threads within a few percent of the minimum take turns;
    // each poller handed out counts one percent until its thread's next load sample).
    EventPoller::Ptr getPoller(bool prefer_current_thread = true);
    EventPoller::Ptr getFirstPoller();
    size_t getExecutorSize() const { return _threads.size(); }

    // Busy percent of every thread, in thread order.
    std::vector<int> getExecutorLoad();
    // Posts a probe task to every thread and calls cb once, on the thread of the last probe to
    // run, with each thread's delay in ms between post and start, in thread order.
    void getExecutorDelay(const std::function<void(const std::vector<int> &)> &cb);

    void for_each(const std::function<void(const EventPoller::Ptr &)> &cb);

protected:
    // Starts size threads (0 = one per core) named prefix + " " + index.
    void addPollers(const std::string &prefix, size_t size);
    void shutdownAll();

private:
    std::vector<EventPoller::Ptr> _threads;
    std::atomic<size_t> _next{0};
};

// The event pollers: one per core, threads "event poller N", for sockets, sessions and sources.
class EventPollerPool : public TaskExecutorGetterImp {
public:
    static EventPollerPool &Instance();
    // Size of the pool created by the first Instance() call (0 = one per core).
    static void setPoolSize(size_t size);
    ~EventPollerPool() override;

private:
    EventPollerPool();
};

// Threads for blocking work, "work poller N", with the same interface.
class WorkThreadPool : public TaskExecutorGetterImp {
public:
    static WorkThreadPool &Instance();
    static void setPoolSize(size_t size);
    ~WorkThreadPool() override;

private:
    WorkThreadPool();
};

} // namespace toolkit
