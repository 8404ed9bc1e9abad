#pragma once
// Fan-out of immutable shared packets to many readers, with a cache from the last key packet.
//
// One writer (the source's owner thread) writes packets with a key flag. Readers attach from any
// thread with a poster that runs tasks on their own thread. Readers that name the same group (the
// poller they live on) share one wake-up: a write posts one task per group, which takes the new
// packets from the ring under one lock and hands them to every reader of the group in turn, a slice
// of readers per task; a packet written before the pass reaches a reader goes with the rest. A busy
// group holds its packets for a while, the longer the busier (see Group::run). A late
// reader starts at the last key packet and takes what the group's wake-up does not hold on its
// own. A reader that paused (its socket is behind) resumes where it stopped and gets everything
// due in one batch; when the ring has dropped what it needed, it skips to the next key packet, and
// after too many skips in a row without catching up it is detached. When the writer goes away,
// readers still get what was written, then are detached.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "toolkit/Util/IfAlive.h"

namespace toolkit {
class SocketHelper;
}

namespace mediakit {

template <typename T>
class RingBuffer {
    struct Entry {
        uint64_t seq;
        T pkt;
        bool key;
    };
    struct Store;
    struct Group;

public:
    using Ptr = std::shared_ptr<RingBuffer>;
    using value_type = T;
    // Runs a task on the reader's thread.
    using Poster = std::function<void(std::function<void()>)>;
    // Runs a task on the reader's thread after a delay in milliseconds.
    using LaterPoster = std::function<void(std::function<void()>, uint32_t delay_ms)>;
    // Reader count changed; runs on the thread that attached or released a reader.
    using onReaderChanged = std::function<void(size_t count)>;

    class RingReader : public std::enable_shared_from_this<RingReader> {
    public:
        using Ptr = std::shared_ptr<RingReader>;
        // Takes one packet; returning false pauses delivery until resume() (the packet itself is taken).
        using onRead = std::function<bool(const T &pkt)>;

        ~RingReader() { _store->removeReader(_group, this); }
        // Delivery starts once this is set (on the reader's thread, at its next wake-up).
        void setReadCB(onRead cb) {
            _read_cb = std::move(cb);
            catchUp();
        }
        // Called after each batch of packets (one wake-up), e.g. to send them in one write.
        void setFlushCB(std::function<void()> cb) { _flush_cb = std::move(cb); }
        // Called once when the ring went away and everything was delivered, or the reader stayed
        // behind; the reader gets nothing more.
        void setDetachCB(std::function<void()> cb) { _detach_cb = std::move(cb); }
        // The callbacks run only while owner lives, and it is held while they run (one check per
        // batch, so callbacks need not guard themselves). Set it before the read callback.
        void setOwner(std::weak_ptr<const void> owner) {
            _owner = std::move(owner);
            _guarded = true;
        }
        // The session this reader sends to, listed by RingBuffer::sessions() (any thread).
        void setSession(std::weak_ptr<toolkit::SocketHelper> session) {
            std::lock_guard<std::mutex> lck(_store->mtx);
            _store->sessions[this] = std::move(session);
        }
        // Holds delivery back after the current batch until resume() (reader's thread).
        void pause() { _paused = true; }
        // Restarts delivery after a pause (reader's thread): what came meanwhile arrives in one
        // batch before this returns, so that the flush callback sends it with what was held back.
        void resume() {
            if (_paused) {
                _paused = false;
                deliverDue();
            }
        }
        // Number of times this reader skipped to a key packet because it fell behind.
        size_t lagCount() const { return _lag_total; }

    private:
        friend class RingBuffer;
        friend struct Store;
        friend struct Group;
        struct Token {};

    public:
        // Made by attach() only (in one block with its count, which the group's wake-up reads).
        RingReader(Token, std::shared_ptr<Store> store, std::shared_ptr<Group> group, uint64_t cursor, bool wait_key)
            : _cursor(cursor), _wait_key(wait_key), _store(std::move(store)), _group(std::move(group)) {}

    private:
        // Delivery of this reader alone, on its thread (after attach).
        void catchUp() {
            _group->post(toolkit::ifAlive(this->shared_from_this(), [](const Ptr &self) { self->deliverDue(); }));
        }

