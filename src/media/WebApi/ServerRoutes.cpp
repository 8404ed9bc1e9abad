// Thread loads, the configuration store, the route list, restart and live-object statistics.
#include <glog/logging.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media/MediaManager.h"
#include "media/WebApi/ApiJson.h"
#include "media/WebApi/ApiRoutes.h"
#include "media/WebApi/ApiChecks.h"
#include "media/WebApi/WebApi.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"

using mediakit::HttpResponseInvokerImp;
using mediakit::StrCaseMap;
using toolkit::SockInfo;

namespace {

// Answers with a load and a delay for each executor of pool. The delays arrive in a callback, so
// headers, val and invoker are copied into it, while pool is held by reference and must outlive
// the measurement; both callers pass a process-wide Instance().
void replyThreadsLoad(toolkit::TaskExecutorGetterImp& pool, StrCaseMap& headers, Json::Value& val,
                      const HttpResponseInvokerImp& invoker) {
    pool.getExecutorDelay([&pool, headers, val, invoker](const std::vector<int>& delays) mutable {
        // Read once the delays are in, so both figures describe about the same moment.
        const auto loads = pool.getExecutorLoad();
        for (size_t i = 0; i < loads.size(); ++i) {
            Json::Value entry;
            entry["load"] = loads[i];
            // The two vectors are matched by index; with 4 loads and 3 delays the executor at
            // index 3 reports a delay of 0.
            entry["delay"] = i < delays.size() ? delays[i] : 0;
            val["data"].append(entry);
        }
        val["code"] = kApiSuccess;
        replyApiJson(val, headers, invoker);
    });
}

// Serves both getApiList and the bare /index/ path. It reads the table at request time, so routes
// registered after these are listed too.
void listRoutes(SockInfo&, StrCaseMap&, const MapArgs&, Json::Value& val) {
    for (const auto& [path, handler] : webApiRoutes()) {
        val["data"].append(path);
    }
}

// The node stops as on Ctrl-C a second from now, and is gone three seconds after that whatever its
// shutdown is doing.
void scheduleRestart() {
    // The first delay gives the answer of restartServer time to leave before the shutdown begins.
    // A delay task that returns 0 is not run again.
    toolkit::EventPollerPool::Instance().getPoller()->doDelayTask(1000, [] {
        kill(getpid(), SIGINT);
        toolkit::EventPollerPool::Instance().getPoller()->doDelayTask(3000, [] {
            // _exit runs no destructors and no atexit handlers, so a stuck shutdown cannot hold it
            // up; for the same reason both loggers have to be flushed by hand first. The return
            // after it only gives the lambda its result type.
            toolkit::Logger::Instance().flush();
            google::FlushLogFiles(google::GLOG_INFO);
            _exit(0);
            return uint64_t(0);
        });
        return uint64_t(0);
    });
}

}  // namespace

void installServerRoutes() {
    // The two load routes are registered with kOpen, the other routes of this function with
    // kSecret.
    addWebApiRoute("/index/api/getThreadsLoad", ApiAccess::kOpen,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs&, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       replyThreadsLoad(toolkit::EventPollerPool::Instance(), headers, val, invoker);
                   }));
    addWebApiRoute("/index/api/getWorkThreadsLoad", ApiAccess::kOpen,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs&, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       replyThreadsLoad(toolkit::WorkThreadPool::Instance(), headers, val, invoker);
                   }));
    addWebApiRoute("/index/api/getServerConfig", ApiAccess::kSecret,
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs&, Json::Value& val) {
                       // Starts as an empty object, not null, so an empty store is answered as {}.
                       // The member data is an array holding this one object.
                       Json::Value obj(Json::objectValue);
                       toolkit::mINI::Instance().for_each(
                           [&obj](const std::string& key, const toolkit::variant& value) { obj[key] = value; });
                       val["data"].append(obj);
                   }));
    addWebApiRoute("/index/api/setServerConfig", ApiAccess::kSecret,
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs& args, Json::Value& val) {
                       auto& ini = toolkit::mINI::Instance();
                       int changed = 0;
                       Json::Value refused(Json::objectValue);
                       // Each argument is judged on its own, and a refused key neither undoes nor
                       // holds back the others. With one key accepted and one refused the reply
                       // has changed 1 and one entry under refused, and code is left alone.
                       for (const auto& [key, value] : args.getArgs()) {
                           // A name the store does not know is skipped silently, so other request
                           // parameters may stand among the settings and no new key can be
                           // created. An unchanged value counts neither as changed nor as refused.
                           auto current = ini.find(key);
                           if (!current || *current == value) {
                               continue;
                           }
                           // The default reason is the one for settableOverHttp;
                           // configValueAccepted is handed the string to put its own reason in.
                           std::string why = "set in the configuration file only";
                           if (!settableOverHttp(key) || !configValueAccepted(key, value, &why)) {
                               // the value stays out of the log: it may hold line breaks
                               WarnL << "setServerConfig refused " << key << ": " << why;
                               refused[key] = why;
                               continue;
                           }
                           ini.set(key, value);
                           ++changed;
                       }
                       // Done once after the loop, so listeners find all new values of the request
                       // in memory together. With nothing changed there is no event and the file
                       // is not rewritten.
                       if (changed > 0) {
                           toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
                           ini.dumpFile(MediaManager::ini_save_path());
                       }
                       val["changed"] = changed;
                       if (!refused.empty()) {
                           val["refused"] = refused;
                           // Only a request that changed nothing at all is answered as an error;
                           // after a partial success the caller has to look at refused.
                           if (changed == 0) {
                               val["code"] = kApiInvalidArgs;
                               std::string msg = "refused:";
                               for (const auto& key : refused.getMemberNames()) msg += " " + key;
                               val["msg"] = msg;
                           }
                       }
                   }));
    addWebApiRoute("/index/api/getApiList", ApiAccess::kSecret, SyncApiHandler<ArgsMap>(listRoutes));
    addWebApiRoute("/index/", ApiAccess::kSecret, SyncApiHandler<ArgsMap>(listRoutes));
    addWebApiRoute("/index/api/restartServer", ApiAccess::kSecret,
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs&, Json::Value& val) {
                       scheduleRestart();
                       val["msg"] = "服务器将在一秒后自动重启";
                   }));
    addWebApiRoute("/index/api/getStatistic", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs&, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       collectObjectStatistics([&](const Json::Value& data) {
                           val["data"] = data;
                           replyApiJson(val, headers, invoker);
                       });
                   }));
}
