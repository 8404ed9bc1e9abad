/*
 * Defines the process flags with their defaults, and two helpers built on them. The helpers read
 * the flags at each call, so a value overwritten at run time counts from the next call on.
 */
#include "config/flags.h"

#include <glog/logging.h>

#include "common/DnsCache.h"
#include "rpc/base/files.h"
#include "rpc/base/flags.h"

DEFINE_int32(idle_timeout_sec, 30, "sever idle timeout sec");
DEFINE_int32(port, 9911, "server listen port");
DEFINE_string(config, "config", "config directory");
DEFINE_bool(daemon, false, "run daemon");
DEFINE_string(ip, "127.0.0.1", "service local ip");
DEFINE_string(public_ip, "", "service public ip");
DEFINE_string(public_domain, "", "service public domain");
DEFINE_int32(media_http_port, 80, "media http port");
DEFINE_int32(media_rtsp_port, 554, "media rtsp port");
DEFINE_int32(media_rtmp_port, 1935, "media rtmp port");
DEFINE_string(play_prefix, "/ky/play", "record play prefix");
DEFINE_string(config_addr, "127.0.0.1:19900", "config service addr");
DEFINE_string(sid, "", "service id");
// The record-archive manager's platform settings may change these two at run time. Registered in
// this unit, after the flags, whatever the order of static initialisation across units.
DEFINE_validator(config_addr, rpc::PassValidate);
DEFINE_validator(sid, rpc::PassValidate);
DEFINE_int32(config_timeout_ms, 1000, "config timeout timeout_ms");
DEFINE_int32(config_connect_timeout_ms, 200, "config connect timeout_ms");

// Changes the flag itself, so readers can append a file name directly: "" becomes "./", "conf"
// becomes "conf/" and "conf/" stays as it is.
bool prepare_config_directory() {
    if (FLAGS_config.empty()) {
        // Filled first because back() below is undefined on an empty string.
        FLAGS_config.assign(1, '.');
    }
    if (FLAGS_config.back() != '/') {
        FLAGS_config += "/";
    }
    return rpc::CreateDirectory(rpc::FilePath(FLAGS_config));
}

std::string node_address() {
    if (!FLAGS_public_domain.empty()) {
        // Never waits for the resolver: the SIP thread runs this.
        const std::string dns_ip = DnsCache::instance().cached_domain_ip(FLAGS_public_domain, kNodeDomainCacheSec);
        VLOG(1) << "domain: " << FLAGS_public_domain << " dns_ip: " << dns_ip;
        // An empty result means no address is at hand for the domain, so the choice falls through
        // to public_ip and then to ip.
        if (!dns_ip.empty()) {
            VLOG(1) << "dns_ip: " << dns_ip;
            return dns_ip;
        }
    }
    if (!FLAGS_public_ip.empty()) {
        VLOG(1) << "public_ip: " << FLAGS_public_ip;
        return FLAGS_public_ip;
    }
    VLOG(1) << "private_ip: " << FLAGS_ip;
    return FLAGS_ip;
}
