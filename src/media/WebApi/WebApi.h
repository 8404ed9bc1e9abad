#pragma once
// The HTTP management API: routes on the media engine's HTTP server under "/index/", answered with
// a JSON envelope {"code": 0, ...} or {"code": N, "msg": text}. Handlers report request errors by
// throwing (ApiArgs.h); one that answers later from a callback replies itself.

#include <json/value.h>

#include <functional>
#include <map>
#include <string>

#include "media/WebApi/ApiArgs.h"
#include "media/WebApi/StyledJson.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Http/HttpResponseInvoker.h"
#include "mediakit/Server/Parser.h"
#include "toolkit/Network/Socket.h"

using ApiRouteHandler = std::function<void(const mediakit::Parser& parser,
                                           const mediakit::HttpResponseInvokerImp& invoker, toolkit::SockInfo& sender)>;

// A handler that fills the reply value; the frame answers with it when the handler returns.
template <typename Args>
using SyncApiHandler = std::function<void(toolkit::SockInfo& sender, mediakit::StrCaseMap& headers,
                                          const HttpAllArgs<Args>& allArgs, Json::Value& val)>;
// A handler that answers itself through the invoker, at once or later from any thread.
template <typename Args>
using AsyncApiHandler =
    std::function<void(toolkit::SockInfo& sender, mediakit::StrCaseMap& headers, const HttpAllArgs<Args>& allArgs,
                       Json::Value& val, const mediakit::HttpResponseInvokerImp& invoker)>;

// Whether a route applies the access rule (checkApiSecret) before anything else.
enum class ApiAccess { kOpen, kSecret };

// Registers a route (the first handler of a path stays). Arguments: the argument map
// (getAllArgs), the JSON body (requests whose Content-Type holds "application/json" only) or the
// raw body. Before the handler runs, the frame applies the access rule when access asks for it,
// then checks the route's required arguments when the required-argument table lists the path
// (checkRequiredArgs), so a handler sees only requests that passed both.
void addWebApiRoute(const std::string& path, ApiAccess access, SyncApiHandler<ArgsMap> handler);
void addWebApiRoute(const std::string& path, ApiAccess access, AsyncApiHandler<ArgsMap> handler);
void addWebApiRoute(const std::string& path, ApiAccess access, SyncApiHandler<Json::Value> handler);
void addWebApiRoute(const std::string& path, ApiAccess access, AsyncApiHandler<Json::Value> handler);
void addWebApiRoute(const std::string& path, ApiAccess access, SyncApiHandler<std::string> handler);
void addWebApiRoute(const std::string& path, ApiAccess access, AsyncApiHandler<std::string> handler);

// The route table, in ascending byte order of the path.
const std::map<std::string, ApiRouteHandler>& webApiRoutes();

// Starts serving the API: the HTTP-request listener and every route. Once per media-host init.
void installWebApi();
// Stops serving: empties the API's registries (proxies, FFmpeg sources, pushers, RTP processes and
// servers) and removes the listener. Routes and cached settings stay.
void teardownWebApi();
// Adds the HTTP-request listener (one more on every call).
void addHttpListener();

// The listener: answers requests whose path is a route and marks them consumed.
void dispatchApiRequest(const mediakit::Parser& parser, const mediakit::HttpResponseInvokerImp& invoker, bool& consumed,
                        toolkit::SockInfo& sender);

// Status 200, "application/json; charset=<http.charSet>", the value as styled JSON and a newline.
void replyApiJson(const Json::Value& val, const mediakit::HttpResponseInvokerImp& invoker);
// The same with the response headers a handler prepared.
void replyApiJson(const Json::Value& val, const mediakit::StrCaseMap& headers,
                  const mediakit::HttpResponseInvokerImp& invoker);
// Status 200 with the headers and a reply text already styled (for instance by StyledJsonWriter).
void replyApiText(toolkit::Buffer::Ptr text, const mediakit::StrCaseMap& headers,
                  const mediakit::HttpResponseInvokerImp& invoker);
void replyApiError(int code, const std::string& message, const mediakit::HttpResponseInvokerImp& invoker);
// The answer of a route that starts a registry entry: the key under "data", or -1 and the reason.
std::function<void(const toolkit::SockException& ex, const std::string& key)> replyRegistered(
    const mediakit::StrCaseMap& headers, const Json::Value& val, const mediakit::HttpResponseInvokerImp& invoker);

// The invoker wrapped so that each reply is written to the engine's log with the request (the
// debug dump of api.apiDebug); the secret never shows in the entry.
mediakit::HttpResponseInvokerImp dumpApiExchange(const mediakit::Parser& parser,
                                                 const mediakit::HttpResponseInvokerImp& invoker);
// The text of one dump entry (request, then the response or its size).
std::string apiExchangeText(const mediakit::Parser& parser, const std::string* response, int64_t response_size);

// Runs fn; an exception it throws becomes the error envelope on invoker (ApiRetException: its code;
// others: -400). For work an async handler hands to another thread.
void answerOnThrow(const mediakit::HttpResponseInvokerImp& invoker, const std::function<void()>& fn);

// Runs fn(source, val) on the source's owner poller, then answers with the value fn left (a throw:
// the error envelope).
void answerOnOwnerPoller(const mediakit::MediaSource::Ptr& source, const mediakit::StrCaseMap& headers,
                         const Json::Value& val, const mediakit::HttpResponseInvokerImp& invoker,
                         std::function<void(mediakit::MediaSource& source, Json::Value& val)> fn);
