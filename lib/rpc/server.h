#pragma once

#include <google/protobuf/service.h>

#include <cstddef>
#include <memory>
#include <string>

namespace rpc {

enum ServiceOwnership {
    SERVER_OWNS_SERVICE,
    SERVER_DOESNT_OWN_SERVICE,
};

struct ServerOptions {
    // Connections without traffic for this long are closed; <= 0 keeps them forever.
    int idle_timeout_sec = -1;
    // Threads that run the sockets (handlers run on the worker pool).
    int num_io_threads = 2;
    // Limits of one HTTP request; larger ones are answered 413. Also bounds a baidu_std frame.
    size_t max_header_size = 64 * 1024;
    size_t max_body_size = 64 * 1024 * 1024;
};

class ServerImpl;

// One TCP port that serves mounted protobuf services over baidu_std and HTTP/1.1 (JSON).
class Server {
public:
    Server();
    ~Server();  // stops, joins and deletes the services it owns
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Mounts a service before Start. `restful_mappings` is "PATH => Method, PATH2 => Method2";
    // with mappings, the default URLs "/Service/Method" and "/package.Service/Method" exist only
    // when `allow_default_url`.
    // Returns 0, or -1 (duplicate service or path, bad mapping, unknown method, server running).
    int AddService(google::protobuf::Service* service, ServiceOwnership ownership,
                   const std::string& restful_mappings = "", bool allow_default_url = false);

    // Listens on all addresses at `port` (0 picks a free one). Returns 0 or -1.
    int Start(int port, const ServerOptions* options);
    // Stops accepting and closes the connections once the replies queued on them have left; calls
    // in progress may still finish.
    int Stop(int closewait_ms);
    // Waits until every started call has replied, the replies given before the stop have left
    // (a second at most), and the I/O threads ended.
    int Join();
    // Blocks until SIGINT or SIGTERM, then stops and joins.
    void RunUntilAskedToQuit();
    static bool IsAskedToQuit();

    bool IsRunning() const;
    int listen_port() const;
    google::protobuf::Service* FindServiceByFullName(const std::string& full_name) const;

    void set_version(const std::string& version) { version_ = version; }
    const std::string& version() const { return version_; }

private:
    std::unique_ptr<ServerImpl> impl_;
    std::string version_;
};

}  // namespace rpc
