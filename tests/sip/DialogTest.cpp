// Transactions and dialog usages on the sans-IO stack: a fake clock, messages injected as text
// and the sent ones read back.
#include <gtest/gtest.h>

#include <thread>

#include "sip/DialogUsageManager.h"
#include "sip/InviteSession.h"
#include "sip/MessageParser.h"
#include "sip/Usages.h"
#include "SentMessages.h"

namespace sip {
namespace {

// Matches the address and port that request() writes into Via and Contact, so an injected
// message's source agrees with its own headers.
const Tuple kPeer{UDP, "10.0.0.2", 5060, 0, 1};

// One object serves as the handler for invite sessions, pager messages and both sides of
// registration, and logs callbacks as short strings. Tests compare that list to check which
// callbacks ran and in what order.
struct Recorder : InviteSessionHandler, ServerPagerMessageHandler, ServerRegistrationHandler,
                  ClientRegistrationHandler {
  // Selects what onNewSession does. Offer answers an INVITE that has no SDP at once, Hold leaves
  // the call for the test to drive, and the two throwing modes check how an exception turns into a
  // response.
  enum class Mode { Offer, Hold, Throw, ThrowParse };
  Mode mode = Mode::Offer;
  std::vector<std::string> events;
  // Kept after the session ends, so a test can see isValid() turn false.
  ServerInviteSessionHandle server;
  InviteSessionHandle lastInfo;

  // The handle and the "new" event are stored before any throw, so they are there even when the
  // handler fails.
  void onNewSession(ServerInviteSessionHandle h, OfferAnswerType t, const SipMessage&) override {
    server = h;
    events.push_back("new");
    if (mode == Mode::Throw) throw std::runtime_error("handler failed");
    if (mode == Mode::ThrowParse) throw ParseException("bad Subject");
    // An INVITE that brings its own SDP arrives with t other than None and is left unanswered
    // here, even in Offer mode.
    if (mode == Mode::Offer && t == None) {
      h->provideOffer(SdpContents("v=0\r\ns=Play\r\nt=0 0\r\nm=video 9 RTP/AVP 96\r\n"));
      h->accept(200);
    }
  }
  void onOffer(InviteSessionHandle, const SipMessage&, const SdpContents&) override { events.push_back("offer"); }
  // The SDP session name goes into the event, so a body with "s=Answer" is logged as "answer
  // Answer" and shows which SDP reached the handler.
  void onAnswer(InviteSessionHandle, const SipMessage&, const SdpContents& sdp) override {
    events.push_back("answer " + sdp.session().name);
  }
  void onConnected(InviteSessionHandle, const SipMessage&) override { events.push_back("connected"); }
  void onConnected(ClientInviteSessionHandle, const SipMessage&) override { events.push_back("client connected"); }
  void onFailure(ClientInviteSessionHandle, const SipMessage& m) override {
    events.push_back("failure " + std::to_string(m.statusCode()));
  }
  void onStaleCallTimeout(ClientInviteSessionHandle) override { events.push_back("stale"); }
  // The reason is logged as its number, so expected strings are built with std::to_string on the
  // enumerator.
  void onTerminated(InviteSessionHandle, TerminatedReason r, const SipMessage*) override {
    events.push_back("terminated " + std::to_string(r));
  }
  // No response is sent from here: the INFO stays pending until the test calls acceptNIT through
  // lastInfo. A body of exactly "throw" raises instead, to test the error path.
  void onInfo(InviteSessionHandle h, const SipMessage& m) override {
    lastInfo = h;
    events.push_back("info");
    if (m.body() == "throw") throw std::runtime_error("info handler failed");
  }
  // Logs no event, unlike most callbacks here. ValidationBeforeAnyHandler relies on this, because
  // one of its cases is accepted with 200 and it still expects an empty event list.
  void onMessageArrived(ServerPagerMessageHandle h, const SipMessage&) override { h->send(h->accept(200)); }
  // Of the server registration callbacks this alone logs, so a single "reg add" shows that one
  // REGISTER was taken as a new binding.
  void onAdd(ServerRegistrationHandle h, const SipMessage&) override {
    events.push_back("reg add");
    h->accept(200);
  }
  void onRefresh(ServerRegistrationHandle h, const SipMessage&) override { h->accept(200); }
  void onRemove(ServerRegistrationHandle h, const SipMessage&) override { h->accept(200); }
  void onRemoveAll(ServerRegistrationHandle h, const SipMessage&) override { h->accept(200); }
  void onQuery(ServerRegistrationHandle h, const SipMessage&) override { h->accept(200); }
  void onSuccess(ClientRegistrationHandle, const SipMessage&) override { events.push_back("registered"); }
  void onRemoved(ClientRegistrationHandle, const SipMessage&) override {}
  int onRequestRetry(ClientRegistrationHandle, int, const SipMessage&) override { return 5; }
  void onFailure(ClientRegistrationHandle, const SipMessage&) override {}
};

// Digest check for REGISTER that answers with 401, not 407, since proxy mode is off. The name
// hides the header type of the enclosing namespace inside this file's unnamed one, which is why
// the tests spell that type sip::Auth.
class Auth : public ServerAuthManager {
 public:
  using ServerAuthManager::ServerAuthManager;
  bool proxyAuthenticationMode() const override { return false; }
  bool requiresChallenge(const SipMessage& m) override { return m.method() == "REGISTER"; }
  // Must name a realm that isMyRealm accepts; otherwise credentials computed from our own
  // challenge would count as foreign.
  Data getChallengeRealm(const SipMessage&) override { return "3402000000"; }
  bool isMyRealm(const Data& r) override { return r == "3402000000"; }
  // Each user has the password "secret". The result is the hash of user:realm:password, not the
  // password itself, and it is posted to the usage manager with the token unchanged instead of
  // being returned from this call.
  void requestCredential(const Data& user, const Data& realm, const SipMessage&, const Data& token) override {
    dum_.post(new UserAuthInfo(user, realm, md5Hex(user + ":" + realm + ":secret"), token));
  }
};

// The stack runs in manual mode: time moves when a test calls advance(), and work posted from
// another thread waits for runPosted(). A test can therefore inject a message and read the reply
// on the next line, without sleeping.
class DialogTest : public ::testing::Test {
 protected:
  DialogTest() : dum(stack) {
    // T1 is static and the other SIP timers derive from it. With 100 ms, T2 is 800 ms and the 64
    // T1 timeout is 6.4 s, the numbers the retransmission test counts on.
    Timer::resetT1(100);
    auto p = std::make_shared<MasterProfile>();
    p->clearSupportedMethods();
    // The order matters: the 405 case in ValidationBeforeAnyHandler compares the Allow header with
    // this exact sequence. The defaults are cleared first so that nothing else appears in it.
    for (const char* m : {"REGISTER", "INVITE", "BYE", "MESSAGE", "ACK", "INFO", "CANCEL"}) p->addSupportedMethod(m);
    // Body types are allowed per method, so a type accepted in MESSAGE is not thereby accepted in
    // INFO.
    p->addSupportedMimeType("MESSAGE", Mime("Application", "MANSCDP+xml"));
    p->addSupportedMimeType("INFO", Mime("Application", "MANSRTSP"));
    p->clearSupportedEncodings();
    p->addSupportedEncoding("GB2312");
    // With no option tags left, a Require header naming 100rel or timer is refused with 420.
    p->clearSupportedOptionTags();
    p->clearSupportedSchemes();
    p->addSupportedScheme("sip");
    p->setUserAgent("gbs");
    // In seconds. ClientInviteAcksAnswersAndCancelsStaleCalls expects silence at 9999 ms and the
    // CANCEL at 10000 ms.
    p->setDefaultStaleCallTime(10);
    p->setDefaultFrom(NameAddr("sip:34020000002000000001@3402000000"));
    // Used to answer a challenge for this realm. The user name comes from here and not from the
    // address being registered, as the client registration test shows.
    p->setDigestCredential("3402000000", "34020000002000000001", "secret");
    dum.setMasterProfile(p);
    dum.setInviteSessionHandler(&rec);
    dum.setServerPagerMessageHandler(&rec);
    dum.setServerRegistrationHandler(&rec);
    dum.setClientRegistrationHandler(&rec);
    dum.setClientAuthManager(std::make_shared<ClientAuthManager>());
    dum.setRegistrationPersistenceManager(&db);
    dum.start();
  }
  // T1 outlives the fixture because it is static, so it is set back to 500 ms for whatever test
  // runs next in the process.
  ~DialogTest() override { Timer::resetT1(500); }

