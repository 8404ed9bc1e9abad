#include "toolkit/Poller/EventPoller.h"
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <pthread.h>
#include <time.h>
#include "toolkit/Util/TimeTicker.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

namespace asio = boost::asio;

namespace toolkit {

namespace {

thread_local EventPoller *t_current_poller = nullptr;

uint64_t threadCpuMicros(clockid_t cid) {
    struct timespec ts;
    if (clock_gettime(cid, &ts) != 0) {
        return 0;
    }
    return uint64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

class DelayTaskImp;

// The armed timer of a delayed task; owned only by its pending wait.
struct DelayEntry {
    DelayEntry(asio::io_context &io, std::shared_ptr<DelayTaskImp> handle, EventPoller::DelayFunc fn)
        : timer(io), handle(std::move(handle)), fn(std::move(fn)) {}
    asio::steady_timer timer;
    std::shared_ptr<DelayTaskImp> handle;
    EventPoller::DelayFunc fn;
};

class DelayTaskImp : public DelayTask, public std::enable_shared_from_this<DelayTaskImp> {
public:
    explicit DelayTaskImp(std::weak_ptr<EventPoller> poller) : _poller(std::move(poller)) {}

    void cancel() override {
        if (_cancelled.exchange(true)) {
            return;
        }
        auto poller = _poller.lock();
        if (!poller) {
            return;
        }
        // Frees the timer and the task's captures on the owner thread.
        poller->async([self = shared_from_this()]() {
            if (auto entry = self->_entry.lock()) {
                entry->timer.cancel();
            }
        });
    }
    bool cancelled() const override { return _cancelled.load(); }

    std::atomic<bool> _cancelled{false};
    std::weak_ptr<EventPoller> _poller;
    // Touched on the poller thread only.
    std::weak_ptr<DelayEntry> _entry;
};

void armDelay(const std::shared_ptr<DelayEntry> &entry, uint64_t delay_ms, bool repeat = false) {
    auto delay = std::chrono::milliseconds(delay_ms);
    auto now = asio::steady_timer::clock_type::now();
    // A repeating task keeps its rhythm from the last due time unless it has fallen a whole
    // period behind, then it starts afresh from now rather than run in a burst.
    if (repeat && entry->timer.expiry() + delay > now) {
        entry->timer.expires_at(entry->timer.expiry() + delay);
    } else {
        entry->timer.expires_at(now + delay);
    }
    entry->timer.async_wait([entry](const boost::system::error_code &ec) {
        if (ec || entry->handle->cancelled()) {
            return;
        }
        uint64_t next = 0;
        try {
            next = entry->fn();
        } catch (const std::exception &ex) {
            WarnL << "delayed task threw: " << ex.what();
        }
        if (next && !entry->handle->cancelled()) {
            armDelay(entry, next, true);
        }
    });
}

} // namespace

struct EventPoller::Imp {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::mutex load_mtx;
    clockid_t cpu_clock{};
    bool has_cpu_clock = false;
    uint64_t window_wall_us = 0;
    uint64_t window_cpu_us = 0;
    int last_load = 0;
    std::atomic<int> handed_out{0};
    uint64_t handed_out_since_us = 0;
    std::atomic<bool> stopped{false};
};

EventPoller::Ptr EventPoller::create(const std::string &name) {
    Ptr poller(new EventPoller(name));
    std::promise<void> started;
    auto ready = started.get_future();
    poller->_thread = std::thread([raw = poller.get(), &started]() {
        raw->_thread_id = std::this_thread::get_id();
        t_current_poller = raw;
        setThreadName(raw->_name);
        {
            std::lock_guard<std::mutex> lck(raw->_imp->load_mtx);
            raw->_imp->has_cpu_clock = pthread_getcpuclockid(pthread_self(), &raw->_imp->cpu_clock) == 0;
            raw->_imp->window_wall_us = getCurrentMicrosecond();
            raw->_imp->window_cpu_us = raw->_imp->has_cpu_clock ? threadCpuMicros(raw->_imp->cpu_clock) : 0;
        }
        started.set_value();
        raw->runLoop();
    });
    ready.wait();
    // a sample every second, so that a figure read after a quiet spell tells of that spell, not of
    // work that ended seconds before it
    poller->doDelayTask(1000, [raw = poller.get()]() -> uint64_t {
        raw->sampleLoad(500000, 500000);
        return 1000;
    });
    return poller;
}

EventPoller::EventPoller(std::string name) : _imp(std::make_unique<Imp>()), _name(std::move(name)) {}

EventPoller::~EventPoller() {
    shutdown();
}

void EventPoller::shutdown() {
    if (_imp->stopped.exchange(true)) {
        return;
    }
    _imp->guard.reset();
    _imp->io.stop();
    if (!_thread.joinable()) {
        return;
    }
    if (isCurrentThread()) {
        // Last owner dropped inside one of our own tasks: the loop ends after this task, and the
        // io_context must outlive it.
        _thread.detach();
        (void)_imp.release();
        return;
    }
    _thread.join();
}

void EventPoller::runLoop() {
    while (true) {
        try {
            _imp->io.run();
            break;
        } catch (const std::exception &ex) {
            ErrorL << "task on " << _name << " threw: " << ex.what();
        }
    }
    t_current_poller = nullptr;
}

void EventPoller::async(Task task, bool may_sync) {
    if (may_sync && isCurrentThread()) {
        task();
        return;
    }
    asio::post(_imp->io, std::move(task));
}

DelayTask::Ptr EventPoller::doDelayTask(uint64_t delay_ms, DelayFunc task) {
    auto handle = std::make_shared<DelayTaskImp>(weak_from_this());
    async([this, handle, delay_ms, task = std::move(task)]() mutable {
        if (handle->cancelled()) {
            return;
        }
        auto entry = std::make_shared<DelayEntry>(_imp->io, handle, std::move(task));
        handle->_entry = entry;
        armDelay(entry, delay_ms);
    });
    return handle;
}

bool EventPoller::isCurrentThread() const {
    return t_current_poller == this;
}

EventPoller::Ptr EventPoller::getCurrentPoller() {
    return t_current_poller ? t_current_poller->weak_from_this().lock() : nullptr;
}

int EventPoller::load() {
    // a second's sample, or a tenth's while the thread shows idle
    return sampleLoad(1000000, 100000);
}

int EventPoller::sampleLoad(uint64_t after_us, uint64_t idle_after_us) {
    std::lock_guard<std::mutex> lck(_imp->load_mtx);
    if (!_imp->has_cpu_clock) {
        return 0;
    }
    uint64_t wall = getCurrentMicrosecond();
    uint64_t elapsed = wall - _imp->window_wall_us;
    // pollers handed out count until a second has passed, whatever samples an idle thread takes meanwhile
    if (wall - _imp->handed_out_since_us >= 1000000) {
        _imp->handed_out = 0;
        _imp->handed_out_since_us = wall;
    }
    if (elapsed >= after_us || (_imp->last_load == 0 && elapsed >= idle_after_us)) {
        uint64_t cpu = threadCpuMicros(_imp->cpu_clock);
        uint64_t busy = cpu - _imp->window_cpu_us;
        _imp->last_load = int(std::min<uint64_t>(100, busy * 100 / std::max<uint64_t>(elapsed, 1)));
        _imp->window_wall_us = wall;
        _imp->window_cpu_us = cpu;
    }
    return _imp->last_load;
}

int EventPoller::expectedLoad() {
    int sampled = load();
    return sampled + _imp->handed_out.load(std::memory_order_relaxed);
}

void EventPoller::noteHandedOut() { _imp->handed_out.fetch_add(1, std::memory_order_relaxed); }

asio::io_context &EventPoller::getIoContext() {
    return _imp->io;
}

} // namespace toolkit
