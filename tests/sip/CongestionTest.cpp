// Load shedding: the expected wait of the SIP thread's queue against the tolerance, on the sans-IO
// stack's fake clock, and once as a real overload over loopback UDP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "sip/DialogUsageManager.h"
#include "sip/InviteSession.h"
#include "sip/Log.h"
#include "SentMessages.h"

namespace sip {
namespace {

const Tuple kPeer{UDP, "10.0.0.2", 5060, 0, 1};
const char* kOffer = "v=0\r\ns=Play\r\nt=0 0\r\nm=video 9 RTP/AVP 96\r\n";

std::string request(const std::string& method, const std::string& callId, const std::string& branch,
                    const std::string& toTag = "", const std::string& cseqMethod = "",
                    const std::string& via = "10.0.0.2:5060") {
  return method + " sip:34020000002000000001@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + via + ";branch=z9hG4bK" +
         branch + ";rport\r\nFrom: <sip:34020000001320000001@3402000000>;tag=ft\r\n"
         "To: <sip:34020000002000000001@3402000000>" + (toTag.empty() ? "" : ";tag=" + toTag) +
         "\r\nCall-ID: " + callId + "\r\nCSeq: 1 " + (cseqMethod.empty() ? method : cseqMethod) +
         "\r\nContact: <sip:34020000001320000001@" + via + ">\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// Answers every INVITE with an offer in a 200. Each INVITE and each ACK of a call first takes the
// thread's time in work().
struct Answerer : InviteSessionHandler {
  std::function<void()> work;
  void onNewSession(ServerInviteSessionHandle h, OfferAnswerType, const SipMessage&) override {
    if (work) work();
    h->provideOffer(SdpContents(kOffer));
    h->accept(200);
  }
  void onConnected(InviteSessionHandle, const SipMessage&) override {
    if (work) work();
  }
};

// The stack's log goes to a file of the test for as long as it lives.
class LogFile {
 public:
  LogFile() : path_(::testing::TempDir() + "congestion-" + std::to_string(getpid()) + ".log") {
    std::remove(path_.c_str());
    Log::initialize(Log::File, Log::Warning, "test", path_);
  }
  ~LogFile() {
    Log::initialize(Log::File, Log::None, "test", "");
    std::remove(path_.c_str());
  }
  int count(const std::string& text) const {
    std::ifstream in(path_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }
  std::string text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

TEST(CongestionManager, ExpectedWaitIsTheQueueTimesTheRecentTimePerMessage) {
  GeneralCongestionManager m(GeneralCongestionManager::WAIT_TIME, 200);
  EXPECT_EQ(m.expectedWaitMs(1000), 0u);  // nothing measured yet: nothing shed
  // messages alone take 4 ms each; the idle seconds between them are no service time
  int64_t t = 0;
  for (int i = 0; i < 64; ++i, t += 1000000) {
    m.onDequeued(t, false);
    m.onProcessed(t + 4000);
  }
  EXPECT_EQ(m.expectedWaitMs(50), 200u);
  EXPECT_EQ(m.getRejectionBehavior(50), GeneralCongestionManager::NORMAL);
  EXPECT_EQ(m.getRejectionBehavior(51), GeneralCongestionManager::REJECTING_NEW_WORK);
  EXPECT_EQ(m.getRetryAfter(51), 1u);
  EXPECT_EQ(m.getRetryAfter(1000), 4u);  // 4 s of expected wait
  // a backlog served at 1 ms a message: from one message to the next, over two seconds
  for (int i = 0; i < 2000; ++i, t += 1000) m.onDequeued(t, true);
  EXPECT_EQ(m.expectedWaitMs(50), 50u);
}

TEST(CongestionManager, OneStallOfTheThreadDoesNotMakeTheQueueLookSlow) {
  GeneralCongestionManager m(GeneralCongestionManager::WAIT_TIME, 200);
  int64_t t = 0;
  for (int i = 0; i < 2000; ++i, t += 100) m.onDequeued(t, true);  // 0.1 ms a message
  EXPECT_EQ(m.expectedWaitMs(500), 50u);
  // the thread stalls for 100 ms, 300 messages pile up meanwhile and are then served as fast as before
  t += 100000;
  for (int i = 0; i < 300; ++i, t += 100) {
    m.onDequeued(t, true);
    EXPECT_LT(m.expectedWaitMs(300 - i), 200u) << i;
  }
}

TEST(CongestionManager, RunOfRejectionsEndsAfterAQuietSecondWithinTheTolerance) {
  LogFile log;
  GeneralCongestionManager m(GeneralCongestionManager::WAIT_TIME, 200);
  for (int i = 0; i < 64; ++i) {  // 10 ms per message
    m.onDequeued(i * 10000, false);
    m.onProcessed(i * 10000 + 10000);
  }
  EXPECT_FALSE(m.poll(0, 0));
  m.onRejected(30, 1000000);
  m.onRejected(30, 1500000);
  struct Step {
    int64_t atUs;
    size_t queued;
    bool goesOn;
  };
  for (auto s : std::vector<Step>{{2400000, 0, true},     // 0.9 s after the last rejection
                                  {2600000, 30, true},    // quiet long enough, but still over the tolerance
                                  {2600000, 20, false}})  // quiet and back within it
    EXPECT_EQ(m.poll(s.queued, s.atUs), s.goesOn) << s.atUs << " " << s.queued;
  EXPECT_EQ(log.count("congested: expected wait 300 ms over the tolerance of 200 ms with 30 messages queued"), 1)
      << log.text();
  EXPECT_EQ(log.count("congestion over after 500 ms: 2 new requests answered 503"), 1) << log.text();
  EXPECT_EQ(m.rejectedCount(), 2u);
}

class StackCongestion : public ::testing::Test {
 protected:
  StackCongestion() : dum(stack), congestion(GeneralCongestionManager::WAIT_TIME, 200) {
    auto p = std::make_shared<MasterProfile>();
    p->setUserAgent("gbs");
    dum.setMasterProfile(p);
    dum.setInviteSessionHandler(&answerer);
    dum.start();
    stack.setCongestionManager(&congestion);
  }

  std::vector<std::unique_ptr<SipMessage>> sent() { return sentMessages(stack); }
  // "<code> <method> <Call-ID>" of every response sent, requests as their method.
  std::vector<std::string> responses() {
    std::vector<std::string> out;
    for (auto& m : sent())
      out.push_back(m->isRequest() ? m->method() : std::to_string(m->statusCode()) + " " + m->method() + " " + m->callId());
    return out;
  }

  LogFile log;
  SipStack stack{SipStack::Manual{}};
  DialogUsageManager dum;
  Answerer answerer;
  GeneralCongestionManager congestion;
};

TEST_F(StackCongestion, NewRequestsAreShedPastTheToleranceWhileRunningWorkGoesOn) {
  answerer.work = [this] { stack.spend(20); };  // every INVITE and ACK takes 20 ms of the SIP thread
  // a call that is up before the overload
  stack.inject(request("INVITE", "up", "up"), kPeer);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  std::string upTag = out[0]->to().params().get("tag");
  stack.inject(request("ACK", "up", "upack", upTag), kPeer);

  // INVITEs arrive while the thread is busy; nothing is known of its speed yet, all are taken
  for (int i = 0; i < 62; ++i) stack.receive(request("INVITE", "n" + std::to_string(i), "n" + std::to_string(i)), kPeer);
  EXPECT_TRUE(sent().empty());
  stack.runPosted();
  EXPECT_EQ(sent().size(), 62u);
  EXPECT_EQ(congestion.expectedWaitMs(10), 200u);

  // a flood: the twelfth new INVITE would wait 220 ms and is answered 503 at once, as are later ones
  for (int i = 0; i < 14; ++i) stack.receive(request("INVITE", "f" + std::to_string(i), "f" + std::to_string(i)), kPeer);
  out = sent();
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i]->statusCode(), 503);
    EXPECT_EQ(out[i]->callId(), "f" + std::to_string(11 + i));
    EXPECT_EQ(out[i]->header("Retry-After"), "1");
    EXPECT_FALSE(out[i]->to().params().get("tag").empty());
    EXPECT_EQ(out[i]->topVia().params.get("rport"), "5060");
  }
  ASSERT_EQ(stack.queueSize(), 11u);
  // the ACK of a 503 has nothing to go on with: it is not queued
  stack.receive(request("ACK", "f11", "f11", out[0]->to().params().get("tag")), kPeer);
  EXPECT_EQ(stack.queueSize(), 11u);

  struct Case {
    const char* what;
    std::string text;
    bool shed;
  };
  std::vector<Case> cases = {
      {"retransmission of a queued INVITE", request("INVITE", "f3", "f3"), false},
      {"retransmission of a running INVITE", request("INVITE", "n1", "n1"), false},
      {"ACK of a running call", request("ACK", "n2", "n2ack", "x"), false},
      {"CANCEL of a queued INVITE", request("CANCEL", "f5", "f5"), false},
      {"BYE of a call that is up", request("BYE", "up", "upbye", upTag), false},
      {"MESSAGE outside a dialog", request("MESSAGE", "m", "m"), true},
      {"REGISTER, even with a To tag", request("REGISTER", "r", "r", "x"), true},
      {"OPTIONS", request("OPTIONS", "o", "o"), true},
      {"INVITE of a rejected call, sent again", request("INVITE", "f12", "f12"), true},
  };
  for (auto& c : cases) {
    stack.receive(c.text, kPeer);
    out = sent();
    ASSERT_EQ(out.size(), c.shed ? 1u : 0u) << c.what;
    if (c.shed) {
      EXPECT_EQ(out[0]->statusCode(), 503) << c.what;
    }
  }
  EXPECT_EQ(congestion.rejectedCount(), 7u);

  // the queue is worked off: the taken INVITEs are answered, the in-dialog work is done
  stack.runPosted();
  auto done = responses();
  int invites = 0;
  for (auto& r : done) invites += r.rfind("200 INVITE f", 0) == 0;
  EXPECT_EQ(invites, 11) << ::testing::PrintToString(done);
  for (const char* r : {"200 CANCEL f5", "200 BYE up"})
    EXPECT_EQ(std::count(done.begin(), done.end(), r), 1) << r << ": " << ::testing::PrintToString(done);
  for (auto& r : done) EXPECT_EQ(r.find("503"), std::string::npos) << r;

  // with the queue empty a new INVITE is taken again, and a quiet second ends the run
  stack.inject(request("INVITE", "after", "after"), kPeer);
  EXPECT_EQ(responses(), std::vector<std::string>{"200 INVITE after"});
  EXPECT_EQ(log.count("congestion over"), 0);
  stack.advance(1000);
  EXPECT_EQ(log.count("congested: expected wait 220 ms over the tolerance of 200 ms with 11 messages queued"), 1)
      << log.text();
  EXPECT_EQ(log.count("new requests answered 503"), 1) << log.text();
  EXPECT_EQ(log.count(": 7 new requests answered 503"), 1) << log.text();
}

TEST_F(StackCongestion, DetachedManagerShedsNothing) {
  answerer.work = [this] { stack.spend(20); };
  for (int i = 0; i < 64; ++i) stack.receive(request("INVITE", "n" + std::to_string(i), "n" + std::to_string(i)), kPeer);
  stack.runPosted();
  sent();
  ASSERT_EQ(congestion.expectedWaitMs(30), 600u);
  stack.setCongestionManager(nullptr);
  for (int i = 0; i < 30; ++i) stack.receive(request("INVITE", "f" + std::to_string(i), "f" + std::to_string(i)), kPeer);
  EXPECT_TRUE(sent().empty());
  stack.runPosted();
  EXPECT_EQ(sent().size(), 30u);
}

// A real overload over loopback UDP: a flood of INVITEs to a stack whose handler takes 3 ms each.
// Every INVITE gets a final answer, 200 or 503 with Retry-After; the accepted calls are
// acknowledged and ended while new ones are still shed, and every BYE is answered.
TEST(StackCongestionOverUdp, FloodIsShedAndAcceptedCallsComplete) {
  LogFile log;
  SipStack stack;
  DialogUsageManager dum(stack);
  dum.setMasterProfile(std::make_shared<MasterProfile>());
  Answerer answerer;
  answerer.work = [] {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  dum.setInviteSessionHandler(&answerer);
  GeneralCongestionManager congestion(GeneralCongestionManager::WAIT_TIME, 200);
  stack.setCongestionManager(&congestion);
  int port = stack.getTransportPort(stack.addTransport(UDP, 0, V4, StunEnabled, "127.0.0.1"));
  DumThread thread(dum);
  thread.run();
  stack.run();

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  std::string via = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(uint16_t(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto sendText = [&](const std::string& text) {
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  };
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // 1,000 INVITEs a second for 0.6 s, three times what the handler can take; like any UDP client
  // the test sends a request again every 500 ms until it has its final answer
  const int kCalls = 600;
  std::map<std::string, std::string> unanswered;  // "INVITE|BYE <Call-ID>" -> request
  auto sendRequest = [&](const std::string& key, const std::string& text) {
    unanswered[key] = text;
    sendText(text);
  };
  for (int i = 0; i < kCalls; ++i) {
    std::string id = "c" + std::to_string(i);
    sendRequest("INVITE " + id, request("INVITE", id, id, "", "", via));
    if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::map<std::string, int> finals;  // Call-ID -> first final status of its INVITE
  int accepted = 0, withoutRetryAfter = 0;
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto deadline = now() + std::chrono::seconds(30);
  auto resendAt = now() + std::chrono::milliseconds(500);
  while (!unanswered.empty() && now() < deadline) {
    if (now() >= resendAt) {
      for (auto& [key, text] : unanswered) sendText(text);
      resendAt = now() + std::chrono::milliseconds(500);
    }
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    auto r = MessageParser().parseDatagram(std::string_view(buf, size_t(n)));
    ASSERT_EQ(r.status, MessageParser::Status::Ok);
    auto& m = *r.message;
    if (m.isRequest() || m.statusCode() < 200) continue;
    if (m.method() == "BYE") {
      EXPECT_EQ(m.statusCode(), 200) << m.callId();
      unanswered.erase("BYE " + m.callId());
      continue;
    }
    if (!finals.emplace(m.callId(), m.statusCode()).second) continue;
    unanswered.erase("INVITE " + m.callId());
    std::string tag = m.to().params().get("tag");
    if (m.statusCode() == 503) {
      withoutRetryAfter += !m.exists("Retry-After");
      sendText(request("ACK", m.callId(), m.callId(), tag, "", via));
    } else if (m.statusCode() == 200) {
      ++accepted;
      sendText(request("ACK", m.callId(), m.callId() + "a", tag, "", via));
      std::string bye = request("BYE", m.callId(), m.callId() + "b", tag, "", via);
      sendRequest("BYE " + m.callId(), bye.replace(bye.find("CSeq: 1"), 7, "CSeq: 2"));
    }
  }
  close(fd);
  EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " requests unanswered";
  int shed = 0;
  for (auto& [id, code] : finals) {
    EXPECT_TRUE(code == 200 || code == 503) << id << " " << code;
    shed += code == 503;
  }
  EXPECT_EQ(int(finals.size()), kCalls);
  EXPECT_GT(accepted, 0);
  EXPECT_GT(shed, 0);
  EXPECT_EQ(withoutRetryAfter, 0);

  // every start of shedding is followed by its end once a second has passed without rejections
  for (int i = 0; i < 40 && log.count("congestion over") < log.count("congested: expected wait"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(log.count("congested: expected wait"), 1) << log.text();
  EXPECT_EQ(log.count("congestion over"), log.count("congested: expected wait")) << log.text();
  stack.shutdownAndJoinThreads();
  stack.setCongestionManager(nullptr);
  EXPECT_GE(congestion.rejectedCount(), uint64_t(shed));
}

}  // namespace
}  // namespace sip
