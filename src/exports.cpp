// Definitions the stream-manager library binds to at load time (see gbs-media.dynlist). They are
// kept in the executable even where the node's own code does not call them.
#include "common/json_utils.h"
#include "common/Singleton.h"
#include "config/Config.h"
#include "log/KyLog_Utiles.h"
#include "media/BthreadCond.h"
#include "streammgr/KyStreamManager.h"

template class SingleT<Config>;
template Config* SingleT<Config>::constructor<>();
template class SingleT<KyStreamManager>;
template KyStreamManager* SingleT<KyStreamManager>::constructor<>();

namespace {

[[gnu::used]] const auto kStyledString = &Ky::getStyledString;
[[gnu::used]] const auto kCglog = &KyLog_Utiles::cglog;
[[gnu::used]] const auto kApiLog = &KyLog_Utiles::ky_api_log_pretty;
[[gnu::used]] const auto kConfigChannel = &Config::get_config_channel;
[[gnu::used]] const auto kRegisterTimer = &TimerBase::register_this;
[[gnu::used]] void keep_bthread_cond() { BthreadCond cond(0); }

}  // namespace
