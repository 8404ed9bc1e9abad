#include "support/node/media_host.h"

#include <fstream>
#include <stdexcept>

#include "common/Singleton.h"
#include "config/flags.h"
#include "media/MediaManager.h"
#include "support/files.h"
#include "support/net.h"

namespace test_support {

bool start_media_host() {
    try {
        FLAGS_config = make_temp_dir("media-host") + "/";
    } catch (const std::exception&) {
        return false;
    }
    std::ofstream(FLAGS_config + "media-config.ini") << "[rtp_proxy]\nport_range=" << private_rtp_port_range() << "\n";
    FLAGS_media_http_port = 0;
    FLAGS_media_rtmp_port = 0;
    FLAGS_media_rtsp_port = 0;
    return SingleT<MediaManager>::constructor()->init().ok();
}

}  // namespace test_support