  // Builds a request from the peer. Call-ID and From tag are fixed, so toTag decides whether it
  // belongs to a dialog: empty leaves the tag out. Each new transaction needs its own branch,
  // while a CANCEL must reuse the branch of its INVITE. Lines in extra must end with CRLF, because
  // Content-Length follows directly.
  static std::string request(const std::string& method, const std::string& extra = "", const std::string& body = "",
                             const std::string& toTag = "", int cseq = 1, const std::string& branch = "b1") {
    return method + " sip:34020000002000000001@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK" +
           branch + "\r\nFrom: <sip:34020000001320000001@3402000000>;tag=ft\r\nTo: <sip:34020000002000000001@3402000000>" +
           (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: call-1\r\nCSeq: " + std::to_string(cseq) + " " +
           method + "\r\nContact: <sip:34020000001320000001@10.0.0.2:5060>\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // Takes the messages out of the stack, so each call returns what was sent since the previous one
  // and an empty result means silence in between.
  std::vector<std::unique_ptr<SipMessage>> sent() { return sentMessages(stack); }
  // A request becomes its method, such as "BYE", and a response its code and method, such as "200
  // BYE". This drains the sent messages just as sent() does.
  std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (auto& m : sent()) out.push_back(m->isRequest() ? m->method() : std::to_string(m->statusCode()) + " " + m->method());
    return out;
  }
  // Answers an INVITE with 200 and returns the local tag.
  std::string answered() {
    // Needs Mode::Offer, where the handler offers SDP and accepts within the inject call, so the
    // 200 can be read at once.
    stack.inject(request("INVITE"), kPeer);
    auto out = sent();
    // ASSERT_EQ cannot be used in a function that returns a value, so a failure is recorded and an
    // empty tag returned.
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? "" : out[0]->to().params().get("tag");
  }

  // Declared before dum, which is constructed from it and must be destroyed before it.
  SipStack stack{SipStack::Manual{}};
  DialogUsageManager dum;
  Recorder rec;
  InMemoryRegistrationDatabase db;
};

TEST_F(DialogTest, OfferIn200IsRetransmittedUntilAckTimeoutThenBye) {
  auto tag = answered();
  std::vector<int64_t> at;
  // answered() has already taken the first 200, so the loop sees the repeats alone. No ACK is
  // injected, and 6500 ms runs just past 64 T1 = 6400 ms.
  for (int ms = 0; ms < 6500; ms += 10) {
    stack.advance(10);
    for (auto& m : sent()) {
      if (m->isResponse() && m->statusCode() == 200) at.push_back(stack.now());
      // The BYE is stored as a negative time to tell it from the 200s. Once the last entry is
      // negative this test fails, so retransmissions of the BYE are not recorded.
      if (m->isRequest() && (at.empty() || at.back() > 0)) {
        EXPECT_EQ(m->method(), "BYE");
        // The peer's From tag becomes the To tag, because the request now runs in the opposite
        // direction.
        EXPECT_EQ(m->to().params().get("tag"), "ft");
        at.push_back(-stack.now());
      }
    }
  }
  // 0.1, 0.2, 0.4, 0.8, 0.8 s ... then BYE at 64 T1
  ASSERT_GE(at.size(), 6u);
  // The sums of the intervals: 100, then +200 = 300, +400 = 700, +800 = 1500. From there the
  // interval stays at T2 = 800, which gives 2300.
  EXPECT_EQ(std::vector<int64_t>(at.begin(), at.begin() + 5), (std::vector<int64_t>{100, 300, 700, 1500, 2300}));
  EXPECT_EQ(at.back(), -6400);
  EXPECT_EQ(rec.events.back(), "terminated " + std::to_string(InviteSessionHandler::Timeout));
  // Nobody answers the BYE, yet the usage is already gone: the session does not wait for that
  // response.
  EXPECT_EQ(dum.usageCount(), 0u);
}

TEST_F(DialogTest, AnswerTakenFromAckAndEndAfterAckSendsBye) {
  auto tag = answered();
  rec.server->end();  // answered, not yet acknowledged: BYE waits for the ACK
  EXPECT_TRUE(sent().empty());
  // The 200 carried the offer, so the SDP in the ACK is the answer. The ACK for a 200 has a branch
  // of its own but keeps the CSeq number of the INVITE.
  stack.inject(request("ACK", "Content-Type: application/sdp\r\n", "v=0\r\ns=Answer\r\nm=video 5 RTP/AVP 96\r\n", tag,
                       1, "ack"),
               kPeer);
  EXPECT_EQ(codes(), std::vector<std::string>{"BYE"});
  // The answer and the connected callback are still delivered although end() was called earlier;
  // the termination comes after them.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"new", "answer Answer", "connected",
                                                  "terminated " + std::to_string(InviteSessionHandler::LocalBye)}));
}

