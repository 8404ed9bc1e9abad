#pragma once
// "Run this later if the object still lives": a callback for a poller task, a delayed task, a socket
// or a completion that holds its object weakly instead of capturing `this` or a strong reference.
//
//   poller->async(toolkit::ifAlive(shared_from_this(), [](const auto &self) { self->tick(); }));
//   sock->setOnRead(toolkit::ifAlive(weak_from_this(), [](const auto &self, const Buffer::Ptr &buf) { ... }));
//
// The wrapper locks the object for the call and hands it to fn as a std::shared_ptr, followed by
// the wrapper's own arguments. Once the object is gone it does nothing and returns a default value
// (for a delayed task 0, which stops it).

#include <memory>
#include <type_traits>
#include <utility>

namespace toolkit {

template <typename T, typename F>
auto ifAlive(std::weak_ptr<T> obj, F fn) {
    return [weak = std::move(obj), fn = std::move(fn)](auto &&...args) mutable {
        using Result = std::invoke_result_t<F &, const std::shared_ptr<T> &, decltype(args)...>;
        if (auto self = weak.lock()) {
            return fn(self, std::forward<decltype(args)>(args)...);
        }
        if constexpr (!std::is_void_v<Result>) {
            return Result{};
        }
    };
}

template <typename T, typename F>
auto ifAlive(const std::shared_ptr<T> &obj, F fn) {
    return ifAlive(std::weak_ptr<T>(obj), std::move(fn));
}

}  // namespace toolkit
