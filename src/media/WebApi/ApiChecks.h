#pragma once
// Checks of outside input that reaches a command line, a child process or the file system.

#include <string>

// Whether setServerConfig may store value under key: ffmpeg.bin must name an executable file,
// command templates (ffmpeg.cmd*, ffmpeg.snap) must hold exactly three "%s", each a whole word, and
// every origin pattern of cluster.origin_url exactly two "%s"; other "%" conversions are refused.
// *why says what is wrong.
bool configValueAccepted(const std::string& key, const std::string& value, std::string* why);

// A URL that ffmpeg or a proxy may read or write: schemes rtsp(s), rtmp(s), http(s) and srt, no
// blank or control character, no leading "-".
bool mediaUrlAccepted(const std::string& url);

// A vhost, app or stream name that may stand in a URL: a safe path name without a character that
// would start a query, a fragment, an escape or another argument.
bool urlNameAccepted(const std::string& name);

// A "period" of the record routes: digits and "-" only, at most 10 characters.
bool recordPeriodAccepted(const std::string& period);
// A customized record path: no ".." component, no control character.
bool customizedPathAccepted(const std::string& path);

// host or host:port (a name, an IPv4 address or a bracketed IPv6 address; port 1-65535).
bool hostPortAccepted(const std::string& host);
