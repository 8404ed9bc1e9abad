#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace toolkit {

namespace notice_detail {

template <typename T>
struct FuncTraits : FuncTraits<decltype(&T::operator())> {};
template <typename R, typename... A>
struct FuncTraits<R (*)(A...)> {
    using Args = std::tuple<A...>;
};
template <typename R, typename... A>
struct FuncTraits<R(A...)> {
    using Args = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct FuncTraits<R (C::*)(A...) const> {
    using Args = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct FuncTraits<R (C::*)(A...)> {
    using Args = std::tuple<A...>;
};
template <typename R, typename... A>
struct FuncTraits<std::function<R(A...)>> {
    using Args = std::tuple<A...>;
};

// A type list that is never instantiated, so abstract argument types (a base class passed by
// reference) can be named.
template <typename... A>
struct TypeList {};
template <typename... A>
using Signature = TypeList<std::remove_cv_t<std::remove_reference_t<A>>...>;
template <typename Tuple>
struct SignatureOfTuple;
template <typename... A>
struct SignatureOfTuple<std::tuple<A...>> {
    using type = Signature<A...>;
};

// A listener stored without its argument types; it is called with the addresses of the arguments.
struct Listener {
    const void *tag;
    const std::type_info *signature;
    std::function<void(void **)> invoke;
    std::atomic<bool> alive{true};
};

template <typename... A, typename F, size_t... I>
void invokeWith(F &fn, void **argv, std::index_sequence<I...>) {
    fn(*static_cast<std::remove_reference_t<A> *>(argv[I])...);
}

template <typename F, typename... A>
std::function<void(void **)> makeInvoker(F &&fn, std::tuple<A...> *) {
    return [fn = std::forward<F>(fn)](void **argv) mutable {
        invokeWith<A...>(fn, argv, std::index_sequence_for<A...>{});
    };
}

} // namespace notice_detail

// A named event and the argument types its emitters pass (references and const as declared):
//   inline constexpr toolkit::Event<bool, Source &> kSourceChanged{"kSourceChanged"};
// A listener added or an emit made through the descriptor is checked when it is compiled: a
// listener must take exactly these types (references and const aside) and accept them as declared.
template <typename... Args>
class Event {
public:
    constexpr explicit Event(const char *name) : _name(name) {}
    const char *name() const { return _name; }

private:
    const char *_name;
};

// Named broadcast events. Listeners are registered under a tag (any pointer value) with a typed
// handler; emitEvent calls every listener of the event synchronously on the emitting thread.
// Emitters and handlers must agree on argument types (references and const aside). Through an
// Event descriptor a mismatch does not compile; by name alone it throws std::invalid_argument from
// emitEvent (after the matching listeners have run; the mismatched ones are never called).
// Handlers may add or remove listeners, themselves included; a listener removed while an emit
// runs is not called after its removal.
class NoticeCenter {
public:
    static NoticeCenter &Instance();

    template <typename... A, typename Func>
    void addListener(const void *tag, const Event<A...> &event, Func &&func) {
        using Args = typename notice_detail::FuncTraits<std::decay_t<Func>>::Args;
        static_assert(std::is_same_v<typename notice_detail::SignatureOfTuple<Args>::type, notice_detail::Signature<A...>>,
                      "listener does not take the event's arguments");
        static_assert(std::is_invocable_v<std::decay_t<Func> &, A...>, "listener does not take the event's arguments");
        addListener(tag, std::string(event.name()), std::forward<Func>(func));
    }

    template <typename Func>
    void addListener(const void *tag, const std::string &event, Func &&func) {
        using Args = typename notice_detail::FuncTraits<std::decay_t<Func>>::Args;
        auto listener = std::make_shared<notice_detail::Listener>();
        listener->tag = tag;
        listener->signature = &typeid(signatureOf(static_cast<Args *>(nullptr)));
        listener->invoke = notice_detail::makeInvoker(std::forward<Func>(func), static_cast<Args *>(nullptr));
        add(event, std::move(listener));
    }

    // Removes the tag's listeners of one event, or of every event.
    void delListener(const void *tag, const std::string &event);
    template <typename... A>
    void delListener(const void *tag, const Event<A...> &event) {
        delListener(tag, std::string(event.name()));
    }
    void delListener(const void *tag);

    // Calls every listener of event with args; returns the number of listeners called.
    template <typename... A>
    size_t emitEvent(const std::string &event, A &&...args) {
        void *argv[sizeof...(A) + 1] = {const_cast<void *>(static_cast<const void *>(std::addressof(args)))..., nullptr};
        return emit(event, typeid(notice_detail::Signature<A...>), argv);
    }

    // Calls every listener of event with args, converted to the event's argument types.
    template <typename... A>
    size_t emitEvent(const Event<A...> &event, std::type_identity_t<A>... args) {
        void *argv[sizeof...(A) + 1] = {const_cast<void *>(static_cast<const void *>(std::addressof(args)))..., nullptr};
        return emit(event.name(), typeid(notice_detail::Signature<A...>), argv);
    }

    size_t listenerCount(const std::string &event) const;
    template <typename... A>
    size_t listenerCount(const Event<A...> &event) const {
        return listenerCount(std::string(event.name()));
    }

private:
    using ListenerList = std::vector<std::shared_ptr<notice_detail::Listener>>;

    template <typename... A>
    static notice_detail::Signature<A...> signatureOf(std::tuple<A...> *);

    void add(const std::string &event, std::shared_ptr<notice_detail::Listener> listener);
    size_t emit(const std::string &event, const std::type_info &signature, void **argv);

    mutable std::mutex _mtx;
    // Copy-on-write lists: an emit walks the list it found, unaffected by later changes.
    std::unordered_map<std::string, std::shared_ptr<const ListenerList>> _events;
};

} // namespace toolkit