        // What is due to this reader alone, now (its thread).
        void deliverDue() {
            if (!ready()) {
                return;
            }
            std::vector<Entry> batch;
            auto view = _store->collect(_cursor, batch);
            deliver(batch, view);
        }

        bool ready() const { return _read_cb && !_paused && !_detached; }

        struct View {
            uint64_t front;   // oldest packet still kept
            uint64_t first;   // sequence of batch[0]
            uint64_t end;     // next sequence to be written
            uint64_t reset;   // packets before it were dropped on purpose (new tracks)
            size_t max_lag;
            bool ended;       // the writer is gone
        };

        // Hands over the packets of batch from the cursor on.
        void deliver(const std::vector<Entry> &batch, const View &v) {
            if (!ready()) {
                return;
            }
            if (_cursor < v.first && _cursor >= v.front) {
                // the batch starts past this reader (it joined or resumed behind its group)
                deliverDue();
                return;
            }
            std::shared_ptr<const void> owner;
            if (_guarded && !(owner = _owner.lock())) {
                return;
            }
            if (_cursor < v.front) {
                // what the reader needed is gone (unless the cache was reset on purpose)
                bool lagged = _cursor >= v.reset;
                _cursor = v.front;
                _wait_key = true;
                if (lagged) {
                    ++_lag_total;
                    if (++_lag_run >= v.max_lag) {
                        detach();
                        return;
                    }
                }
            }
            bool any = false;
            for (size_t i = _cursor > v.first ? size_t(_cursor - v.first) : 0; i < batch.size(); ++i) {
                auto &e = batch[i];
                _cursor = e.seq + 1;
                if (_wait_key && !e.key) {
                    continue;
                }
                _wait_key = false;
                any = true;
                if (!_read_cb(e.pkt)) {
                    _paused = true;
                    break;
                }
            }
            if (!_paused) {
                // caught up with the writer
                _lag_run = 0;
            }
            if (any && _flush_cb) {
                _flush_cb();
            }
            if (v.ended && !_paused && _cursor >= v.end) {
                detach();
            }
        }

        void detach() {
            _detached = true;
            if (auto cb = std::move(_detach_cb)) {
                cb();
            }
        }

        // what a delivery reads, together
        uint64_t _cursor;
        onRead _read_cb;
        std::function<void()> _flush_cb;
        std::weak_ptr<const void> _owner;
        bool _wait_key;
        bool _paused = false;
        bool _detached = false;
        bool _guarded = false;
        size_t _lag_run = 0;

        size_t _lag_total = 0;
        std::shared_ptr<Store> _store;
        std::shared_ptr<Group> _group;
        std::function<void()> _detach_cb;
    };

    // max_behind: packets kept in front of the last key packet for readers a little behind (none
    // while the ring has no reader);
    // max_cache: hard limit of kept packets (a longer group of pictures is cut from the front);
    // max_lag: skips in a row after which a reader is detached.
    static Ptr create(size_t max_behind = 256, size_t max_cache = 4096, size_t max_lag = 3,
                      onReaderChanged cb = nullptr) {
        return Ptr(new RingBuffer(max_behind, max_cache, max_lag, std::move(cb)));
    }

    ~RingBuffer() {
        std::vector<std::shared_ptr<Group>> groups;
        {
            std::lock_guard<std::mutex> lck(_store->mtx);
            _store->ended = true;
            for (auto &g : _store->groups) {
                groups.push_back(g.second);
            }
        }
        for (auto &g : groups) {
            g->wake(_store);
        }
    }

    // Writer's thread.
    void write(T pkt, bool is_key = true) {
        auto &s = *_store;
        {
            std::lock_guard<std::mutex> lck(s.mtx);
            uint64_t seq = s.next_seq++;
            s.cache.push_back({seq, std::move(pkt), is_key});
            if (is_key) {
                s.last_key = seq;
                s.has_key = true;
            }
            // packets before the last key packet are kept only for readers that may still need them
            const size_t behind = s.readers.load(std::memory_order_relaxed) ? s.max_behind : 0;
            while (!s.cache.empty() &&
                   ((s.has_key && s.cache.front().seq < s.last_key && s.last_key - s.cache.front().seq > behind) ||
                    (!s.has_key && s.cache.size() > s.max_behind) || s.cache.size() > s.max_cache)) {
                s.cache.pop_front();
            }
            if (s.has_key && (s.cache.empty() || s.cache.front().seq > s.last_key)) {
                s.has_key = false;
            }
            for (auto &g : s.groups) {
                if (!g.second->pending.exchange(true)) {
                    _to_wake.push_back(g.second);
                }
            }
        }
        for (auto &g : _to_wake) {
            g->postRun(_store);
        }
        _to_wake.clear();
    }

