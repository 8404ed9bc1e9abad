// Media sources and sessions: list, inspect, close, kick.
#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "media/WebApi/ApiJson.h"
#include "media/WebApi/ApiRoutes.h"
#include "media/WebApi/WebApi.h"
#include "toolkit/Network/Session.h"

using mediakit::HttpResponseInvokerImp;
using mediakit::MediaSource;
using mediakit::StrCaseMap;
using toolkit::SockInfo;

namespace {

// Names the object's dynamic class: typeid on a reference to a polymorphic type looks at the
// object itself, so a derived session yields its own type and not SocketHelper. Given a null
// output buffer, __cxa_demangle allocates the result with malloc, hence the unique_ptr that
// releases it through std::free.
std::string demangledType(const toolkit::SocketHelper& session) {
    const char* mangled = typeid(session).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     &std::free);
    // The returned std::string copies the characters before name frees them. If demangling fails,
    // the raw mangled name is returned, so callers get some text either way.
    return status == 0 && name ? name.get() : mangled;
}

// The source the four arguments name, or -500.
MediaSource::Ptr findSource(const MapArgs& args) {
    auto source = MediaSource::find(args.get("schema"), args.get("vhost"), args.get("app"), args.get("stream"));
    if (!source) {
        // Throwing here means a caller can use the result without a null check, and none of its
        // later steps run for an unknown stream.
        throw ApiRetException("can not find the stream", kApiNotFound);
    }
    return source;
}

// Sessions passing the optional local_port and peer_ip filters.
std::vector<std::pair<std::string, toolkit::Session::Ptr>> filteredSessions(const MapArgs& args) {
    // The bounds are those of uint16_t, so a value within them survives the cast unchanged. 0
    // turns the port filter off.
    const auto local_port = static_cast<uint16_t>(rangedArg(args, "local_port", 0, 65535));
    const std::string peer_ip = args["peer_ip"];
    std::vector<std::pair<std::string, toolkit::Session::Ptr>> found;
    // A session must pass both filters: with local_port 554 and no peer_ip, every session on port
    // 554 is kept whatever its peer. The vector holds shared pointers, so the sessions stay alive
    // for callers that work on them after the walk has ended.
    toolkit::SessionMap::Instance().for_each_session([&](const std::string& id, const toolkit::Session::Ptr& session) {
        if (local_port != 0 && local_port != session->get_local_port()) return;
        if (!peer_ip.empty() && peer_ip != session->get_peer_ip()) return;
        found.emplace_back(id, session);
    });
    return found;
}

// Closes a session once its poller is done with the current request, so a reply to a request that
// came over that very session still leaves first.
void shutdownAfterReply(const toolkit::Session::Ptr& session) {
    // The lambda captures the shared pointer by value, which keeps the session alive until the
    // poller has run the task.
    session->getPoller()->async_first(
        [session] { session->safeShutdown(toolkit::SockException(toolkit::Err_shutdown, "self shutdown")); });
}

}  // namespace

