// Recorders of a source, MP4 record folders, snapshots and the node's executable.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <memory>

#include "media/WebApi/ApiChecks.h"
#include "media/WebApi/ApiRoutes.h"
#include "media/WebApi/SnapCache.h"
#include "media/WebApi/WebApi.h"
#include "mediakit/Common/Recorder.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/TimeTicker.h"
#include "toolkit/Util/util.h"

using mediakit::HttpResponseInvokerImp;
using mediakit::MediaSource;
using mediakit::StrCaseMap;
using toolkit::SockInfo;

namespace {

// The fastest replay a caller may ask for.
constexpr double kMaxSpeed = 1000;

// The configured folder of a recorder kind's files; "" for other kinds.
std::string recordRoot(int type) {
    switch (type) {
        case mediakit::Recorder::type_hls:
            return toolkit::mINI::Instance().get("protocol.hls_save_path");
        case mediakit::Recorder::type_mp4:
            return toolkit::mINI::Instance().get("protocol.mp4_save_path");
        case mediakit::Recorder::type_ky:
            return toolkit::mINI::Instance().get("protocol.ky_save_path");
        default:
            return "";
    }
}

// A recorder kind as the record family reads it.
int recordTypeArg(const MapArgs& args) { return static_cast<int>(rangedArg(args, "type", INT_MIN, INT_MAX)); }

// "customized_path" resolved below the configured folder of the kind's files ("" when absent), or -300.
std::string customizedPathArg(const MapArgs& args, int type) {
    const std::string custom = args.get("customized_path");
    if (custom.empty()) return custom;
    // The base folder depends on the kind, so one path can pass for MP4 and fail for HLS. Callers
    // get the resolved path, which makes the path checked here the path that is used.
    const std::string resolved = resolvedUnder(custom, recordRoot(type));
    if (resolved.empty()) {
        throw InvalidArgsException("\"customized_path\" must lie below the folder configured for these records");
    }
    return resolved;
}

// URLs whose snapshots stay in the cache (the most recently snapped).
constexpr size_t kKeptSnapUrls = 256;

// The recorder routes: fn gets the source vhost, app and stream name (else -500) and the recorder
// "type" on the source's owner poller.
void onRecordSource(const MapArgs& args, const StrCaseMap& headers, const Json::Value& val,
                    const HttpResponseInvokerImp& invoker,
                    std::function<void(MediaSource& source, int type, Json::Value& val)> fn) {
    auto source = MediaSource::find(args.get("vhost"), args.get("app"), args.get("stream"));
    if (!source) {
        throw ApiRetException("can not find the stream", kApiNotFound);
    }
    // The type is read here because args is only borrowed from the request, while fn may run after
    // the handler has returned; the closure below carries copies.
    const int type = recordTypeArg(args);
    answerOnOwnerPoller(source, headers, val, invoker,
                        [type, fn = std::move(fn)](MediaSource& src, Json::Value& out) { fn(src, type, out); });
}

// The schema is part of this lookup, so replay control addresses one protocol's source and not the
// stream in general. A miss throws, so callers never get null.
MediaSource::Ptr findReplaySource(const MapArgs& args) {
    auto source = MediaSource::find(args.get("schema"), args.get("vhost"), args.get("app"), args.get("stream"));
    if (!source) {
        throw ApiRetException("can not find the stream", kApiNotFound);
    }
    return source;
}

// Replay speed and seek: act runs on the replayed source's owner poller; "result" is a number
// here, 0 or -1.
void controlReplay(const MediaSource::Ptr& source, const StrCaseMap& headers, const Json::Value& val,
                   const HttpResponseInvokerImp& invoker, const char* failure,
                   std::function<bool(MediaSource& source)> act) {
    // act only reports success or failure; the wrapper turns this into the three answer fields.
    // failure is kept as a bare pointer and must outlive the request, as the literals passed in
    // do.
    answerOnOwnerPoller(source, headers, val, invoker,
                        [failure, act = std::move(act)](MediaSource& src, Json::Value& out) {
                            const bool ok = act(src);
                            out["result"] = ok ? 0 : -1;
                            out["code"] = ok ? kApiSuccess : kApiFailed;
                            out["msg"] = ok ? "success" : failure;
                        });
}

// Here "result" is a JSON boolean, in controlReplay a number. Clients see the difference, so the
// two cannot be merged without changing the answers.
void setResult(Json::Value& val, bool ok, const char* failure) {
    val["result"] = ok;
    val["code"] = ok ? kApiSuccess : kApiFailed;
    val["msg"] = ok ? "success" : failure;
}

// The MP4 record root of the stream the arguments name, with "period" checked; -300 when a name
// or the customized path could leave the configured MP4 folder.
std::string mp4RecordRoot(const MapArgs& args) {
    mediakit::MediaTuple tuple;
    tuple.vhost = args.get("vhost");
    tuple.app = args.get("app");
    tuple.stream = args.get("stream");
    checkStreamNames(args);
    // Callers append the period to the returned root without another check, so this test is what
    // keeps slashes and dots out of it.
    if (!recordPeriodAccepted(args.get("period"))) {
        throw InvalidArgsException("\"period\" takes digits and \"-\" only, at most 10");
    }
    const std::string custom = customizedPathArg(args, mediakit::Recorder::type_mp4);
    // The names are checked before a path is built from them, and the built path is checked again
    // as a whole, since the customized folder and the names come together only in getRecordPath.
    const std::string root = mediakit::Recorder::getRecordPath(mediakit::Recorder::type_mp4, tuple, custom);
    if (resolvedUnder(root, recordRoot(mediakit::Recorder::type_mp4), true).empty()) {
        throw InvalidArgsException("the record folder of \"vhost\", \"app\" and \"stream\" leaves the MP4 folder");
    }
    return root;
}

// Runs fn on the work pool (file scans and deletes block) and answers with val.
void onWorkPool(const StrCaseMap& headers, const Json::Value& val, const HttpResponseInvokerImp& invoker,
                std::function<void(Json::Value& val)> fn) {
    // Everything is copied into the task because the handler can return before it runs; mutable
    // lets fn write into its copy of val. An exception from fn would find no request handler above
    // it on this thread, so the call goes through answerOnThrow, which has the invoker to answer
    // with.
    toolkit::WorkThreadPool::Instance().getPoller()->async([headers, out = val, invoker, fn = std::move(fn)]() mutable {
        answerOnThrow(invoker, [&] {
            fn(out);
            replyApiJson(out, headers, invoker);
        });
    });
}

}  // namespace