    // Drops every cached packet (new tracks); readers wait for the next key packet.
    void clearCache() {
        std::lock_guard<std::mutex> lck(_store->mtx);
        _store->cache.clear();
        _store->has_key = false;
        _store->reset_seq = _store->next_seq;
    }

    // The group of packets since the last key packet is broken (packets were lost): readers that
    // attach from now on wait for the next key packet; readers already in it go on.
    void breakGroup() {
        std::lock_guard<std::mutex> lck(_store->mtx);
        _store->has_key = false;
    }

    // use_cache: start at the last key packet; otherwise at the next key packet. Readers attached
    // with the same group share one wake-up per write and must run on the same thread (null: a
    // group of its own). Delivery starts once the read callback is set. With post_later, a busy
    // group holds its packets for a while, the longer the busier (see Group::run).
    typename RingReader::Ptr attach(Poster post, bool use_cache = true, const void *group = nullptr,
                                    LaterPoster post_later = nullptr) {
        std::shared_ptr<RingReader> reader;
        size_t count;
        {
            std::lock_guard<std::mutex> lck(_store->mtx);
            std::shared_ptr<Group> g;
            auto it = group ? _store->groups.find(group) : _store->groups.end();
            if (it != _store->groups.end()) {
                g = it->second;
            } else {
                g = std::make_shared<Group>(std::move(post), std::move(post_later), _store->next_seq);
                _store->groups.emplace(group ? group : g.get(), g);
                g->key = group ? group : g.get();
            }
            ++g->members;
            bool from_cache = use_cache && _store->has_key;
            reader = std::make_shared<RingReader>(typename RingReader::Token{}, _store, g,
                                                  from_cache ? _store->last_key : _store->next_seq, !from_cache);
            {
                std::lock_guard<std::mutex> jl(g->join_mtx);
                g->joining.push_back({reader, reader.get()});
            }
            count = ++_store->readers;
        }
        if (_store->on_changed) {
            _store->on_changed(count);
        }
        return reader;
    }

    // Without the store's lock: listings ask it of every ring at once, while the writer takes that
    // lock for every packet.
    size_t readerCount() const { return _store->readers.load(std::memory_order_relaxed); }

    // The live sessions of the readers that named one (setSession).
    std::vector<std::shared_ptr<toolkit::SocketHelper>> sessions() const {
        std::vector<std::weak_ptr<toolkit::SocketHelper>> weak;
        {
            std::lock_guard<std::mutex> lck(_store->mtx);
            for (auto &entry : _store->sessions) weak.push_back(entry.second);
        }
        std::vector<std::shared_ptr<toolkit::SocketHelper>> out;
        for (auto &w : weak) {
            if (auto s = w.lock()) out.push_back(std::move(s));
        }
        return out;
    }

    // Packets kept for late readers.
    size_t cacheSize() const {
        std::lock_guard<std::mutex> lck(_store->mtx);
        return _store->cache.size();
    }

private:
    // What the writer and the readers share; the readers keep it after the writer is gone.
    struct Store {
        Store(size_t behind, size_t cache_max, size_t lag, onReaderChanged cb)
            : max_behind(behind), max_cache(cache_max < behind ? behind : cache_max), max_lag(lag),
              on_changed(std::move(cb)) {}

        // Copies the packets from `from` on into out; returns where they stand.
        typename RingReader::View collect(uint64_t from, std::vector<Entry> &out) {
            std::lock_guard<std::mutex> lck(mtx);
            typename RingReader::View v;
            v.front = cache.empty() ? next_seq : cache.front().seq;
            v.first = from > v.front ? from : v.front;
            v.end = next_seq;
            v.reset = reset_seq;
            v.max_lag = max_lag;
            v.ended = ended;
            for (size_t i = size_t(v.first - v.front); i < cache.size(); ++i) {
                out.push_back(cache[i]);
            }
            return v;
        }

