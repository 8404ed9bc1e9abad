// The HTTP requester against a loopback peer that answers with canned bytes.
#include "mediakit/Http/HttpRequester.h"
#include "support/net.h"
#include "support/wait.h"
#include "toolkit/Poller/TaskExecutor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace mediakit;

namespace {

// Accepts one connection, reads the request head (and a body of Content-Length), writes answer,
// then closes unless hold is set.
class CannedPeer {
public:
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns; the backlog holds the connection until accept takes it.
    CannedPeer(std::string answer, bool hold = false) : _answer(std::move(answer)) {
        _fd = test_support::bound_socket(SOCK_STREAM, &_port);
        listen(_fd, 4);
        _thread = std::thread([this, hold] {
            int conn = accept(_fd, nullptr, nullptr);
            if (conn < 0) return;
            test_support::set_receive_timeout(conn, 3000);
            char buf[4096];
            // This thread is the only writer of _request, so the find here needs no lock.
            // bodyComplete locks the mutex itself, so the loop must not hold it at this point: a
            // std::mutex cannot be locked twice by one thread.
            while (_request.find("\r\n\r\n") == std::string::npos || !bodyComplete()) {
                auto n = recv(conn, buf, sizeof(buf), 0);
                // A client that closes or stays quiet past the receive timeout ends the reading,
                // but the answer is still sent.
                if (n <= 0) break;
                std::lock_guard<std::mutex> lock(_mutex);
                _request.append(buf, size_t(n));
            }
            // MSG_NOSIGNAL turns a write to a connection the client has already dropped into an
            // error; otherwise SIGPIPE would end the whole test process.
            if (!_answer.empty()) send(conn, _answer.data(), _answer.size(), MSG_NOSIGNAL);
            if (hold) {
                // The connection stays open until the client closes it or the receive timeout
                // passes, so the client cannot take a close for the end of the answer.
                while (recv(conn, buf, sizeof(buf), 0) > 0) {}
            }
            close(conn);
        });
    }
    // On Linux the shutdown makes an accept that is still blocked fail, so the thread ends even if
    // no client came. The join must come before the members go, since the thread uses them.
    ~CannedPeer() {
        shutdown(_fd, SHUT_RDWR);
        close(_fd);
        _thread.join();
    }
    std::string url(const std::string &path = "/hook") const {
        return "http://127.0.0.1:" + std::to_string(_port) + path;
    }
    std::string request() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _request;
    }

private:
    // Runs once the blank line has arrived. A missing Content-Length, or one found only in the
    // body, counts as no body. For {"a":1} the header says 7, so the request is complete at
    // head_end + 4 + 7 bytes. Reading it all first matters because closing a socket with unread
    // bytes can reset the connection instead of ending it in order.
    bool bodyComplete() {
        std::lock_guard<std::mutex> lock(_mutex);
        auto head_end = _request.find("\r\n\r\n");
        auto at = _request.find("Content-Length: ");
        if (at == std::string::npos || at > head_end) return true;
        return _request.size() >= head_end + 4 + std::stoul(_request.substr(at + 16));
    }

    std::string _answer;
    int _fd = -1;
    uint16_t _port = 0;
    std::thread _thread;
    std::mutex _mutex;
    std::string _request;
};

// Shared by the waiting test and the callback, so a result that comes after the wait has given up
// still has somewhere to go.
struct Outcome {
    std::atomic<int> calls{0};
    std::atomic<bool> on_poller{false};
    std::mutex mutex;
    toolkit::SockException ex;
    std::string status, content, content_type;
};

