// RTP receive servers (through the registry the device calls share), RTP processes, RTP sending.
#include <climits>

#include "media/RtpServerRegistry.h"
#include "media/WebApi/ApiJson.h"
#include "media/WebApi/ApiRoutes.h"
#include "media/WebApi/WebApi.h"
#include "mediakit/Rtp/RtpSelector.h"
#include "toolkit/Util/logger.h"

using mediakit::HttpResponseInvokerImp;
using mediakit::MediaSource;
using mediakit::StrCaseMap;
using toolkit::SockInfo;

namespace {

// Bound for the casts to uint16_t below: without it a port of 70000 would wrap round to 4464.
constexpr int64_t kMaxPort = 65535;
// An SSRC is a 32-bit unsigned number, so the limit 4294967295 needs int64_t: it does not fit an
// int.
constexpr int64_t kMaxSsrc = 0xFFFFFFFFLL;

// Serves pauseRtpCheck (stop true) and resumeRtpCheck (stop false). An unknown stream_id is
// answered by setting code alone, with no exception and no msg; on success val is left as it came
// in.
void setRtpCheck(const MapArgs& args, Json::Value& val, bool stop) {
    // The false asks for an existing process only, so a mistyped stream_id does not create one.
    auto process = mediakit::RtpSelector::Instance().getProcess(args.get("stream_id"), false);
    if (!process) {
        val["code"] = kApiNotFound;
        return;
    }
    process->setStopCheckRtp(stop);
}

// startSendRtp (active) and startSendRtpPassive.
void startSendRtp(bool passive, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                  const HttpResponseInvokerImp& invoker) {
    // Lookup and argument parsing run on the calling thread, ahead of the hop to the owner's
    // poller, so a missing source ends the request before anything is started.
    auto source = MediaSource::find(args.get("vhost"), args.get("app"), args.get("stream"),
                                    switchArg(args, "from_mp4"));
    if (!source) {
        throw ApiRetException("can not find the source stream", kApiNotFound);
    }
    // Fields of the other mode keep their defaults: the passive case sets no dst_port, dst_url or
    // udp_rtcp_timeout, the active one no close_delay_ms.
    mediakit::MediaSourceEvent::SendRtpArgs send;
    // Passive sending ignores is_udp from the request and always has it false.
    send.is_udp = passive ? false : switchArg(args, "is_udp");
    send.use_ps = switchArg(args, "use_ps", true);
    send.only_audio = switchArg(args, "only_audio");
    send.passive = passive;
    // The RTP payload type is a 7-bit field, hence 0 to 127. Without pt the value is 96, the first
    // of the dynamic types; pt=0 is not empty and stays 0.
    send.pt = args["pt"].empty() ? 96 : static_cast<uint8_t>(rangedArg(args, "pt", 0, 127));
    send.ssrc = args.get("ssrc");
    send.src_port = static_cast<uint16_t>(rangedArg(args, "src_port", 0, kMaxPort));
    if (passive) {
        // The upper bound is the largest uint32_t, so the cast keeps the value.
        send.close_delay_ms = static_cast<uint32_t>(rangedArg(args, "close_delay_ms", 0, 0xFFFFFFFFLL));
    } else {
        send.dst_port = static_cast<uint16_t>(rangedArg(args, "dst_port", 0, kMaxPort));
        send.dst_url = args.get("dst_url");
        send.udp_rtcp_timeout = switchArg(args, "udp_rtcp_timeout");
    }
    send.recv_stream_id = args.get("recv_stream_id");
    TraceL << (passive ? "startSendRtpPassive, pt " : "startSendRtp, pt ") << int(send.pt) << " ps " << send.use_ps
           << " audio " << send.only_audio;
    // The source is worked on in its owner's thread. The request handler may have returned when
    // the task runs, so everything is captured by copy: source keeps the object alive, and val is
    // a private copy that the reply edits, which is why the lambdas are mutable.
    source->getOwnerPoller()->async([source, send, headers, val, invoker]() mutable {
        // A throw on the poller can no longer reach the code that called the handler, so
        // answerOnThrow is given the invoker to answer with.
        answerOnThrow(invoker, [&] {
            source->startSendRtp(
                send, [headers, val, invoker](uint16_t local_port, const toolkit::SockException& ex) mutable {
                    if (ex) {
                        val["code"] = kApiFailed;
                        val["msg"] = ex.what();
                    }
                    // Set in both cases, so the answer to a failed start carries a local_port too.
                    val["local_port"] = local_port;
                    replyApiJson(val, headers, invoker);
                });
        });
    });
}

}  // namespace

