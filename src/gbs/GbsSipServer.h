#pragma once
// The node's GB/T 28181 SIP server: turns INVITEs into device calls (no body) and cascade calls (an
// SDP offer), keeps them in two call tables, closes calls on request, runs the cascade pushers and
// reports their status, and reports the node's load every 5 s.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "common/SStatus.h"
#include "common/Singleton.h"
#include "common/TimerManager.h"
#include "config/ClientClosure.h"
#include "gbs/CallTable.h"
#include "gbs/CascadeCall.h"
#include "gbs/CascadePusher.h"
#include "gbs/MediaCall.h"
#include "ky_gbs.pb.h"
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
    // Tuples of the live device calls (one per key) and of every live cascade call; closes stale and
    // ended calls, and device calls a newer call of the same key displaced.
    void collect_media_tuples(qv::media::HeartbeatInfo* info);
    // Closes the oldest device call matching the request; nothing when none does.
    void close_media_call(const qv::media::MediaTuple& request);
    // The same for cascade calls (single-port mode plays no part).
    void close_cascade_call(const qv::media::MediaTuple& request);
    // Closes that cascade call, when it is still in the table.
    void close_cascade_call(const CascadeCall* call);
    void close_all_calls();
    // A stream has left the engine: the cascade calls sending it end.
    void close_cascade_calls_of(const std::string& app, const std::string& stream);
    qv::media::SipConfig sip_config() const;

    // One RTP sending of a source per SSRC among the cascade calls: the call that claims a key first
    // holds it until it releases it (after its stop is on its way to the engine). False when held.
    bool claim_cascade_sender(const std::string& key, const std::shared_ptr<CascadeCall>& call);
    void release_cascade_sender(const std::string& key, const std::weak_ptr<CascadeCall>& call);
    static std::string cascade_sender_key(const std::string& app, const std::string& stream, const std::string& ssrc);
    // The engine stopped a sending by itself (peer gone, connection lost or refused, no RTCP): the
    // cascade call or push that sent it ends.
    void on_sender_stopped(const std::string& app, const std::string& stream, const std::string& ssrc);

    size_t media_call_count() const { return _media_calls.size(); }
    size_t cascade_call_count() const { return _cascade_calls.size(); }

    // Cascade pushers. A started pusher is listed before its replay starts, so a stop or control
    // that comes meanwhile finds it.
    SStatus start_cascade_pusher(const lumenfold::ky::GbsMediaPushStreamOpRequest* request,
                                 lumenfold::ky::GbsMediaPushStreamOpResponse* response);
    SStatus stop_cascade_pusher(const lumenfold::ky::GbsMediaPushStreamOpRequest* request,
                                lumenfold::ky::GbsMediaPushStreamOpResponse* response);
    SStatus control_cascade_pusher(const lumenfold::ky::GbsMediaPushStreamControlRequest* request,
                                   lumenfold::ky::GbsMediaPushStreamControlResponse* response);
    void remove_cascade_pusher(const std::string& stream_id);
    // Every fifth call: reports pushers in ACK or STOP to the platform; those in STOP leave the list.
    void report_push_stream_status();
    // The pusher of a stream id, null when none is listed.
    CascadePusher::Ptr find_cascade_pusher(const std::string& stream_id);
    // The pusher speeds a requested speed maps to: 1, 2, 4 or 8.
    static int32_t pusher_speed(int32_t requested);

private:
    template <typename Session>
    void _close(const std::shared_ptr<Session>& call);

    qv::media::SipConfig _config;
    int _tcp_transport = 0;
    int _udp_transport = 0;
    std::atomic<bool> _started{false};
    CallTable<MediaCall> _media_calls;
    CallTable<CascadeCall> _cascade_calls;
    rpc::PassiveStatus<uint64_t> _media_call_count;
    rpc::PassiveStatus<uint64_t> _cascade_call_count;
    std::mutex _sender_mutex;
    std::map<std::string, std::weak_ptr<CascadeCall>> _cascade_senders;
    std::recursive_mutex _pusher_mutex;
    std::vector<CascadePusher::Ptr> _pushers;
};

using GbsCascadePushStreamStatusClosure =
    ClientClosure<lumenfold::ky::GbsCascadePushStreamStatusRequest, lumenfold::ky::GbsCascadePushStreamStatusResponse>;
