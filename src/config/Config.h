#pragma once

#include <map>
#include <string>

#include "common/SStatus.h"
#include "common/Singleton.h"
#include "config/ClientClosure.h"
#include "ky_device.pb.h"
#include "ky_zset.pb.h"
#include "qv_gbs_media.pb.h"
#include "rpc/channel.h"

using CameraOperationClosure = ClientClosure<lumenfold::ky::CameraOpRequest, lumenfold::ky::CameraOpResponse>;
using ZSetOperationClosure = ClientClosure<lumenfold::ky::ZSetRequest, lumenfold::ky::ZSetResponse>;

// The node's client of the platform: one channel to config_addr for every outgoing call, and the
// configuration items fetched once at start-up.
class Config : public SingleT<Config> {
public:
    Config();
    ~Config() override;

    SStatus init();
    void release();
    rpc::Channel* get_config_channel();

    // Fetches the items, overlays the matching flags and fills the SIP identity.
    SStatus api_sync_getConfigs(qv::media::SipConfig* sip);
    SStatus api_async_CameraOperation_Start(std::string device_id, std::string channel_id);
    SStatus api_async_ReportLoadStatus(float load);

private:
    void _overlay_flags();

    rpc::Channel _channel;
    std::map<std::string, std::string> _items;
};