void installRecordRoutes() {
    addWebApiRoute("/index/api/startRecord", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       // Resolved before the stream is looked up, so a bad path is refused even
                       // when the stream is missing too. The type decides the base folder here and
                       // is read again in onRecordSource.
                       const std::string customized_path = customizedPathArg(args, recordTypeArg(args));
                       const auto max_second = static_cast<size_t>(rangedArg(args, "max_second", 0, UINT32_MAX));
                       onRecordSource(args, headers, val, invoker,
                                      [customized_path, max_second](MediaSource& src, int type, Json::Value& out) {
                                          const bool ok = src.setupRecord(type, true, customized_path, max_second);
                                          setResult(out, ok, "start record failed");
                                      });
                   }));
    addWebApiRoute("/index/api/stopRecord", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       onRecordSource(args, headers, val, invoker, [](MediaSource& src, int type, Json::Value& out) {
                           // A stop needs only the kind; neither path nor length is read from the
                           // request.
                           setResult(out, src.setupRecord(type, false, "", 0), "stop record failed");
                       });
                   }));
    addWebApiRoute("/index/api/isRecording", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       onRecordSource(args, headers, val, invoker, [](MediaSource& src, int type, Json::Value& out) {
                           out["status"] = src.isRecording(type);
                       });
                   }));
    // Replay speed and seek: only a replayed source's owner can.
    addWebApiRoute("/index/api/setRecordSpeed", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       // The lookup comes first: with an unknown stream and a bad speed the caller
                       // hears about the stream.
                       auto source = findReplaySource(args);
                       const auto speed = static_cast<float>(rangedNumberArg(args, "speed", 0, kMaxSpeed));
                       controlReplay(source, headers, val, invoker, "set failed",
                                     [speed](MediaSource& src) { return src.speed(speed); });
                   }));
    addWebApiRoute("/index/api/seekRecordStamp", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       auto source = findReplaySource(args);
                       // The bound is the largest uint32_t, so a greater stamp is refused and does
                       // not wrap to a small one in the cast.
                       const auto stamp = static_cast<uint32_t>(rangedArg(args, "stamp", 0, UINT32_MAX));
                       controlReplay(source, headers, val, invoker, "seek failed",
                                     [stamp](MediaSource& src) { return src.seekTo(stamp); });
                   }));
    addWebApiRoute("/index/api/deleteRecordDirectory", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       // The path is built before the task is queued, so a refused argument throws
                       // while nothing has been deleted. The period is appended without a
                       // separator, so the root has to end in a slash: root "r/" and period "20"
                       // give "r/20/".
                       const std::string path = mp4RecordRoot(args) + args.get("period") + "/";
                       onWorkPool(headers, val, invoker, [path](Json::Value& out) {
                           const bool ok = toolkit::File::delete_file(path);
                           out["code"] = ok ? kApiSuccess : kApiFailed;
                           // On failure "path" carries an error text and no folder, so clients
                           // have to look at "code" first.
                           out["path"] = ok ? path : "delete error";
                       });
                   }));
    addWebApiRoute("/index/api/getMp4RecordFile", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       std::string path = mp4RecordRoot(args);
                       const std::string period = args.get("period");
                       // Ten characters is the longest period the check admits and selects one
                       // folder, whose files are listed. Anything shorter is a prefix, and the
                       // folders that begin with it are listed from the root.
                       const bool file_mode = period.size() == 10;
                       if (file_mode) path += period + "/";
                       onWorkPool(headers, val, invoker, [path, period, file_mode](Json::Value& out) {
                           // Created as an array so that no match answers [] and not null.
                           Json::Value paths(Json::arrayValue);
                           toolkit::File::scanDir(path, [&](const std::string& entry, bool is_dir) {
                               // Keeps what follows the last slash: "r/20/a.mp4" gives "a.mp4".
                               // Without a slash rfind returns npos, and npos + 1 wraps to 0, so
                               // the whole entry stays.
                               const std::string name = entry.substr(entry.rfind('/') + 1);
                               // With period "20" the folder "20-1" is kept and "1-20" is not;
                               // files are skipped in this mode. An empty period matches every
                               // folder.
                               if (file_mode ? !is_dir : (is_dir && name.rfind(period, 0) == 0)) {
                                   paths.append(name);
                               }
                               return true;
                           });
                           // The folder the names are relative to; with a full period it already
                           // includes that.
                           out["data"]["rootPath"] = path;
                           out["data"]["paths"] = paths;
                       });
                   }));
    addWebApiRoute(
        "/index/api/getSnap", ApiAccess::kSecret,
        AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs& args, Json::Value&,
                                    const HttpResponseInvokerImp& invoker) {
            const std::string url = args.get("url");
            if (!mediaUrlAccepted(url)) {
                throw InvalidArgsException("\"url\" must be an rtsp(s), rtmp(s), http(s) or srt URL");
            }
            // ffmpeg gets a minute at the most
            const auto timeout_sec =
                static_cast<float>(std::min(rangedNumberArg(args, "timeout_sec", 0, FLT_MAX), 60.0));
            // Written as a negation so that a NaN would be refused as well. The test is on the
            // capped float: 90 has become 60, and a value too small for float has become 0 and
            // fails.
            if (!(timeout_sec > 0)) {
                throw InvalidArgsException("\"timeout_sec\" must be above 0");
            }
            const int expire_sec = static_cast<int>(rangedArg(args, "expire_sec", INT_MIN, INT_MAX));
            const StrCaseMap request_headers = args.getParser().getHeader();
            // the cache lives on disk: looked at from a work thread; the time-out counts from here
            const toolkit::Ticker queued;
            toolkit::WorkThreadPool::Instance().getPoller()->async([=]() {
                // Time spent in the queue is taken off: 10 s asked and 2500 ms waited leave 7.5 s.
                // A wait longer than the time-out gives a negative rest, which is passed on as it
                // is.
                const float left_sec = timeout_sec - static_cast<float>(queued.elapsedTime()) / 1000.0f;
                pruneSnapCache(kKeptSnapUrls);
                answerOnThrow(invoker, [&] { answerSnapshot(url, left_sec, expire_sec, request_headers, invoker); });
            });
        }));
    addWebApiRoute("/index/api/downloadBin", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs& args, Json::Value&,
                                               const HttpResponseInvokerImp& invoker) {
                       // The file is the running program's own path and never an argument, so a
                       // caller cannot choose what is sent. The body is the file and not a JSON
                       // answer.
                       invoker.responseFile(args.getParser().getHeader(), StrCaseMap(), toolkit::exePath());
                   }));
}
