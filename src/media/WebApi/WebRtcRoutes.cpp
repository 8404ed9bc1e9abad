// WebRTC signalling: an offer in, an answer out (JSON, or WHIP/WHEP style), and the delete of a
// session by its token. No access rule: delete_webrtc is guarded by the session's token.
#include "media/WebApi/ApiChecks.h"
#include "media/WebApi/ApiRoutes.h"
#include "media/WebApi/WebApi.h"
#include "mediakit/Rtc/WebRtc.h"
#include "mediakit/Util/Assert.h"

using mediakit::HttpResponseInvokerImp;
using mediakit::StrCaseMap;
using toolkit::SockInfo;

namespace {

using RawArgs = HttpAllArgs<std::string>;

// What the plugins read of the request: "url" names the stream, anything else is a request
// argument (query first, then headers).
class WebRtcArgsImp : public mediakit::WebRtcArgs {
public:
    // The arguments are copied and the session id is moved in, so the object holds no reference to
    // the handler's parameters.
    WebRtcArgsImp(const RawArgs& args, std::string session_id) : _args(args), _session_id(std::move(session_id)) {}

    // Only "url" is computed here; it throws InvalidArgsException when app or stream is missing,
    // so a plugin that asks for it must let the exception pass.
    toolkit::variant operator[](const std::string& key) const override {
        if (key != "url") {
            return _args[key];
        }
        const std::string app = _args["app"];
        const std::string stream = _args["stream"];
        if (app.empty() || stream.empty()) {
            throw InvalidArgsException(requiredArgsMessage("webrtc url"));
        }
        return toolkit::variant("rtc://" + _args.get("Host") + "/" + app + "/" + stream + "?" +
                                _args.getParser().params() + "&session=" + _session_id);
    }

private:
    RawArgs _args;
    std::string _session_id;
};

// Returns a reference into args. The handlers copy it into a string of their own before a callback
// captures it. An empty body fails the check before any negotiation starts.
const std::string& offerOf(const RawArgs& args) {
    const std::string& offer = args.getArgs();
    MK_CHECK(!offer.empty(), "http body(webrtc offer sdp) is empty");
    return offer;
}

// whip (publish, plugin "push") and whep (play, plugin "play").
AsyncApiHandler<std::string> whipOrWhep(const std::string& type) {
    // type is captured by value because the handler outlives this call, which only builds it.
    return [type](SockInfo& sender, StrCaseMap& headers, const RawArgs& args, Json::Value&,
                  const HttpResponseInvokerImp& invoker) {
        const std::string offer = offerOf(args);
        // The host the client named is echoed in the Location header, so it has to pass
        // hostPortAccepted before it becomes part of a URL.
        const std::string host = args["host"];
        if (!hostPortAccepted(host)) {
            throw InvalidArgsException("invalid host: " + host);
        }
        // This server speaks plain HTTP only.
        const std::string location = "http://" + host + "/index/api/delete_webrtc";
        // The sender's identifier ends up as "session" in the stream URL, which ties the
        // negotiation to this connection.
        WebRtcArgsImp rtc_args(args, sender.getIdentifier());
        mediakit::WebRtcPluginManager::Instance().negotiateSdp(
            sender, type, rtc_args,
            [invoker, offer, headers, location](mediakit::WebRtcInterface& session) mutable {
                headers["Access-Control-Allow-Origin"] = "*";
                try {
                    headers["Content-Type"] = "application/sdp";
                    headers["Location"] =
                        location + "?id=" + session.getIdentifier() + "&token=" + session.deleteRandStr();
                    // The answer is worked out as an argument, before invoker runs. When
                    // getAnswerSdp throws, no 201 has gone out and the catch below sends the
                    // reply.
                    invoker(201, headers, session.getAnswerSdp(offer));
                } catch (const std::exception& ex) {
                    // Replaces the SDP type set above, since the body is now the text of the
                    // exception.
                    headers["Content-Type"] = "text/plain";
                    invoker(406, headers, std::string(ex.what()));
                }
            });
    };
}

}  // namespace

// Each handler answers through invoker, not by a return value. The WebRTC routes do so from the
// callback of negotiateSdp, and the delete route before it returns.
void installWebRtcRoutes() {
    addWebApiRoute(
        "/index/api/webrtc", ApiAccess::kOpen,
        AsyncApiHandler<std::string>([](SockInfo& sender, StrCaseMap& headers, const RawArgs& args, Json::Value& val,
                                        const HttpResponseInvokerImp& invoker) {
            // The caller picks the plugin by name here, where whip and whep have it fixed at
            // registration.
            const std::string type = args["type"];
            const std::string offer = offerOf(args);
            WebRtcArgsImp rtc_args(args, sender.getIdentifier());
            mediakit::WebRtcPluginManager::Instance().negotiateSdp(
                sender, type, rtc_args,
                [invoker, val, offer, headers](mediakit::WebRtcInterface& session) mutable {
                    // Set outside the try, because the answer and the error both go out as JSON.
                    headers["Content-Type"] = "application/json";
                    headers["Access-Control-Allow-Origin"] = "*";
                    try {
                        val["sdp"] = session.getAnswerSdp(offer);
                        val["id"] = session.getIdentifier();
                        val["type"] = "answer";
                    } catch (const std::exception& ex) {
                        // Starts from an empty value, so that an answer filled halfway (sdp set,
                        // then a later call throws) does not mix with the error.
                        val = Json::Value();
                        val["code"] = kApiException;
                        val["msg"] = ex.what();
                    }
                    replyApiJson(val, headers, invoker);
                });
        }));
    addWebApiRoute("/index/api/whip", ApiAccess::kOpen, whipOrWhep("push"));
    addWebApiRoute("/index/api/whep", ApiAccess::kOpen, whipOrWhep("play"));
    // The arguments are taken as a map here, not as the raw body, since this route needs only id
    // and token.
    addWebApiRoute("/index/api/delete_webrtc", ApiAccess::kOpen,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& allArgs, Json::Value&,
                                               const HttpResponseInvokerImp& invoker) {
                       // Checked before the lookup, so a GET of the same URL cannot end a session.
                       MK_CHECK(allArgs.getParser().method() == "DELETE",
                                "http method is not DELETE: " + allArgs.getParser().method());
                       const MapArgs& args = allArgs;
                       // The session is looked up first because the expected token belongs to it:
                       // an unknown id gives 404, a known id with the wrong token 401.
                       auto transport = mediakit::WebRtcTransportManager::Instance().getItem(args.get("id"));
                       if (!transport) {
                           invoker(404, headers, std::string("id not found"));
                           return;
                       }
                       if (!secretEquals(args.get("token"), transport->deleteRandStr())) {
                           invoker(401, headers, std::string("token incorrect"));
                           return;
                       }
                       // The shutdown is asked for before the reply goes out; the 200 carries an
                       // empty body.
                       transport->safeShutdown(toolkit::SockException(toolkit::Err_shutdown, "deleted by http api"));
                       invoker(200, headers, std::string());
                   }));
}
