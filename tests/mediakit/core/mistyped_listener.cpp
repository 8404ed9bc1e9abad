// Not built with the tests: CTest compiles it twice. With the listener the event declares it must
// compile; with a listener whose first argument drifted from bool to int it must not.
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/config.h"
#include "toolkit/Util/NoticeCenter.h"

void listen() {
    static int tag;
#ifdef LISTENER_MATCHES
    toolkit::NoticeCenter::Instance().addListener(&tag, mediakit::kBroadcastMediaChanged,
                                                  [](bool, mediakit::MediaSource &) {});
#else
    toolkit::NoticeCenter::Instance().addListener(&tag, mediakit::kBroadcastMediaChanged,
                                                  [](int, mediakit::MediaSource &) {});
#endif
}