        void removeReader(const std::shared_ptr<Group> &group, const RingReader *reader) {
            size_t count;
            bool gone;
            {
                std::lock_guard<std::mutex> lck(mtx);
                sessions.erase(reader);
                if (--group->members == 0) {
                    groups.erase(group->key);
                }
                count = --readers;
                gone = ended;
            }
            // nobody counts the readers of a ring that went away
            if (on_changed && !gone) {
                on_changed(count);
            }
        }

        mutable std::mutex mtx;
        std::deque<Entry> cache;
        uint64_t next_seq = 0;
        uint64_t last_key = 0;
        uint64_t reset_seq = 0;
        bool has_key = false;
        bool ended = false;
        std::atomic<size_t> readers{0};  // changed under mtx
        std::unordered_map<const RingReader *, std::weak_ptr<toolkit::SocketHelper>> sessions;
        const size_t max_behind;
        const size_t max_cache;
        const size_t max_lag;
        onReaderChanged on_changed;
        std::unordered_map<const void *, std::shared_ptr<Group>> groups;
    };

    // Readers that share a thread and one wake-up per write.
    struct Group : std::enable_shared_from_this<Group> {
        Group(Poster p, LaterPoster later, uint64_t from) : post(std::move(p)), post_later(std::move(later)), next(from) {}

