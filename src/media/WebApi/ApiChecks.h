#pragma once
// Checks of outside input that reaches a command line, a child process or the file system.

#include <string>

// Whether setServerConfig may change key at all. The program the node runs, its command templates
// and log (ffmpeg.bin, ffmpeg.cmd*, ffmpeg.snap, ffmpeg.log) and every folder or file the node writes
// or serves (protocol.*_save_path, record.*, http.rootPath, api.snapRoot, api.defaultSnap) are set
// in the configuration file or at start only.
bool settableOverHttp(const std::string& key);

// Whether setServerConfig may store value under a key it may change: no value holds a control
// character, and every origin pattern of cluster.origin_url holds exactly two "%s" and no other "%"
// conversion. *why says what is wrong.
bool configValueAccepted(const std::string& key, const std::string& value, std::string* why);

// A URL that ffmpeg or a proxy may read or write: schemes rtsp(s), rtmp(s), http(s) and srt, no
// blank or control character, no leading "-".
bool mediaUrlAccepted(const std::string& url);

// A vhost, app or stream name that may stand in a URL: a safe path name without a character that
// would start a query, a fragment, an escape or another argument.
bool urlNameAccepted(const std::string& name);

// A "period" of the record routes: digits and "-" only, at most 10 characters.
bool recordPeriodAccepted(const std::string& period);
// resolved_under (common/utils.h) for a path from a request: "" also when it holds a control
// character.
std::string resolvedUnder(const std::string& path, const std::string& root, bool strictly_below = false);

// host or host:port (a name, an IPv4 address or a bracketed IPv6 address; port 1-65535).
bool hostPortAccepted(const std::string& host);
