#pragma once
// The process-wide table of RTP receive servers by stream id, shared by the device calls and the
// HTTP API. Every operation holds the table's recursive mutex for its whole run, except that a
// removed server ends after the mutex is released.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mediakit/Rtp/RtpServer.h"

// Starts and registers a server. Returns it; null when the stream id is already registered (the
// registered server keeps running). The kit's exception passes through when the ports cannot be
// opened; nothing is registered then.
mediakit::RtpServer::Ptr openRegisteredRtpServer(uint16_t local_port, const std::string& stream_id,
                                                 mediakit::RtpServer::TcpMode tcp_mode, const std::string& local_ip,
                                                 bool re_use_port, uint32_t ssrc, bool only_audio);
// The same, answering the server's local port (0 when the stream id is already registered).
uint16_t openRtpServer(uint16_t local_port, const std::string& stream_id, mediakit::RtpServer::TcpMode tcp_mode,
                       const std::string& local_ip, bool re_use_port, uint32_t ssrc, bool only_audio);

// The server registered under stream_id, or null.
mediakit::RtpServer::Ptr findRtpServer(const std::string& stream_id);

// Calls fn for every entry under the table's mutex (fn must not block).
void forEachRtpServer(const std::function<void(const std::string& stream_id, const mediakit::RtpServer& server)>& fn);

// Asks the registered server to connect out (TCP active). Without a server, cb runs at once with the
// "other" error and "未找到rtp服务".
void connectRegisteredRtpServer(const std::string& stream_id, const std::string& dst_host, uint16_t dst_port,
                                const std::function<void(const toolkit::SockException&)>& cb);

// Removes the entry; its ports close once nobody else holds the server. False when none existed.
bool unregisterRtpServer(const std::string& stream_id);
// The same, but only when the entry is still the given server: an ended call never closes the port
// a newer call opened under the same stream id.
bool unregisterRtpServer(const std::string& stream_id, const mediakit::RtpServer* only);

// Empties the table (release of the node).
void clearRtpServerRegistry();
