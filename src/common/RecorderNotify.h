#pragma once

#include <cstdint>
#include <string>

#include "common/SStatus.h"

// Notification of a recorder about one stream of a device channel.
class RecorderNotify {
public:
    virtual ~RecorderNotify() {}
    virtual SStatus on_record_notify(const std::string& device_id, const std::string& channel_id, int32_t stream,
                                     const std::string& detail) = 0;
};
