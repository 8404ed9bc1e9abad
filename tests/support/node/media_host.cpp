#include "support/node/media_host.h"

#include <fstream>
#include <stdexcept>

#include "common/Singleton.h"
#include "config/flags.h"
#include "media/MediaManager.h"
#include "support/files.h"
#include "support/net.h"

namespace test_support {

bool start_media_host(bool servers, const std::string& ini_extra) {
    try {
        FLAGS_config = make_temp_dir("media-host") + "/";
    } catch (const std::exception&) {
        return false;
    }
    std::ofstream(FLAGS_config + "media-config.ini") << "[rtp_proxy]\nport_range=" << private_rtp_port_range() << "\n"
                                                     << ini_extra << "\n";
    // A port free a moment ago may be taken by another process before the host binds it: try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        FLAGS_media_http_port = servers ? free_port() : 0;
        FLAGS_media_rtmp_port = servers ? free_port() : 0;
        FLAGS_media_rtsp_port = servers ? free_port() : 0;
        if (SingleT<MediaManager>::constructor()->init().ok()) {
            return true;
        }
    }
    return false;
}

}  // namespace test_support