TEST_F(DialogTest, TryingAfter80msThenCancelGives200And487) {
  rec.mode = Recorder::Mode::Hold;
  stack.inject(request("INVITE"), kPeer);
  // The handler holds the call, so the only thing that can go out is the automatic 100, due at
  // exactly 80 ms.
  stack.advance(79);
  EXPECT_TRUE(sent().empty());
  stack.advance(1);
  EXPECT_EQ(codes(), std::vector<std::string>{"100 INVITE"});
  // Uses the default branch "b1", the same as the INVITE, which is how the two are matched. The
  // CANCEL gets its own 200, and the INVITE is then finished with 487.
  stack.inject(request("CANCEL", "", "", "", 1), kPeer);
  EXPECT_EQ(codes(), (std::vector<std::string>{"200 CANCEL", "487 INVITE"}));
  EXPECT_EQ(rec.events.back(), "terminated " + std::to_string(InviteSessionHandler::RemoteCancel));
  EXPECT_FALSE(rec.server.isValid());
  // a CANCEL for nothing
  stack.inject(request("CANCEL", "", "", "", 1, "other"), kPeer);
  // Branch "other" belongs to no INVITE, so there is nothing to cancel.
  EXPECT_EQ(codes(), std::vector<std::string>{"481 CANCEL"});
}