// Registers the routes by path. A SyncApiHandler lambda fills val and returns, while an
// AsyncApiHandler lambda gets the invoker and has to see that an answer goes out, often from a
// later callback. A lambda that finds a bad request before that point throws instead of replying
// itself.
void installRtpRoutes() {
    addWebApiRoute("/index/api/getRtpInfo", ApiAccess::kSecret,
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs& args, Json::Value& val) {
                       auto process = mediakit::RtpSelector::Instance().getProcess(args.get("stream_id"), false);
                       // An unknown stream is a normal answer here: exist is false and code is not
                       // touched.
                       val["exist"] = process != nullptr;
                       if (!process) return;
                       // A process may have no peer; the reply then holds exist without the peer's
                       // fields.
                       if (auto peer = process->getPeer()) {
                           sockInfoToJson(val, *peer);
                       }
                   }));
    addWebApiRoute("/index/api/openRtpServer", ApiAccess::kSecret,
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs& args, Json::Value& val) {
                       // The whole int range is allowed, because unknown modes are mapped to NONE
                       // below rather than refused.
                       auto tcp_mode = rangedArg(args, "tcp_mode", INT_MIN, INT_MAX);
                       // enable_tcp counts only while tcp_mode is 0: enable_tcp=1 with tcp_mode=0
                       // ends as PASSIVE, with tcp_mode=2 it stays ACTIVE, and tcp_mode=7 ends as
                       // NONE with or without it.
                       if (switchArg(args, "enable_tcp") && tcp_mode == 0) {
                           // older clients ask for a passive TCP port this way
                           tcp_mode = 1;
                       }
                       const auto port = static_cast<uint16_t>(rangedArg(args, "port", 0, kMaxPort));
                       const auto ssrc = static_cast<uint32_t>(rangedArg(args, "ssrc", 0, kMaxSsrc));
                       // other numbers open no TCP, as mode 0
                       const auto mode = tcp_mode == 1   ? mediakit::RtpServer::PASSIVE
                                         : tcp_mode == 2 ? mediakit::RtpServer::ACTIVE
                                                         : mediakit::RtpServer::NONE;
                       const auto opened =
                           openRtpServer(port, args.get("stream_id"), mode, "::", switchArg(args, "re_use_port"),
                                         ssrc, switchArg(args, "only_audio"));
                       // 0 is no usable port number, so it serves as the failure result; the
                       // message puts it down to a stream_id already in use.
                       if (opened == 0) {
                           throw InvalidArgsException("该stream_id已存在");
                       }
                       // Taken from the result, not from the request, so a caller that sent port=0
                       // learns the real number.
                       val["port"] = opened;
                   }));
    addWebApiRoute("/index/api/connectRtpServer", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       const auto dst_port = static_cast<uint16_t>(rangedArg(args, "dst_port", 0, kMaxPort));
                       // The outcome comes in a callback that may run after the handler has
                       // returned, so headers, val and invoker are copied into it; the reply is
                       // sent from there on success and on failure alike.
                       connectRegisteredRtpServer(args.get("stream_id"), args.get("dst_url"), dst_port,
                                                  [headers, val, invoker](const toolkit::SockException& ex) mutable {
                                                      if (ex) {
                                                          val["code"] = kApiFailed;
                                                          val["msg"] = ex.what();
                                                      }
                                                      replyApiJson(val, headers, invoker);
                                                  });
                   }));
    addWebApiRoute("/index/api/closeRtpServer", ApiAccess::kSecret,
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs& args, Json::Value& val) {
                       // Closing an unknown stream_id is no error: hit is 0 and code stays as it
                       // was.
                       val["hit"] = unregisterRtpServer(args.get("stream_id")) ? 1 : 0;
                   }));
    addWebApiRoute("/index/api/updateRtpServerSSRC", ApiAccess::kSecret,
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs& args, Json::Value&) {
                       const auto ssrc = static_cast<uint32_t>(rangedArg(args, "ssrc", 0, kMaxSsrc));
                       auto server = findRtpServer(args.get("stream_id"));
                       // Unlike closeRtpServer, this route treats an unknown stream_id as an
                       // error.
                       if (!server) {
                           throw ApiRetException("RtpServer not found by stream_id", kApiNotFound);
                       }
                       server->updateSSRC(ssrc);
                   }));
    addWebApiRoute("/index/api/listRtpServer", ApiAccess::kSecret,
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs&, Json::Value& val) {
                       // The first append turns the null member data into an array; with no server
                       // registered nothing is appended and this code adds no data member.
                       forEachRtpServer([&val](const std::string& stream_id, const mediakit::RtpServer& server) {
                           Json::Value entry;
                           entry["stream_id"] = stream_id;
                           entry["port"] = server.getPort();
                           val["data"].append(entry);
                       });
                   }));
    addWebApiRoute("/index/api/startSendRtp", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       startSendRtp(false, headers, args, val, invoker);
                   }));
    addWebApiRoute("/index/api/startSendRtpPassive", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>(
                       [](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                          const HttpResponseInvokerImp& invoker) { startSendRtp(true, headers, args, val, invoker); }));
    addWebApiRoute("/index/api/stopSendRtp", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       // There is no from_mp4 choice here, unlike in startSendRtp; the lookup uses
                       // find's default.
                       auto source = MediaSource::find(args.get("vhost"), args.get("app"), args.get("stream"));
                       if (!source) {
                           throw ApiRetException("can not find the stream", kApiNotFound);
                       }
                       // stopSendRtp runs on the source's owner thread as well. The ssrc is copied
                       // into the closure because args belongs to the request; the lambda only
                       // edits out, and sending the reply is left to answerOnOwnerPoller.
                       answerOnOwnerPoller(source, headers, val, invoker,
                                           [ssrc = args.get("ssrc")](MediaSource& src, Json::Value& out) {
                                               if (!src.stopSendRtp(ssrc)) {
                                                   out["code"] = kApiFailed;
                                                   out["msg"] = "stopSendRtp failed";
                                               }
                                           });
                   }));
    addWebApiRoute("/index/api/pauseRtpCheck", ApiAccess::kSecret,
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs& args, Json::Value& val) {
                       setRtpCheck(args, val, true);
                   }));
    addWebApiRoute("/index/api/resumeRtpCheck", ApiAccess::kSecret,
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs& args, Json::Value& val) {
                       setRtpCheck(args, val, false);
                   }));
}
