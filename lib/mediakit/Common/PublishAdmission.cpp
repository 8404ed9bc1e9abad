#include "mediakit/Common/PublishAdmission.h"

#include "mediakit/Common/config.h"
#include "toolkit/Util/IfAlive.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

#include <atomic>

namespace mediakit {

void checkPublishAuth(MediaOriginType type, const MediaInfo &info, const std::shared_ptr<toolkit::SockInfo> &peer,
                      const toolkit::EventPoller::Ptr &poller, std::weak_ptr<const void> owner,
                      std::function<void(const std::string &err, const ProtocolOption &option)> cb) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    PublishAuthInvoker invoker = [poller, owner, cb, done](const std::string &err, const ProtocolOption &option) {
        if (done->exchange(true)) return;
        poller->async(toolkit::ifAlive(owner, [cb, err, option](const auto &) { cb(err, option); }));
    };
    if (!peer) {
        invoker("", ProtocolOption());
        return;
    }
    auto timeout = toolkit::mINI::Instance().get(General::kPublishTimeoutMS).as<uint64_t>();
    poller->doDelayTask(timeout, [invoker]() -> uint64_t {
        invoker("publish admission timed out", ProtocolOption());
        return 0;
    });
    if (!toolkit::NoticeCenter::Instance().emitEvent(kBroadcastMediaPublish, type, info, invoker, *peer)) {
        invoker("", ProtocolOption());
    }
}

}  // namespace mediakit