TEST_F(DialogTest, AnswerFromAnotherThreadIsPostedToTheSipThread) {
  rec.mode = Recorder::Mode::Hold;
  stack.inject(request("INVITE", "Content-Type: application/sdp\r\n", "v=0\r\ns=Play\r\nm=video 5 RTP/AVP 96\r\n"),
               kPeer);
  ASSERT_EQ(rec.events, (std::vector<std::string>{"new", "offer"}));
  // The handle is captured by value, so the thread has its own copy. It is joined before the check
  // below, so an empty sent() proves that the calls were deferred and not merely slow.
  std::thread other([h = rec.server] {
    h->provideAnswer(SdpContents("v=0\r\ns=Answer\r\nm=video 7 RTP/AVP 96\r\n"));
    h->accept(200);
  });
  other.join();
  EXPECT_TRUE(sent().empty());  // nothing happens off the SIP thread
  // Runs the posted offer/answer work and the accept on this thread; together they produce one 200
  // that carries the answer.
  stack.runPosted();
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->statusCode(), 200);
  EXPECT_NE(out[0]->body().find("s=Answer"), std::string::npos);
}

TEST_F(DialogTest, SecondInfoWhileFirstIsPendingGets500WithRetryAfter) {
  auto tag = answered();
  stack.inject(request("ACK", "", "", tag, 1, "ack"), kPeer);
  std::string info = "Content-Type: Application/MANSRTSP\r\n";
  // onInfo does not respond, so this request is still open when the next INFO arrives with a
  // higher CSeq and a new branch.
  stack.inject(request("INFO", info, "PLAY RTSP/1.0\r\n", tag, 2, "i1"), kPeer);
  stack.inject(request("INFO", info, "PLAY RTSP/1.0\r\n", tag, 3, "i2"), kPeer);
  auto out = sent();
  // The one message is the refusal of the second INFO; the first has had no response yet.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->statusCode(), 500);
  EXPECT_TRUE(out[0]->exists("Retry-After"));
  // Completes the INFO that was still pending.
  rec.lastInfo->acceptNIT(200);
  EXPECT_EQ(codes(), std::vector<std::string>{"200 INFO"});
  // an in-dialog MESSAGE the handler leaves alone is still answered
  stack.inject(request("MESSAGE", "Content-Type: Application/MANSCDP+xml\r\n", "<a/>", tag, 4, "m1"), kPeer);
  EXPECT_EQ(codes(), std::vector<std::string>{"200 MESSAGE"});
  // a re-INVITE keeps the session and answers the same SDP
  stack.inject(request("INVITE", "", "", tag, 5, "re"), kPeer);
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->statusCode(), 200);
  // The re-INVITE had no SDP, so the 200 repeats the body offered when the call was set up.
  EXPECT_NE(out[0]->body().find("s=Play"), std::string::npos);
  // BYE from the peer
  stack.inject(request("BYE", "", "", tag, 6, "bye"), kPeer);
  EXPECT_EQ(codes(), std::vector<std::string>{"200 BYE"});
  EXPECT_EQ(rec.events.back(), "terminated " + std::to_string(InviteSessionHandler::RemoteBye));
  // Same tags and Call-ID with a new branch and CSeq: a new transaction for a dialog that no
  // longer exists, hence 481.
  stack.inject(request("BYE", "", "", tag, 7, "bye2"), kPeer);
  EXPECT_EQ(codes(), std::vector<std::string>{"481 BYE"});
}

