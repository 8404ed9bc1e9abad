#pragma once
// The answer function a server hands to an event's listeners for one of its sessions (see
// makeOwnerInvoker): the answer reaches the session on its poller while it lives.
#include "mediakit/Common/OwnerInvoker.h"
#include "toolkit/Network/Session.h"

namespace mediakit {

template <typename... A>
std::function<void(const A &...)> makeSessionInvoker(const std::shared_ptr<toolkit::Session> &session,
                                                     uint64_t timeout_ms,
                                                     std::type_identity_t<std::function<void(const A &...)>> cb,
                                                     std::type_identity_t<std::tuple<A...>> fallback) {
    return makeOwnerInvoker<A...>(session->getPoller(), session, timeout_ms, std::move(cb), std::move(fallback));
}

}  // namespace mediakit
