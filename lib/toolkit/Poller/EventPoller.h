#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace toolkit {

class EventPoller;

// Handle of a delayed task. cancel() may be called from any thread, any number of times. Once it
// has returned, no new run is dispatched; a run already dispatched on the poller at that moment
// (at most one) still completes. On the poller's own thread cancel() takes effect at once.
class DelayTask {
public:
    using Ptr = std::shared_ptr<DelayTask>;
    virtual ~DelayTask() = default;
    virtual void cancel() = 0;
    virtual bool cancelled() const = 0;
};

// One thread running one io_context. Everything owned by a poller (sockets, sessions, timers)
// is touched only on its thread; other threads post work with async().
class EventPoller : public std::enable_shared_from_this<EventPoller> {
public:
    using Ptr = std::shared_ptr<EventPoller>;
    using Task = std::function<void()>;
    using DelayTask = toolkit::DelayTask;
    // Returns the delay in ms until the next run, 0 to stop.
    using DelayFunc = std::function<uint64_t()>;

    // Starts the thread with the given name.
    static Ptr create(const std::string &name);
    ~EventPoller();

    // Runs task on this poller's thread: at once when the caller already is that thread and
    // may_sync is true, otherwise queued in order.
    void async(Task task, bool may_sync = true);
    // Queues task even on the poller's own thread (it runs after the current handler).
    void async_first(Task task) { async(std::move(task), false); }

    // Runs task on this thread after delay_ms, then again after each non-zero delay it returns.
    DelayTask::Ptr doDelayTask(uint64_t delay_ms, DelayFunc task);

    bool isCurrentThread() const;
    // The poller whose thread is the calling thread, or null.
    static Ptr getCurrentPoller();

    // Busy time in percent (0-100): CPU time the thread used over its last sampling window
    // (about one second; the thread takes one each second). Time a task spends blocked does not
    // count.
    int load();
    // load() plus one per poller handed out by a pool since the last full sampling window: new
    // work does not show in the sampled figure until the next window.
    int expectedLoad();
    void noteHandedOut();

    const std::string &getThreadName() const { return _name; }
    std::thread::id getThreadId() const { return _thread_id; }
    boost::asio::io_context &getIoContext();

    // Stops the loop and joins the thread (not allowed from the poller's own thread). Queued
    // tasks that have not run are dropped. Also done by the destructor.
    void shutdown();

private:
    explicit EventPoller(std::string name);
    void runLoop();
    // Takes a sample when the last is after_us old (idle_after_us while the last showed idle);
    // returns the last.
    int sampleLoad(uint64_t after_us, uint64_t idle_after_us);

    struct Imp;
    std::unique_ptr<Imp> _imp;
    std::string _name;
    std::thread _thread;
    std::thread::id _thread_id;
};

} // namespace toolkit
