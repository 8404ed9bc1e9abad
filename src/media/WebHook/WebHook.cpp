// The event listeners of the hooks, their installation and removal.
#include "media/WebHook/WebHook.h"

#include "toolkit/Util/NoticeCenter.h"

namespace {
// Every listener of installWebHook is registered under this tag.
const char webHookTag = 0;
}  // namespace

void teardownWebHook() { toolkit::NoticeCenter::Instance().delListener(&webHookTag); }
