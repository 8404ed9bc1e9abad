/*
 * Fills the shared settings store from an INI file.
 */
#include "toolkit/Util/Config.h"
#include <stdexcept>

namespace toolkit {


bool loadIniConfig(const std::string &path) {
    try {
        mINI::Instance().parseFile(path);
    } catch (const std::exception &ex) {
        WarnL << "load config file " << path << " failed: " << ex.what() << ", writing the current configuration there";
        mINI::Instance().dumpFile(path);
        return false;
    }
    // Reached only after a successful parse, so listeners that reread their settings here see the
    // file's values.
    NoticeCenter::Instance().emitEvent(kBroadcastReloadConfig);
    return true;
}

} // namespace toolkit
