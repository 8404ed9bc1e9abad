#pragma once
// Fan-out of immutable shared packets to many readers, with a cache from the last key packet.
//
// One writer (the source's owner thread) writes packets with a key flag. Readers attach from any
// thread with a poster that runs tasks on their own thread; each reader is woken there and handed
// every packet due since its last wake, in order. A late reader starts at the last key packet. A reader
// that does not keep up (its callback asked to pause, or its thread is late) loses the packets the
// ring has already dropped: it skips to the next key packet, and after too many skips in a row without
// catching up it is detached.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace mediakit {

template <typename T>
class RingBuffer : public std::enable_shared_from_this<RingBuffer<T>> {
public:
    using Ptr = std::shared_ptr<RingBuffer>;
    // Runs a task on the reader's thread.
    using Poster = std::function<void(std::function<void()>)>;
    // Reader count changed; runs on the thread that attached or released a reader.
    using onReaderChanged = std::function<void(size_t count)>;

    class RingReader : public std::enable_shared_from_this<RingReader> {
    public:
        using Ptr = std::shared_ptr<RingReader>;
        // Takes one packet; returning false pauses delivery until resume() (the packet itself is taken).
        using onRead = std::function<bool(const T &pkt)>;

        ~RingReader() {
            if (auto ring = _ring.lock()) {
                ring->removeReader(this);
            }
        }
        void setReadCB(onRead cb) { _read_cb = std::move(cb); }
        // Called after each batch of packets (one wake-up), e.g. to send them in one write.
        void setFlushCB(std::function<void()> cb) { _flush_cb = std::move(cb); }
        // Called once when the ring goes away or the reader stayed behind; the reader gets nothing more.
        void setDetachCB(std::function<void()> cb) { _detach_cb = std::move(cb); }
        // Restart delivery after a paused read.
        void resume() {
            _paused = false;
            wake();
        }
        // Number of times this reader skipped to a key packet because it fell behind.
        size_t lagCount() const { return _lag_total; }

    private:
        friend class RingBuffer;
        RingReader(std::weak_ptr<RingBuffer> ring, Poster post, uint64_t cursor, bool wait_key)
            : _ring(std::move(ring)), _post(std::move(post)), _cursor(cursor), _wait_key(wait_key) {}

        void wake() {
            if (_pending.exchange(true)) {
                return;
            }
            std::weak_ptr<RingReader> weak = this->shared_from_this();
            _post([weak]() {
                if (auto self = weak.lock()) {
                    self->onWake();
                }
            });
        }

        void onWake() {
            if (_detached) {
                return;
            }
            if (_paused) {
                _pending = false;
                return;
            }
            auto ring = _ring.lock();
            if (!ring) {
                detach();
                return;
            }
            std::vector<std::pair<uint64_t, T>> batch;
            bool lagged = ring->collect(_cursor, _wait_key, batch, _pending);
            if (lagged && ++_lag_run >= ring->_max_lag) {
                detach();
                return;
            }
            _lag_total += lagged ? 1 : 0;
            ring.reset();
            for (auto &item : batch) {
                _cursor = item.first + 1;
                if (_read_cb && !_read_cb(item.second)) {
                    _paused = true;
                    break;
                }
            }
            if (!_paused) {
                // caught up with the writer
                _lag_run = 0;
            }
            if (_flush_cb && !batch.empty()) {
                _flush_cb();
            }
        }

        void detach() {
            _detached = true;
            if (auto cb = std::move(_detach_cb)) {
                cb();
            }
        }

        std::weak_ptr<RingBuffer> _ring;
        Poster _post;
        uint64_t _cursor;
        bool _wait_key;
        bool _paused = false;
        bool _detached = false;
        size_t _lag_run = 0;
        size_t _lag_total = 0;
        std::atomic<bool> _pending{false};
        onRead _read_cb;
        std::function<void()> _flush_cb;
        std::function<void()> _detach_cb;
    };

    // max_behind: packets kept in front of the last key packet for readers a little behind;
    // max_cache: hard limit of kept packets (a longer group of pictures is cut from the front);
    // max_lag: skips in a row after which a reader is detached.
    static Ptr create(size_t max_behind = 256, size_t max_cache = 4096, size_t max_lag = 3,
                      onReaderChanged cb = nullptr) {
        return Ptr(new RingBuffer(max_behind, max_cache, max_lag, std::move(cb)));
    }