        // Any thread: at most one delivery task is on its way.
        void wake(const std::shared_ptr<Store> &store) {
            if (!pending.exchange(true)) {
                postRun(store);
            }
        }
        // pending is set: posts the delivery task.
        void postRun(const std::shared_ptr<Store> &store) { postStep(store, &Group::run); }
        void postStep(const std::shared_ptr<Store> &store, void (Group::*step)(const std::shared_ptr<Store> &)) {
            post(toolkit::ifAlive(std::weak_ptr<Store>(store),
                                  [self = this->shared_from_this(), step](const std::shared_ptr<Store> &store) {
                                      (self.get()->*step)(store);
                                  }));
        }
        // The group's thread: one copy of the new packets under one lock, then every reader, a
        // slice at a time (see kSlice). A packet written during a pass is taken by the pass: its
        // next slice copies again, so the readers after it get the new packet with the rest, in
        // one write; the readers before it get it in the pass that follows.
        // A busy group (its last pass took more than half the time since that pass began) holds
        // what a wake-up brings until holdSpan() after that pass began: what comes meanwhile leaves
        // with it in one pass, one write per reader, which costs the thread little more than one.
        void run(const std::shared_ptr<Store> &store) {
            pending = false;
            pass(store, true);
        }
        void pass(const std::shared_ptr<Store> &store, bool may_hold) {
            if (in_pass) {
                grew = true;
                return;
            }
            {
                std::lock_guard<std::mutex> lck(join_mtx);
                for (auto &r : joining) {
                    readers.push_back(std::move(r));
                }
                joining.clear();
            }
            batch.clear();
            view = store->collect(next, batch);
            if (batch.empty() && !view.ended) {
                // a wake-up whose packets an earlier pass took
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            const bool may_wait = may_hold && post_later && !view.ended;
            if (may_wait && held && now < hold_until) {
                batch.clear();
                return;
            }
            const auto until = pass_began + holdSpan(pass_took);
            if (may_wait && !held && pass_took >= kBusyPass && now - pass_began < 2 * pass_took && now < until) {
                held = true;
                hold_until = until;
                batch.clear();
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(hold_until - now);
                post_later(toolkit::ifAlive(std::weak_ptr<Store>(store),
                                            [self = this->shared_from_this(), id = ++hold_id](
                                                const std::shared_ptr<Store> &store) {
                                                if (self->held && self->hold_id == id) self->pass(store, false);
                                            }),
                           uint32_t(wait.count()));
                return;
            }
            held = false;
            pass_from = next;
            next = view.end;
            at = 0;
            in_pass = true;
            pass_began = now;
            slice(store);
        }
        // Delivers to the next kSlice readers; posts the rest of the pass, so that what else the
        // thread has to do (the writer's next packet among it) comes in between.
        void slice(const std::shared_ptr<Store> &store) {
            // a wake-up still queued (pending) is a packet written since the last copy
            if (grew || pending.load(std::memory_order_relaxed)) {
                grew = false;
                batch.clear();
                view = store->collect(pass_from, batch);
            }
            const size_t stop = std::min(readers.size(), at + kSlice);
            while (at < stop && at < readers.size()) {
                // the next reader is fetched while this one writes to its socket: readers of a busy
                // poller are out of the cache by their turn
                if (at + 1 < readers.size()) prefetch(readers[at + 1].at);
                auto r = readers[at].reader.lock();
                if (!r) {
                    readers[at] = std::move(readers.back());
                    readers.pop_back();
                    continue;
                }
                r->deliver(batch, view);
                ++at;
            }
            if (at < readers.size()) {
                postStep(store, &Group::slice);
                return;
            }
            in_pass = false;
            pass_took = std::chrono::steady_clock::now() - pass_began;
            batch.clear();
            // the readers before a wake-up taken by the pass are still to get what it brought
            if (grew || view.end > next) {
                grew = false;
                wake(store);
            }
        }

        Poster post;
        LaterPoster post_later;
        const void *key = nullptr;
        size_t members = 0; // under the store's lock
        std::atomic<bool> pending{false};
        std::mutex join_mtx;
        struct Member {
            std::weak_ptr<RingReader> reader;
            const RingReader *at; // only to fetch it into the cache ahead of its turn
        };
        // The lines of a reader's count (just before it: one block, see attach) and of what a
        // delivery reads. Only a hint: an address of a reader gone meanwhile is harmless.
        static void prefetch(const RingReader *at) {
            const auto p = reinterpret_cast<std::uintptr_t>(at);
            __builtin_prefetch(reinterpret_cast<const void *>(p - 16));
            __builtin_prefetch(reinterpret_cast<const void *>(p + 48));
            __builtin_prefetch(reinterpret_cast<const void *>(p + 112));
        }
        std::vector<Member> joining;
        // Readers a pass delivers to before it lets the thread do other work: a pass over thousands
        // of readers outlasts the interval between packets, and a packet written meanwhile then
        // leaves with the one before it to every reader still to come, in one write.
        static constexpr size_t kSlice = 64;
        // the group's thread only
        uint64_t next; // where the next wake-up's copy starts
        std::vector<Member> readers;
        std::vector<Entry> batch;
        typename RingReader::View view{};
        uint64_t pass_from = 0; // where the pass's copy starts
        size_t at = 0;          // the pass's next reader
        bool in_pass = false;
        bool grew = false; // a wake-up came during the pass
        // The longest a held packet waits.
        static constexpr uint32_t kHoldMs = 100;
        // A pass shorter than this is not worth a hold, however often packets come.
        static constexpr std::chrono::milliseconds kBusyPass{1};
        // How long after a pass began the next one waits: the square root of the pass's length times
        // kHoldMs, so that the share of the thread the passes take, sqrt(pass / kHoldMs), rises ever
        // more slowly as readers join: the more readers, the more packets each write carries and
        // the less a byte costs. A pass of kHoldMs or longer waits for nothing.
        static std::chrono::steady_clock::duration holdSpan(std::chrono::steady_clock::duration took) {
            const double took_ms = std::chrono::duration<double, std::milli>(took).count();
            const double span_ms = took_ms < kHoldMs ? std::sqrt(took_ms * kHoldMs) : kHoldMs;
            return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double, std::milli>(span_ms));
        }
        std::chrono::steady_clock::time_point pass_began{};
        std::chrono::steady_clock::duration pass_took{};
        bool held = false; // a wake-up's packets wait until hold_until
        std::chrono::steady_clock::time_point hold_until{};
        uint64_t hold_id = 0; // which hold the delayed pass is for
    };

    RingBuffer(size_t max_behind, size_t max_cache, size_t max_lag, onReaderChanged cb)
        : _store(std::make_shared<Store>(max_behind, max_cache, max_lag, std::move(cb))) {}

    std::shared_ptr<Store> _store;
    std::vector<std::shared_ptr<Group>> _to_wake; // write() only
};

} // namespace mediakit