// The two handler kinds reply differently. A SyncApiHandler lambda only fills val and has no
// invoker, while an AsyncApiHandler lambda must see to the reply itself, directly or through
// answerOnOwnerPoller. Every route here is registered with ApiAccess::kSecret.
void installMediaRoutes() {
    addWebApiRoute("/index/api/getMediaList", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value&,
                                               const HttpResponseInvokerImp& invoker) {
                       // Written as text at once: with many sources, building the reply value first
                       // would cost more than the rest of the answer.
                       // room for as much as the last answer took, so that the text is not moved while it grows
                       static std::atomic<size_t> last_size{0};
                       StyledJsonWriter writer;
                       // An eighth of headroom over the last answer: after 80000 bytes, 90000 are
                       // reserved. The first call reserves 0 and lets the text grow. Relaxed order
                       // is enough, as the number is only a size hint and guards no other data.
                       writer.reserve(last_size.load(std::memory_order_relaxed) * 9 / 8);
                       writer.beginObject();
                       writer.key("code");
                       writer.value(static_cast<int>(kApiSuccess));
                       bool any = false;
                       const uint64_t now_ms = toolkit::getCurrentMillisecond();
                       MediaSource::for_each_media(
                           [&](const MediaSource::Ptr& source) {
                               // The array is opened at the first match, so when no source matches
                               // the reply holds code alone, without a data member.
                               if (!any) {
                                   writer.key("data");
                                   writer.beginArray();
                                   any = true;
                               }
                               // Runs on the thread that handles the request, so an entry carries
                               // track loss figures only if that thread is the source's owner
                               // poller. getMediaInfo moves to that poller first.
                               writeMediaSource(writer, *source, now_ms);
                           },
                           args.get("schema"), args.get("vhost"), args.get("app"), args.get("stream"));
                       if (any) writer.endArray();
                       writer.endObject();
                       auto text = writer.takeBuffer("\n");
                       // The size has to be read before the next line moves text away.
                       last_size.store(text->size(), std::memory_order_relaxed);
                       replyApiText(std::move(text), headers, invoker);
                   }));
    addWebApiRoute("/index/api/isMediaOnline", ApiAccess::kSecret,
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs& args, Json::Value& val) {
                       // An unknown stream is a normal answer here, online being false, so this
                       // calls find directly and not findSource, which would throw.
                       val["online"] = MediaSource::find(args.get("schema"), args.get("vhost"), args.get("app"),
                                                         args.get("stream")) != nullptr;
                   }));
    addWebApiRoute("/index/api/getMediaPlayerList", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       auto source = findSource(args);
                       // Set before the loop so that a source without players still gives an empty
                       // array.
                       val["data"] = Json::Value(Json::arrayValue);
                       for (const auto& session : source->getPlayerList()) {
                           Json::Value obj;
                           sockInfoToJson(obj, *session);
                           obj["typeid"] = demangledType(*session);
                           val["data"].append(obj);
                       }
                       replyApiJson(val, headers, invoker);
                   }));
    addWebApiRoute("/index/api/getMediaInfo", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       // findSource runs before the switch to the owner poller, so an unknown
                       // stream is reported by its exception straight away.
                       answerOnOwnerPoller(findSource(args), headers, val, invoker,
                                           [](MediaSource& source, Json::Value& out) {
                                               // This assignment replaces the whole value, so code
                                               // must be set after it or it would be lost.
                                               out = mediaSourceToJson(source);
                                               out["code"] = kApiSuccess;
                                           });
                   }));
    addWebApiRoute("/index/api/close_stream", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       auto source = findSource(args);
                       const bool force = switchArg(args, "force");
                       // force is read beforehand and captured by value, so the task on the owner
                       // poller does not depend on args.
                       answerOnOwnerPoller(source, headers, val, invoker, [force](MediaSource& src, Json::Value& out) {
                           const bool closed = src.close(force);
                           out["result"] = closed ? 0 : -1;
                           out["msg"] = closed ? "success" : "close failed";
                           out["code"] = closed ? kApiSuccess : kApiFailed;
                       });
                   }));
    addWebApiRoute("/index/api/close_streams", ApiAccess::kSecret,
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs& args, Json::Value& val) {
                       // Matches are gathered first and closed after the walk, so no close runs
                       // from inside the callback, where it could alter the registry being walked.
                       // The shared pointers keep each source alive until its turn.
                       std::vector<MediaSource::Ptr> found;
                       MediaSource::for_each_media(
                           [&found](const MediaSource::Ptr& source) { found.push_back(source); }, args.get("schema"),
                           args.get("vhost"), args.get("app"), args.get("stream"));
                       const bool force = switchArg(args, "force");
                       int closed = 0;
                       for (auto& source : found) {
                           if (source->close(force)) ++closed;
                       }
                       // With three matches of which one refuses to close, count_hit is 3 and
                       // count_closed is 2. That difference is the only sign of a failed close.
                       val["count_hit"] = static_cast<int>(found.size());
                       val["count_closed"] = closed;
                   }));
    addWebApiRoute("/index/api/getAllSession", ApiAccess::kSecret,
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs& args, Json::Value& val) {
                       for (auto& [id, session] : filteredSessions(args)) {
                           Json::Value obj;
                           sockInfoToJson(obj, *session);
                           obj["id"] = id;
                           obj["typeid"] = demangledType(*session);
                           // Appending to a null value turns it into an array, so data appears
                           // only once a session has matched, unlike in getMediaPlayerList.
                           val["data"].append(obj);
                       }
                   }));
    addWebApiRoute("/index/api/kick_session", ApiAccess::kSecret,
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs& args, Json::Value&) {
                       // The id is the session map's key, the same one getAllSession lists as id.
                       auto session = toolkit::SessionMap::Instance().get(args.get("id"));
                       if (!session) {
                           throw ApiRetException("can not find the target", kApiFailed);
                       }
                       // The shutdown is handed to the session's poller and its outcome is not
                       // reported back.
                       shutdownAfterReply(session);
                   }));
    addWebApiRoute("/index/api/kick_sessions", ApiAccess::kSecret,
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs& args, Json::Value& val) {
                       // Without filters this matches every session, including the one that may
                       // have carried this request, which is why the shutdowns go through
                       // shutdownAfterReply.
                       auto found = filteredSessions(args);
                       for (auto& entry : found) {
                           shutdownAfterReply(entry.second);
                       }
                       // Counts the sessions asked to shut down, not those already gone.
                       val["count_hit"] = static_cast<Json::UInt64>(found.size());
                   }));
}