TEST_F(DialogTest, ValidationBeforeAnyHandler) {
  // An empty header field means that only the status code is compared.
  struct Case {
    std::string text;
    std::string code;
    std::string header;
    std::string value;
  };
  // "MESSAGE " is 8 characters long, so replace(8, 3, "tel") swaps the scheme of the Request-URI
  // and nothing else. The case expecting 200 differs from the configured type and encoding in
  // letter case alone, which shows that both are compared without regard to case.
  const Case cases[] = {
      {request("OPTIONS"), "405", "Allow", "REGISTER, INVITE, BYE, MESSAGE, ACK, INFO, CANCEL"},
      {std::string(request("MESSAGE")).replace(8, 3, "tel"), "416", "", ""},
      {request("MESSAGE", "Require: 100rel\r\n"), "420", "Unsupported", "100rel"},
      {request("MESSAGE", "Content-Type: text/plain\r\n", "x"), "415", "Accept", "Application/MANSCDP+xml"},
      {request("MESSAGE", "Content-Type: Application/MANSCDP+xml\r\nContent-Encoding: gzip\r\n", "x"), "415",
       "Accept-Encoding", "GB2312"},
      {request("INFO"), "481", "", ""},
      {request("BYE"), "481", "", ""},
      {request("MESSAGE", "Content-Type: application/manscdp+XML\r\nContent-Encoding: gb2312\r\n", "x"), "200", "",
       ""},
      {request("INVITE", "Content-Type: application/sdp\r\n", "garbage"), "400", "", ""},
      {request("INVITE", "Require: timer\r\n"), "420", "", ""},
  };
  int n = 0;
  for (auto& c : cases) {
    stack.inject(c.text, Tuple{UDP, "10.0.0.2", 5060, 0, 1});
    auto out = sent();
    ASSERT_EQ(out.size(), 1u) << c.text;
    EXPECT_EQ(std::to_string(out[0]->statusCode()), c.code) << c.text;
    if (!c.header.empty()) {
      // The header may come back as several values, so they are joined with ", " before comparing
      // with the single expected string.
      std::string joined;
      for (auto& v : out[0]->headers(c.header)) joined += (joined.empty() ? "" : ", ") + v;
      EXPECT_EQ(joined, c.value) << c.text;
    }
    stack.advance(100000);  // let transactions end so the next case is new
    // Discards what went out during the jump, such as repeats of an INVITE rejection that was
    // never acknowledged, so the next case starts with an empty list.
    sent();
    ++n;
  }
  // Holds although one MESSAGE was accepted, since onMessageArrived logs nothing.
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(DialogTest, HandlerExceptionsStillAnswerTheRequest) {
  // A ParseException blames the request and gives 400; other exceptions give 500.
  const std::pair<Recorder::Mode, std::string> cases[] = {{Recorder::Mode::Throw, "500 INVITE"},
                                                          {Recorder::Mode::ThrowParse, "400 INVITE"}};
  int n = 0;
  for (auto& [mode, expected] : cases) {
    rec.mode = mode;
    // The branches "t0" and "t1" make each INVITE a new transaction; with the same branch the
    // second would look like a retransmission.
    stack.inject(request("INVITE", "", "", "", 1, "t" + std::to_string(n++)), kPeer);
    EXPECT_EQ(codes(), std::vector<std::string>{expected});
    // The half-built session must not survive the failed handler.
    EXPECT_EQ(dum.usageCount(), 0u);
  }
  rec.mode = Recorder::Mode::Offer;
  // out.at(0) throws if nothing was sent, so a missing 200 fails the test instead of reading past
  // the end of the vector.
  std::string tag = [&] {
    stack.inject(request("INVITE", "", "", "", 1, "t9"), kPeer);
    auto out = sent();
    return out.at(0)->to().params().get("tag");
  }();
  stack.inject(request("INFO", "Content-Type: Application/MANSRTSP\r\n", "throw", tag, 2, "i"), kPeer);
  EXPECT_EQ(codes(), std::vector<std::string>{"500 INFO"});
}

TEST_F(DialogTest, DigestChallengeAndVerify) {
  auto auth = std::make_shared<Auth>(dum);
  dum.setServerAuthManager(auth);
  // Call-ID and CSeq stay the same between calls, so each one needs a new branch to be handled as
  // a new transaction.
  auto reg = [&](const std::string& authz, const std::string& branch) {
    stack.inject(request("REGISTER", authz.empty() ? "" : "Authorization: " + authz + "\r\n", "", "", 1, branch),
                 kPeer);
    auto out = sent();
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? std::unique_ptr<SipMessage>() : std::move(out[0]);
  };
  auto challenge = reg("", "r1");
  ASSERT_EQ(challenge->statusCode(), 401);
  sip::Auth c = sip::Auth::parse(challenge->header("WWW-Authenticate"));
  EXPECT_EQ(c.get("realm"), "3402000000");
  EXPECT_EQ(c.get("algorithm"), "MD5");
  ASSERT_FALSE(c.get("nonce").empty());
  // Computes the credentials as a client would. The response is set last because digestResponse
  // works on the fields filled in before it, including the nonce from the challenge.
  auto answer = [&](const std::string& password, const std::string& realm) {
    sip::Auth a;
    a.scheme = "Digest";
    a.set("username", "34020000001320000001");
    a.set("realm", realm);
    a.set("nonce", c.get("nonce"));
    a.set("uri", "sip:34020000002000000001@10.0.0.1");
    a.set("response", digestResponse(md5Hex("34020000001320000001:" + realm + ":" + password), "REGISTER",
                                     "sip:34020000002000000001@10.0.0.1", a));
    return a.toString();
  };
  EXPECT_EQ(reg(answer("secret", "3402000000"), "r2")->statusCode(), 200);
  EXPECT_EQ(rec.events, std::vector<std::string>{"reg add"});
  // The binding is stored under the address in To, not under the user that signed the request.
  EXPECT_EQ(db.getContacts("sip:34020000002000000001@3402000000").size(), 1u);
  // A wrong password for our realm is refused with 403. Credentials for another realm are treated
  // as if none were given and get a new 401, and an unclosed quote is a malformed header, so 400.
  EXPECT_EQ(reg(answer("wrong", "3402000000"), "r3")->statusCode(), 403);
  EXPECT_EQ(reg(answer("secret", "other"), "r4")->statusCode(), 401);
  EXPECT_EQ(reg("Digest username=\"x", "r5")->statusCode(), 400);
  // other methods are not challenged
  stack.inject(request("MESSAGE", "Content-Type: Application/MANSCDP+xml\r\n", "<a/>", "", 1, "m"), kPeer);
  EXPECT_EQ(codes(), std::vector<std::string>{"200 MESSAGE"});
}

TEST_F(DialogTest, ClientInviteAcksAnswersAndCancelsStaleCalls) {
  // The null second argument means no SDP, so the INVITE goes out without an offer and the peer
  // makes one in its 200.
  auto invite = dum.makeInviteSession(NameAddr("sip:34020000001320000001@10.0.0.2:5060"), nullptr);
  dum.send(invite);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  // Points into out, so it must not be used after out is assigned again below.
  auto& inv = *out[0];
  EXPECT_EQ(inv.method(), "INVITE");
  EXPECT_EQ(inv.header("User-Agent"), "gbs");
  // no final response within 10 s of sending: CANCEL
  stack.inject("SIP/2.0 180 Ringing\r\nVia: " + inv.header("Via") + "\r\nFrom: " + inv.header("From") + "\r\nTo: " +
                   inv.header("To") + ";tag=rt\r\nCall-ID: " + inv.callId() + "\r\nCSeq: 1 INVITE\r\n\r\n",
               kPeer);
  // The 180 does not stop the stale timer. It is needed here because SIP permits a CANCEL only
  // after a provisional response.
  stack.advance(9999);
  EXPECT_TRUE(sent().empty());
  stack.advance(1);
  EXPECT_EQ(codes(), std::vector<std::string>{"CANCEL"});
  EXPECT_EQ(rec.events[0], "stale");

  // a second call answered 200 with an offer: ACK goes out at once, with no body
  rec.events.clear();
  dum.send(dum.makeInviteSession(NameAddr("sip:34020000001320000001@10.0.0.2:5060"), nullptr));
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  auto& inv2 = *out[0];
  stack.inject("SIP/2.0 200 OK\r\nVia: " + inv2.header("Via") + "\r\nFrom: " + inv2.header("From") + "\r\nTo: " +
                   inv2.header("To") + ";tag=rt2\r\nCall-ID: " + inv2.callId() +
                   "\r\nCSeq: 1 INVITE\r\nContact: <sip:d@10.0.0.2:5062>\r\nContent-Type: application/sdp\r\n"
                   "Content-Length: 28\r\n\r\nv=0\r\ns=Dev\r\nm=video 1 RTP/AVP\r\n",
               kPeer);
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->method(), "ACK");
  // The ACK goes to the Contact of the 200, port 5062, and not to port 5060 that the INVITE was
  // sent to.
  EXPECT_EQ(out[0]->requestUri().port(), 5062);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"offer", "client connected"}));
}

