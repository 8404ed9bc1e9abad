#pragma once
// A stand-in for an outside hook service: a loopback HTTP server that records every POST (path,
// headers, body) and answers each from the test's script.
#include <json/value.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace test_support {

class HookService {
public:
    struct Call {
        std::string path;
        std::map<std::string, std::string> headers;  // names as sent
        std::string body;
        Json::Value json;  // the body parsed (null when it is no JSON)
    };
    struct Answer {
        int status = 200;
        std::string body = "{\"code\":0}";
        int delay_ms = 0;
    };
    // The answer to one call (runs on the server's threads).
    using Script = std::function<Answer(const Call& call)>;

    // Listens on 127.0.0.1 at a free port; every call is answered {"code":0} until a script is set.
    HookService();
    ~HookService();

    void setScript(Script script);
    uint16_t port() const { return _port; }
    // "http://127.0.0.1:<port>" + path.
    std::string url(const std::string& path) const;
    std::vector<Call> calls();
    std::vector<Call> callsTo(const std::string& path);
    void clear();
    // Waits until count calls to path arrived; false on time-out.
    bool waitCalls(const std::string& path, size_t count, int timeout_ms);

    // Canned answers.
    static Answer allow(const std::string& members = "");  // {"code":0, members...}
    static Answer deny();                                  // {"code":1,"msg":"denied"}

private:
    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    uint16_t _port = 0;
    std::mutex _mutex;
    std::condition_variable _cond;
    Script _script;
    std::vector<Call> _calls;
};

}  // namespace test_support
