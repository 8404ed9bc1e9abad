#pragma once
// A table of call sessions in creation order under one recursive mutex. Sessions are only taken out
// here; closing them is the caller's job, outside the lock.
//
// Session needs: bool setup_done() const, bool ended() const, bool is_expired() const and
// qv::media::MediaTuple get_tuple() const, all safe from any thread.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "gbs/MediaTupleRule.h"
#include "qv_gbs_media.pb.h"

template <typename Session>
class CallTable {
public:
    using Ptr = std::shared_ptr<Session>;
    using Tuples = google::protobuf::RepeatedPtrField<qv::media::MediaTuple>;

    void add(Ptr session) {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        _calls.push_back(std::move(session));
    }

    size_t size() const {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        return _calls.size();
    }

    // Appends the tuple of every live call to out, newest first. Takes out (and returns) the calls to
    // close: set-ups unfinished after their expiry, ended or rejected calls, and, with one_per_key,
    // older calls whose key a newer live call holds (out then lists each key once).
    std::vector<Ptr> collect(Tuples* out, bool one_per_key) {
        std::vector<Ptr> removed;
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        std::set<std::string> keys;
        for (auto it = _calls.rbegin(); it != _calls.rend();) {
            const Ptr& call = *it;
            bool drop = false;
            if (call->ended()) {
                drop = true;
            } else if (!call->setup_done()) {
                drop = call->is_expired();
            } else {
                auto tuple = call->get_tuple();
                if (!one_per_key || keys.insert(tuple_key(tuple)).second) {
                    *out->Add() = std::move(tuple);
                } else {
                    drop = true;
                }
            }
            if (drop) {
                removed.push_back(call);
                it = std::make_reverse_iterator(_calls.erase(std::next(it).base()));
            } else {
                ++it;
            }
        }
        return removed;
    }

    // Takes out the oldest call whose tuple matches the request (see tuple_matches).
    Ptr take_match(const qv::media::MediaTuple& request, bool single_port) {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        for (auto it = _calls.begin(); it != _calls.end(); ++it) {
            if (tuple_matches((*it)->get_tuple(), request, single_port)) {
                Ptr call = *it;
                _calls.erase(it);
                return call;
            }
        }
        return nullptr;
    }

    // Takes out one given call; null when it is not in the table.
    Ptr take(const Session* session) {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        for (auto it = _calls.begin(); it != _calls.end(); ++it) {
            if (it->get() == session) {
                Ptr call = *it;
                _calls.erase(it);
                return call;
            }
        }
        return nullptr;
    }

    // Takes out every call for which pred holds.
    template <typename Pred>
    std::vector<Ptr> take_if(Pred pred) {
        std::vector<Ptr> taken;
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        for (auto it = _calls.begin(); it != _calls.end();) {
            if (pred(**it)) {
                taken.push_back(*it);
                it = _calls.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }

    std::vector<Ptr> take_all() {
        std::vector<Ptr> all;
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        all.swap(_calls);
        return all;
    }

private:
    mutable std::recursive_mutex _mutex;
    std::vector<Ptr> _calls;
};