TEST_F(DialogTest, ClientRegistrationAnswersChallengeAndRefreshes) {
  auto reg = dum.makeRegistration(NameAddr("sip:34020000002000000002@10.0.0.2:5060"));
  reg->setHeader("Expires", "100");
  dum.send(reg);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  // Copies Via, From, Call-ID and CSeq from the request, which is what ties the response to its
  // transaction. Each line in extra must end with CRLF, since the empty line follows it.
  auto respond = [&](const SipMessage& r, const std::string& status, const std::string& extra) {
    stack.inject("SIP/2.0 " + status + "\r\nVia: " + r.header("Via") + "\r\nFrom: " + r.header("From") + "\r\nTo: " +
                     r.header("To") + ";tag=x\r\nCall-ID: " + r.callId() + "\r\nCSeq: " + r.header("CSeq") + "\r\n" +
                     extra + "\r\n",
                 kPeer);
  };
  respond(*out[0], "401 Unauthorized", "WWW-Authenticate: Digest realm=\"3402000000\", nonce=\"n1\"\r\n");
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  sip::Auth a = sip::Auth::parse(out[0]->header("Authorization"));
  EXPECT_EQ(a.get("username"), "34020000002000000001");
  // Recomputed from the configured password and the uri the client itself sent, so the check does
  // not depend on how that uri was chosen.
  EXPECT_EQ(a.get("response"),
            digestResponse(md5Hex("34020000002000000001:3402000000:secret"), "REGISTER", a.get("uri"), a));
  // The retry with credentials is a new request, so its CSeq is one higher than that of the first
  // REGISTER.
  EXPECT_EQ(out[0]->cseq().sequence, 2u);
  respond(*out[0], "200 OK", "Expires: 100\r\n");
  EXPECT_EQ(rec.events, std::vector<std::string>{"registered"});
  // With Expires 100 the refresh is due 90000 ms after the 200, 10 s before the binding runs out;
  // 89999 ms must still be too early.
  stack.advance(89999);
  for (auto& m : sent()) EXPECT_NE(m->method(), "REGISTER");
  stack.advance(1);
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->method(), "REGISTER");
}

