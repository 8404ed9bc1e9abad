#pragma once
// The node's GB/T 28181 SIP server: turns INVITEs into device calls, keeps them in a call table,
// closes calls on request, and reports the node's load every 5 s.

#include <atomic>
#include <memory>
#include <string>

#include <gflags/gflags.h>

#include "common/SStatus.h"
#include "common/Singleton.h"
#include "common/TimerManager.h"
#include "gbs/CallTable.h"
#include "gbs/MediaCall.h"
#include "qv_gbs_media.pb.h"
#include "rpc/base/status_vars.h"
#include "sip/GbsDialog.h"

DECLARE_int32(sip_timer_t1);
DECLARE_string(sip_register_password);

class GbsSipServer : public SingleT<GbsSipServer>, public GbsDialog, public TimerBase {
public:
    GbsSipServer();
    ~GbsSipServer() override;

    SStatus init(const qv::media::SipConfig& config);
    // The identity checks of init: id and realm set, a routable ip, a port in range.
    static SStatus check_sip_config(const qv::media::SipConfig& config);
    // Ends every call, gives the BYEs a moment to leave, then stops the dialog layer.
    void release();

    void on_timer() override;
    void report_heartbeat();

    bool onMessageRequest(const sip::SipMessage& msg) override;
    std::shared_ptr<GbsInviteSession> createServerSession(sip::ServerInviteSessionHandle h,
                                                          const sip::SipMessage& invite) override;
    bool isMyRequest(const sip::SipMessage& msg) override;

    static std::string tuple_key(const qv::media::MediaTuple& tuple);
    // Tuples of the live device calls (one per key); closes stale, ended and duplicate calls.
    void collect_media_tuples(qv::media::HeartbeatInfo* info);
    // Closes the oldest device call matching the request; nothing when none does.
    void close_media_call(const qv::media::MediaTuple& request);
    void close_all_calls();
    qv::media::SipConfig sip_config() const;

    size_t media_call_count() const { return _media_calls.size(); }

private:
    void _close(const std::shared_ptr<MediaCall>& call);

    qv::media::SipConfig _config;
    int _tcp_transport = 0;
    int _udp_transport = 0;
    std::atomic<bool> _started{false};
    CallTable<MediaCall> _media_calls;
    rpc::PassiveStatus<uint64_t> _media_call_count;
};