    ~RingBuffer() {
        for (auto &r : _readers) {
            if (auto reader = r.second.lock()) {
                reader->wake();
            }
        }
    }

    void write(T pkt, bool is_key = true) {
        std::vector<std::shared_ptr<RingReader>> to_wake;
        {
            std::lock_guard<std::mutex> lck(_mtx);
            uint64_t seq = _next_seq++;
            _cache.push_back({seq, std::move(pkt), is_key});
            if (is_key) {
                _last_key = seq;
                _has_key = true;
            }
            while (!_cache.empty() && ((_has_key && _cache.front().seq < _last_key && _last_key - _cache.front().seq > _max_behind) ||
                                       (!_has_key && _cache.size() > _max_behind) || _cache.size() > _max_cache)) {
                _cache.pop_front();
            }
            if (_has_key && (_cache.empty() || _cache.front().seq > _last_key)) {
                _has_key = false;
            }
            to_wake.reserve(_readers.size());
            for (auto &r : _readers) {
                if (auto reader = r.second.lock()) {
                    to_wake.push_back(std::move(reader));
                }
            }
        }
        for (auto &reader : to_wake) {
            reader->wake();
        }
    }

    // Drops every cached packet (new tracks); readers wait for the next key packet.
    void clearCache() {
        std::lock_guard<std::mutex> lck(_mtx);
        _cache.clear();
        _has_key = false;
        _reset_seq = _next_seq;
    }

    // use_cache: start at the last key packet; otherwise at the next key packet.
    typename RingReader::Ptr attach(Poster post, bool use_cache = true) {
        std::shared_ptr<RingReader> reader;
        size_t count;
        {
            std::lock_guard<std::mutex> lck(_mtx);
            bool from_cache = use_cache && _has_key;
            reader.reset(new RingReader(this->weak_from_this(), std::move(post), from_cache ? _last_key : _next_seq, !from_cache));
            _readers.emplace(reader.get(), reader);
            count = _readers.size();
        }
        if (_on_changed) {
            _on_changed(count);
        }
        reader->wake();
        return reader;
    }

    size_t readerCount() const {
        std::lock_guard<std::mutex> lck(_mtx);
        return _readers.size();
    }

    // Packets kept for late readers.
    size_t cacheSize() const {
        std::lock_guard<std::mutex> lck(_mtx);
        return _cache.size();
    }

private:
    struct Entry {
        uint64_t seq;
        T pkt;
        bool key;
    };

    RingBuffer(size_t max_behind, size_t max_cache, size_t max_lag, onReaderChanged cb)
        : _max_behind(max_behind), _max_cache(max_cache < max_behind ? max_behind : max_cache), _max_lag(max_lag),
          _on_changed(std::move(cb)) {}

    // Packets from cursor on; returns true when the reader had fallen behind what is kept.
    bool collect(uint64_t &cursor, bool &wait_key, std::vector<std::pair<uint64_t, T>> &out, std::atomic<bool> &pending) {
        std::lock_guard<std::mutex> lck(_mtx);
        pending = false;
        bool lagged = false;
        uint64_t front = _cache.empty() ? _next_seq : _cache.front().seq;
        if (cursor < front) {
            // what the reader needed is gone (unless the cache was reset on purpose)
            lagged = cursor < _reset_seq ? false : true;
            cursor = front;
            wait_key = true;
        }
        for (size_t i = size_t(cursor - front); i < _cache.size(); ++i) {
            auto &e = _cache[i];
            if (wait_key && !e.key) {
                continue;
            }
            wait_key = false;
            out.emplace_back(e.seq, e.pkt);
        }
        cursor = _next_seq;
        return lagged;
    }

    void removeReader(RingReader *reader) {
        size_t count;
        {
            std::lock_guard<std::mutex> lck(_mtx);
            if (!_readers.erase(reader)) {
                return;
            }
            count = _readers.size();
        }
        if (_on_changed) {
            _on_changed(count);
        }
    }

    mutable std::mutex _mtx;
    std::deque<Entry> _cache;
    uint64_t _next_seq = 0;
    uint64_t _last_key = 0;
    uint64_t _reset_seq = 0;
    bool _has_key = false;
    const size_t _max_behind;
    const size_t _max_cache;
    const size_t _max_lag;
    onReaderChanged _on_changed;
    std::map<RingReader *, std::weak_ptr<RingReader>> _readers;
};

} // namespace mediakit