// Server subscriptions, client subscriptions and outgoing pager messages share one event list, so
// a single comparison at the end checks the order across the three.
struct Subscriptions : ServerSubscriptionHandler, ClientSubscriptionHandler, ClientPagerMessageHandler {
  std::vector<std::string> events;
  void onNewSubscription(ServerSubscriptionHandle h, const SipMessage&) override {
    events.push_back("subscribed");
    // accept comes before notify so that the 200 goes out ahead of the NOTIFY, the order in which
    // the test reads them.
    h->accept(200);
    PlainContents body("<Notify/>", Mime("Application", "MANSCDP+xml"));
    h->notify(&body);
  }
  void onTerminated(ServerSubscriptionHandle) override { events.push_back("server ended"); }
  void onUpdateActive(ClientSubscriptionHandle, const SipMessage& n) override { events.push_back("notify " + n.body()); }
  void onTerminated(ClientSubscriptionHandle, const SipMessage*) override { events.push_back("client ended"); }
  void onSuccess(ClientPagerMessageHandle, const SipMessage& r) override {
    events.push_back("paged " + std::to_string(r.statusCode()));
  }
  // The undelivered body is handed back with ownership. A null pointer is logged as empty text.
  void onFailure(ClientPagerMessageHandle, const SipMessage& r, std::unique_ptr<Contents> c) override {
    events.push_back("page failed " + std::to_string(r.statusCode()) + " " + (c ? c->getBodyData() : ""));
  }
};

