/*
 * Brings the media node up, serves until asked to quit, then takes it down. main hands over to
 * run, which reads the flags, may detach as a daemon, initialises the singletons through
 * init_chain, registers the services and waits in a polling loop. The configuration step fills
 * g_sip and the SIP server step reads it, so their order is fixed. Once the exit guard exists,
 * leaving run in either way, on failure or after a normal stop, goes through release_chain.
 */
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "common/ExitGuard.h"
#include "common/SStatus.h"
#include "common/Singleton.h"
#include "common/TimerManager.h"
#include "common/utils.h"
#include "config/Config.h"
#include "config/flags.h"
#include "gbs/GbsServiceImpl.h"
#include "gbs/GbsSipServer.h"
#include "gbs/MediaGbsServiceImpl.h"
#include "gbs/WebFileServiceImpl.h"
#include "media/KyMediaServiceImpl.h"
#include "media/MediaManager.h"
#include "mediakit/Util/BufferPool.h"
#include "log/LoggerManager.h"
#include "sip/GbsSipStack.h"
#include "qv_gbs_media.pb.h"
#include "record/KyRecordFile.h"
#include "record/RecordServiceImpl.h"
#include "rpc/server.h"
#include "streammgr/KyStreamManager.h"

DECLARE_bool(help);

namespace {

const char* const kVersion = "2.1.5 (Jun 27 2025)";

// The SIP identity: filled by the configuration fetch, handed to the SIP server.
qv::media::SipConfig g_sip;

// Runs one init step; on failure writes its text and the status message to stderr.
bool step(SStatus& chain, SStatus&& result, const char* failure_text) {
    // chain takes this step's status, so the caller can still return chain.error() after a
    // failure; the previous status moves into result and dies with the caller's temporary.
    chain.swap(result);
    if (chain.ok()) {
        return true;
    }
    std::cerr << failure_text << chain.message() << std::endl;
    return false;
}

bool create_config_directory() {
    if (prepare_config_directory()) {
        return true;
    }
    std::cerr << "create config data fail, path: " << FLAGS_config << std::endl;
    return false;
}

// Stops at the first failure and undoes nothing itself: the guard in run does that. A directory
// failure gives -1, a failed step its own error number, and run treats 0 as success.
int init_chain() {
    SStatus chain;
    if (!create_config_directory()) {
        return -1;
    }
    if (!step(chain, SingleT<Config>::constructor()->init(), "init config fail, ")) {
        return chain.error();
    }
    // Needs the initialised Config, and has to precede GbsSipServer's init, which takes the g_sip
    // filled here.
    if (!step(chain, SingleT<Config>::constructor()->api_sync_getConfigs(&g_sip), "init load config fail, ")) {
        return chain.error();
    }
    // The configuration service may have replaced the directory.
    if (!create_config_directory()) {
        return -1;
    }
    if (!step(chain, SingleT<KyStreamManager>::constructor()->init(), "init stream fail, ")) {
        return chain.error();
    }
    if (!step(chain, SingleT<LoggerManager>::constructor()->init(), "init log fail, ")) {
        return chain.error();
    }
    if (!step(chain, SingleT<MediaManager>::constructor()->init(), "init media fail, ")) {
        return chain.error();
    }
    if (!step(chain, SingleT<GbsServiceImpl>::constructor()->init(), "init media manager fail, ")) {
        return chain.error();
    }
    if (!step(chain, SingleT<GbsSipStack>::constructor()->init(), "init sip fail, ")) {
        return chain.error();
    }
    if (!step(chain, SingleT<GbsSipServer>::constructor()->init(g_sip), "init dev fail, ")) {
        return chain.error();
    }
    if (!step(chain, SingleT<TimerManager>::constructor()->init(), "init timer fail, ")) {
        return chain.error();
    }
    return 0;
}

// Goes through init_chain's singletons from last to first, except that MediaManager is released
// before GbsServiceImpl. It also runs after a failed init_chain, so each release() must cope with
// a singleton whose init() was not reached.
void release_chain() {
    SingleT<TimerManager>::constructor()->release();
    SingleT<GbsSipServer>::constructor()->release();
    SingleT<GbsSipStack>::constructor()->release();
    SingleT<MediaManager>::constructor()->release();
    SingleT<GbsServiceImpl>::constructor()->release();
    SingleT<LoggerManager>::constructor()->release();
    SingleT<KyStreamManager>::constructor()->release();
    SingleT<Config>::constructor()->release();
}

// --help: the node's own settings (--helpfull lists the libraries' too).
void print_node_flags() {
    std::cout << google::ProgramUsage() << "\n\n";
    std::vector<google::CommandLineFlagInfo> flags;
    google::GetAllFlags(&flags);
    for (const auto& flag : flags) {
        // A starts-with test on the source path recorded when the flag was defined: "src/main.cpp"
        // matches, a library's path does not. It depends on the build passing paths relative to
        // the project root.
        if (flag.filename.rfind("src/", 0) == 0) {
            std::cout << google::DescribeOneFlag(flag);
        }
    }
}

int run(int argc, char* argv[]) {
    mediakit::keepFreedHeapMemory();
    const std::string version = std::string(kVersion) + ", " + GBS_SOURCE_REVISION;
    google::SetVersionString(version);
    // With reparsing allowed, gflags ignores an unknown flag instead of ending the process.
    google::AllowCommandLineReparsing();
    // Set before parsing, so that --logtostderr=false on the command line or in a flag file still
    // wins.
    FLAGS_logtostderr = true;
    google::SetUsageMessage("GB/T 28181 media node\nusage: gbs-media [--flagfile FILE] [--flag=value ...]");
    // Help flags are only recorded here, which lets --help get the shorter list below. The call
    // for the remaining ones, such as --version, prints and exits by itself.
    google::ParseCommandLineNonHelpFlags(&argc, &argv, true);
    if (FLAGS_help) {
        print_node_flags();
        return 0;
    }
    google::HandleCommandLineHelpFlags();
    // daemon() forks and only the calling thread survives in the child, so this comes before the
    // singletons are initialised. The 1 keeps the working directory, so relative paths still
    // resolve; the 0 sends the standard streams to /dev/null.
    if (FLAGS_daemon && daemon(1, 0) != 0) {
        return 1;
    }
    google::InitGoogleLogging(argv[0]);

    // Declared before init_chain runs, so a partial start is released too, and before server, so
    // the server is destroyed while the singletons it points to still exist.
    ExitGuard guard([] {
        release_chain();
        SingleC::ReleaseAll();
    });
    if (int code = init_chain(); code != 0) {
        return code;
    }
    LOG(INFO) << "gbs media service version: " << version;

    rpc::Server server;
    server.set_version(version);
    // The singleton stays with SingleT, so the server must not delete it; the services created
    // with new further down are handed over to the server.
    if (int ret = server.AddService(SingleT<GbsServiceImpl>::constructor(), rpc::SERVER_DOESNT_OWN_SERVICE,
                                    GbsServiceImpl::kRoutes, true);
        ret != 0) {
        LOG(ERROR) << "add gbs media service fail, ret: " << ret;
        return -1;
    }
    if (SStatus s = MediaGbsServiceImpl::add_to_service(&server, "/gbs"); !s.ok()) {
        LOG(ERROR) << "MediaGbsServiceImpl::add_to_service fail, ret: " << s.error();
        return -1;
    }
    if (SStatus s = KyMediaServiceImpl::add_to_service(&server, "/ky/media"); !s.ok()) {
        LOG(ERROR) << "MediaServiceImpl::add_to_service fail, ret: " << s.error();
        return -1;
    }
    if (SStatus s = KyStreamManagerServiceImpl::add_to_service(&server, "/ky/stream"); !s.ok()) {
        LOG(ERROR) << "MediaServiceImpl::add_to_service fail, ret: " << s.error();
        return -1;
    }
    if (SStatus s = RecordServiceImpl::add_to_service(&server, "/ky"); !s.ok()) {
        LOG(ERROR) << "RecordServiceImpl::add_to_service fail, ret: " << s.error();
        return -1;
    }
    if (int ret = server.AddService(new WebFileServiceImpl(), rpc::SERVER_OWNS_SERVICE, WebFileServiceImpl::kRoutes);
        ret != 0) {
        LOG(ERROR) << "add web file service fail, ret: " << ret;
        return -1;
    }
    if (int ret = server.AddService(new KyRecordFile(), rpc::SERVER_OWNS_SERVICE, KyRecordFile::mapping(FLAGS_play_prefix));
        ret != 0) {
        LOG(ERROR) << "add record file service fail, ret: " << ret;
        return ret;
    }

    rpc::ServerOptions options;
    options.idle_timeout_sec = FLAGS_idle_timeout_sec;
    if (int ret = server.Start(FLAGS_port, &options); ret != 0) {
        LOG(ERROR) << "star service fail, ret: " << ret;
        return -1;
    }
    LOG(INFO) << "gbs service started, listen on " << FLAGS_port << " ...";
    while (!rpc::Server::IsAskedToQuit()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The server's stop waits for every call in flight: stream lists still waiting are answered first.
    SingleT<MediaManager>::constructor()->end_waits();
    server.Stop(0);
    // Join comes before the return because the guard then releases singletons that the service
    // handlers use.
    server.Join();
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Gets argv before run does, since gflags rearranges that array while parsing.
    mediakit::restartWithHeapSettings(argv);
    // run can return -1 or a step's error number, while the system keeps only the low eight bits
    // of an exit status: a raw 256 would read as 0, success.
    return process_exit_status(run(argc, argv));
}