// Starts a request and waits for its result (and a moment more, to catch a second call).
std::shared_ptr<Outcome> request(const std::string &url, float timeout_sec, const std::string &body = "") {
    auto outcome = std::make_shared<Outcome>();
    auto requester = std::make_shared<HttpRequester>();
    auto poller = requester->getPoller();
    requester->setMethod("POST");
    requester->setBody(body);
    requester->addHeader("Content-Type", "application/json");
    requester->startRequester(
        url,
        [outcome, poller](const toolkit::SockException &ex, const Parser &response) {
            std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->on_poller = poller->isCurrentThread();
            outcome->ex = ex;
            // The parser splits a first line the same way for requests and responses, so the
            // second word of "HTTP/1.1 200 OK", the status, is found under url().
            outcome->status = response.url();
            outcome->content = response.content();
            outcome->content_type = response["Content-Type"];
            // Counted last: the waiter polls calls without the mutex, and once it sees 1 the other
            // fields are already written.
            ++outcome->calls;
        },
        timeout_sec);
    requester.reset();  // it keeps itself alive until the result
    // If no result comes within the limit, calls stays 0 and the callers' check for exactly one
    // call fails.
    test_support::wait_until([&] { return outcome->calls > 0; }, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return outcome;
}

TEST(HttpRequester, AnswersOfEveryFraming) {
    struct Case {
        const char *name;
        std::string answer;
        std::string status, content;
    } cases[] = {
        {"content length",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"code\":0}\n", "200",
         "{\"code\":0}\n"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         "200", "hello world"},
        {"until close", "HTTP/1.0 500 Internal Server Error\r\n\r\nbroken", "500", "broken"},
        {"empty body", "HTTP/1.1 204 No Content\r\n\r\n", "204", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The peer closes after answering, which is what ends the body in the "until close" case,
        // where neither a length nor chunks mark its end.
        CannedPeer peer(c.answer);
        auto outcome = request(peer.url("/index/hook/on_play?x=1"), 5, "{\"a\":1}");
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_TRUE(outcome->on_poller);
        EXPECT_FALSE(outcome->ex) << outcome->ex.what();
        EXPECT_EQ(outcome->status, c.status);
        EXPECT_EQ(outcome->content, c.content);
        auto req = peer.request();
        EXPECT_EQ(req.rfind("POST /index/hook/on_play?x=1 HTTP/1.1\r\n", 0), 0u) << req;
        EXPECT_NE(req.find("Content-Length: 7\r\n"), std::string::npos) << req;
        EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos) << req;
        EXPECT_EQ(req.substr(req.size() - 7), "{\"a\":1}");
    }
}

TEST(HttpRequester, FailuresEndTheRequestOnceAsTransportErrors) {
    const uint16_t closed_port = uint16_t(test_support::free_port());
    struct Case {
        const char *name;
        std::unique_ptr<CannedPeer> peer;
        std::string url;
        toolkit::ErrCode code;
    };
    // The peers are held by pointer because their thread and mutex make them immovable. All of
    // them listen from here on, each waiting for its own turn in the loop.
    std::vector<Case> cases;
    cases.push_back(
        {"refused", nullptr, "http://127.0.0.1:" + std::to_string(closed_port) + "/", toolkit::Err_refused});
    // Err_other, not Err_refused, is expected: the scheme is to be rejected rather than the
    // connection attempted.
    cases.push_back({"https", nullptr, "https://127.0.0.1:1/", toolkit::Err_other});
    cases.push_back({"not http", nullptr, "ftp://127.0.0.1/", toolkit::Err_other});
    cases.push_back({"blank in url", nullptr, "http://127.0.0.1/a b", toolkit::Err_other});
    // Holding the connection open leaves the time limit as the only way out; the same empty answer
    // without the hold is the Err_eof case below.
    cases.push_back({"silent peer", std::make_unique<CannedPeer>("", true), "", toolkit::Err_timeout});
    cases.push_back({"head never ends", std::make_unique<CannedPeer>("HTTP/1.1 200 OK\r\nA: b\r\n", true), "",
                     toolkit::Err_timeout});
    cases.push_back({"closed before answer", std::make_unique<CannedPeer>(""), "", toolkit::Err_eof});
    // The peer holds the connection, so the error has to come from the bad status and not from a
    // close.
    cases.push_back({"malformed", std::make_unique<CannedPeer>("HTTP/1.1 abc\r\n\r\n", true), "", toolkit::Err_other});
    cases.push_back({"short body", std::make_unique<CannedPeer>("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), "",
                     toolkit::Err_eof});
    // No body byte is ever sent, so the declared length alone must fail the request before the
    // time limit does.
    cases.push_back({"oversized",
                     std::make_unique<CannedPeer>("HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n", true), "",
                     toolkit::Err_other});
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto started = std::chrono::steady_clock::now();
        auto outcome = request(c.peer ? c.peer->url() : c.url, 1);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_TRUE(outcome->on_poller);
        EXPECT_EQ(outcome->ex.getErrCode(), c.code) << outcome->ex.what();
        // one time limit covers connecting and the answer
        EXPECT_LT(took, std::chrono::milliseconds(2500));
    }
}

}  // namespace
