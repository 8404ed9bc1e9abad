/*
 * Runs a loopback HTTP server on its own thread and turns each POST into a recorded Call and a
 * scripted Answer. The handler copies the request, asks the script, stores the call, wakes waiters
 * and only then replies. The script and the call list are shared with the test's thread under one
 * mutex.
 */
#include "support/node/hook_service.h"

#include <httplib.h>
#include <json/reader.h>

#include <chrono>

namespace test_support {

HookService::HookService() : _server(std::make_unique<httplib::Server>()) {
    _server->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Call call;
        call.path = req.path;
        for (const auto& [name, value] : req.headers) call.headers[name] = value;
        call.body = req.body;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // A body that fails to parse is set back to null, so no half-read value is left in the
        // record.
        if (!reader->parse(req.body.data(), req.body.data() + req.body.size(), &call.json, nullptr)) {
            call.json = Json::nullValue;
        }
        Script script;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            script = _script;
        }
        // The script runs on a copy and without the lock, so it may call calls() or setScript()
        // itself without a deadlock.
        Answer answer = script ? script(call) : Answer{};
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _calls.push_back(call);
        }
        // The call is stored before the delay and the reply, so a client that has its answer also
        // finds its call recorded.
        _cond.notify_all();
        if (answer.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
        res.status = answer.status;
        res.set_content(answer.body, "application/json");
    });
    _port = uint16_t(_server->bind_to_any_port("127.0.0.1"));
    _thread = std::thread([this] { _server->listen_after_bind(); });
    while (!_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HookService::~HookService() {
    _server->stop();
    _thread.join();
}

void HookService::setScript(Script script) {
    std::lock_guard<std::mutex> lock(_mutex);
    _script = std::move(script);
}

std::string HookService::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
}

std::vector<HookService::Call> HookService::calls() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _calls;
}

std::vector<HookService::Call> HookService::callsTo(const std::string& path) {
    std::vector<Call> out;
    for (auto& call : calls()) {
        if (call.path == path) out.push_back(call);
    }
    return out;
}

void HookService::clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _calls.clear();
}

bool HookService::waitCalls(const std::string& path, size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(_mutex);
    // The predicate is also tested before sleeping, so calls that arrived earlier count until
    // clear() removes them.
    return _cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        size_t n = 0;
        for (const auto& call : _calls) n += call.path == path;
        return n >= count;
    });
}

HookService::Answer HookService::allow(const std::string& members) {
    Answer answer;
    answer.body = members.empty() ? "{\"code\":0}" : "{\"code\":0," + members + "}";
    return answer;
}

HookService::Answer HookService::deny() {
    Answer answer;
    answer.body = "{\"code\":1,\"msg\":\"denied\"}";
    return answer;
}

}  // namespace test_support
