#pragma once
// The route families of the HTTP API, each registered by installWebApi.

// getThreadsLoad, getWorkThreadsLoad, getServerConfig, setServerConfig, getApiList, "/index/",
// restartServer, getStatistic.
void installServerRoutes();
// Media sources and sessions: list, inspect, close, kick.
void installMediaRoutes();
// Pull proxies, pushers and FFmpeg sources.
void installProxyRoutes();
// RTP receive servers, RTP processes, RTP sending.
void installRtpRoutes();
// Recorders, replay speed and seek, MP4 record folders, snapshots, the executable.
void installRecordRoutes();
// WebRTC signalling.
void installWebRtcRoutes();
// Sample receivers of the event hooks under "/index/hook/".
void installHookRoutes();