TEST_F(DialogTest, SubscriptionsAndPagerBothWays) {
  // The fixture's profile lists neither method, and an unlisted method is refused with 405.
  dum.getMasterProfile()->addSupportedMethod("SUBSCRIBE");
  dum.getMasterProfile()->addSupportedMethod("NOTIFY");
  dum.getMasterProfile()->addSupportedMimeType("NOTIFY", Mime("Application", "MANSCDP+xml"));
  Subscriptions subs;
  // Handlers are looked up by the name in the Event header. "Alarm" is never added, which is why
  // that SUBSCRIBE gets 489.
  dum.addServerSubscriptionHandler("Catalog", &subs);
  dum.addClientSubscriptionHandler("Catalog", &subs);
  dum.setClientPagerMessageHandler(&subs);
  // in: accepted, then a NOTIFY in the new dialog; an unknown event gets 489
  stack.inject(request("SUBSCRIBE", "Event: Catalog\r\nExpires: 60\r\n"), kPeer);
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->statusCode(), 200);
  EXPECT_EQ(out[0]->header("Expires"), "60");
  EXPECT_EQ(out[1]->method(), "NOTIFY");
  EXPECT_EQ(out[1]->header("Subscription-State"), "active;expires=60");
  // The same local tag in both messages shows that the NOTIFY runs in the dialog the 200 created.
  EXPECT_EQ(out[1]->from().params().get("tag"), out[0]->to().params().get("tag"));
  stack.inject(request("SUBSCRIBE", "Event: Alarm\r\n", "", "", 1, "s2"), kPeer);
  EXPECT_EQ(codes(), std::vector<std::string>{"489 SUBSCRIBE"});
  stack.advance(60000);  // the subscription expires: a final NOTIFY
  bool terminated = false;
  // The first NOTIFY was never answered, so repeats of it may be in the list too. The loop
  // therefore looks for any request whose state begins with "terminated" and does not rely on a
  // count.
  for (auto& m : sent())
    if (m->isRequest() && m->header("Subscription-State").rfind("terminated", 0) == 0) terminated = true;
  EXPECT_TRUE(terminated);

  // out: SUBSCRIBE, 200, NOTIFY answered and reported, NOTIFY terminated ends it
  dum.send(dum.makeSubscription(NameAddr("sip:34020000001320000001@10.0.0.2:5060"), "Catalog", 3600));
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  // Moved out so that it outlives the next assignment to out; the notify lambda still reads its
  // headers later.
  auto sub = std::move(out[0]);
  auto respond = "SIP/2.0 200 OK\r\nVia: " + sub->header("Via") + "\r\nFrom: " + sub->header("From") + "\r\nTo: " +
                 sub->header("To") + ";tag=dev\r\nCall-ID: " + sub->callId() + "\r\nCSeq: 1 SUBSCRIBE\r\nExpires: 3600\r\n\r\n";
  stack.inject(respond, kPeer);
  // From carries the tag "dev" given in the 200, and To is our own From with its tag, so both
  // requests match the subscription's dialog. The branch is built from cseq, which keeps them
  // separate transactions. The body is four characters and a newline, hence length 5.
  auto notify = [&](const std::string& state, int cseq) {
    return "NOTIFY sip:34020000002000000001@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKn" +
           std::to_string(cseq) + "\r\nFrom: <sip:34020000001320000001@3402000000>;tag=dev\r\nTo: " + sub->header("From") +
           "\r\nCall-ID: " + sub->callId() + "\r\nCSeq: " + std::to_string(cseq) +
           " NOTIFY\r\nEvent: Catalog\r\nSubscription-State: " + state +
           "\r\nContent-Type: Application/MANSCDP+xml\r\nContent-Length: 5\r\n\r\n<a/>\n";
  };
  stack.inject(notify("active", 1), kPeer);
  // This one also carries a body, but the event list below has a single "notify" entry: the final
  // NOTIFY is reported as the end of the subscription.
  stack.inject(notify("terminated", 2), kPeer);
  EXPECT_EQ(codes(), (std::vector<std::string>{"200 NOTIFY", "200 NOTIFY"}));

  // pager out: MESSAGE with the body, then success; a 404 reports the body back
  auto pager = dum.makePagerMessage(NameAddr("sip:34020000001320000001@10.0.0.2:5060"));
  pager->page(std::make_unique<PlainContents>("<Query/>", Mime("Application", "MANSCDP+xml")));
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->body(), "<Query/>");
  EXPECT_EQ(out[0]->header("Content-Type"), "Application/MANSCDP+xml");
  auto answer = [&](const SipMessage& m, const std::string& status) {
    stack.inject("SIP/2.0 " + status + "\r\nVia: " + m.header("Via") + "\r\nFrom: " + m.header("From") + "\r\nTo: " +
                     m.header("To") + ";tag=x\r\nCall-ID: " + m.callId() + "\r\nCSeq: " + m.header("CSeq") + "\r\n\r\n",
                 kPeer);
  };
  answer(*out[0], "200 OK");
  // The same handle can send again once the first MESSAGE has been answered.
  pager->page(std::make_unique<PlainContents>("<Again/>", Mime("Application", "MANSCDP+xml")));
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  answer(*out[0], "404 Not Found");
  EXPECT_EQ(subs.events, (std::vector<std::string>{"subscribed", "server ended", "notify <a/>\n", "client ended",
                                                   "paged 200", "page failed 404 <Again/>"}));
}

TEST_F(DialogTest, MalformedRequestIsAnswered400OnTheWire) {
  // From lacks its closing bracket, but the Via can still be read, so the parser has what it needs
  // to build a 400. No handler is involved.
  stack.inject("MESSAGE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKm\r\nFrom: <sip:x@y\r\n"
               "To: <sip:a@b>\r\nCall-ID: c\r\nCSeq: 1 MESSAGE\r\n\r\n",
               kPeer);
  auto out = stack.takeSent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text.rfind("SIP/2.0 400", 0), 0u);
  EXPECT_EQ(out[0].dest.address, "10.0.0.2");
}

}  // namespace
}  // namespace sip
