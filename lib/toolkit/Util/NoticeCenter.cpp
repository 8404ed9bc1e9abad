/*
 * Stores listeners by event name and calls them on the emitting thread. A published list is not
 * modified: adding or removing builds a new one under the mutex and swaps it in. An emit takes
 * hold of the current list under the mutex and releases it before calling handlers, which can
 * therefore call back into the center.
 */
#include "toolkit/Util/NoticeCenter.h"

namespace toolkit {

NoticeCenter &NoticeCenter::Instance() {
    static NoticeCenter instance;
    return instance;
}

void NoticeCenter::add(const std::string &event, std::shared_ptr<notice_detail::Listener> listener) {
    std::lock_guard<std::mutex> lck(_mtx);
    auto &list = _events[event];
    auto copy = list ? std::make_shared<ListenerList>(*list) : std::make_shared<ListenerList>();
    copy->push_back(std::move(listener));
    list = std::move(copy);
}

void NoticeCenter::delListener(const void *tag, const std::string &event) {
    std::lock_guard<std::mutex> lck(_mtx);
    auto it = _events.find(event);
    if (it == _events.end()) {
        return;
    }
    auto copy = std::make_shared<ListenerList>();
    for (auto &listener : *it->second) {
        if (listener->tag == tag) {
            // An emit in progress may still hold the old list; the cleared flag makes it skip this
            // listener when it gets there.
            listener->alive = false;
        } else {
            copy->push_back(listener);
        }
    }
    // Dropping empty lists keeps the map from growing with events nobody listens to.
    if (copy->empty()) {
        _events.erase(it);
    } else {
        it->second = std::move(copy);
    }
}

void NoticeCenter::delListener(const void *tag) {
    std::vector<std::string> events;
    {
        // The names are copied first because the overload called below locks the same
        // non-recursive mutex and may erase map entries.
        std::lock_guard<std::mutex> lck(_mtx);
        for (auto &pr : _events) {
            events.push_back(pr.first);
        }
    }
    for (auto &event : events) {
        delListener(tag, event);
    }
}

size_t NoticeCenter::emit(const std::string &event, const std::type_info &signature, void **argv) {
    std::shared_ptr<const ListenerList> list;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        auto it = _events.find(event);
        if (it == _events.end()) {
            return 0;
        }
        list = it->second;
    }
    size_t called = 0;
    size_t mismatched = 0;
    for (auto &listener : *list) {
        if (!listener->alive) {
            continue;
        }
        // The invoker casts the argument addresses without checking, so only an equal signature
        // may pass.
        if (*listener->signature != signature) {
            ++mismatched;
            continue;
        }
        listener->invoke(argv);
        ++called;
    }
    if (mismatched) {
        // The well-typed listeners have run; the wrongly typed ones are reported, never called.
        throw std::invalid_argument("NoticeCenter: " + std::to_string(mismatched) + " listener(s) of event \"" +
                                    event + "\" take other argument types than the emitter passes");
    }
    return called;
}

size_t NoticeCenter::listenerCount(const std::string &event) const {
    std::lock_guard<std::mutex> lck(_mtx);
    auto it = _events.find(event);
    return it == _events.end() ? 0 : it->second->size();
}

} // namespace toolkit
