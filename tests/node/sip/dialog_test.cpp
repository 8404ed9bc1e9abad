// The dialog layer on the stack's sans-IO core: requests are injected as a peer would send them,
// answers are read back from what the stack would have sent, time moves by hand.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "sip/GbsDialog.h"
#include "sip/GbsSipStack.h"
#include "sip/Log.h"
#include "sip/MessageParser.h"
#include "sip/Timer.h"

namespace {

// Plays whole SIP exchanges against the dialog layer and compares both what goes out and which
// callbacks run. The fixture's send() writes a peer request and injects it; sent() collects and
// parses the stack's output and empties it, and final_response() and sent_request() build on that,
// so a bare sent() in a test throws away messages that the next check must not see. TestDialog and
// TestSession play the application: they record the calls they get and let a test choose the
// outcome. The last two tests leave the manual stack and use a real port and a running stack.
const char* const kUser = "34020000002000000001";
const char* const kRealm = "3402000000";
const char* const kPassword = "secret";
const char* const kOffer =
    "v=0\r\no=34020000002000000001 0 0 IN IP4 10.0.0.1\r\ns=Play\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
    "m=video 30000 RTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\ny=0100000001\r\n";
// Matches the offer above: the node offers to receive, so the peer answers with sendonly.
const char* const kPeerSdp =
    "v=0\r\no=34020000001320000001 0 0 IN IP4 10.0.0.2\r\ns=Play\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
    "m=video 15060 RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\n";

// A call session that records what the dialog layer asks of it.
class TestSession : public GbsInviteSession {
public:
    // EndDialog ends the call through the handle, which sends a BYE. ForgetOnly reports false and
    // leaves the dialog open, so later requests arrive in a dialog that has no session.
    enum class Close { EndDialog, ForgetOnly };

    bool close() override {
        // Counted before the early return, so a close that does nothing still shows up in the
        // number.
        ++closes;
        if (close_mode == Close::ForgetOnly || !handle.isValid()) return false;
        handle->end();
        // Clearing the handle makes a second close() return false and not end the same dialog
        // again.
        handle = {};
        return true;
    }
    void onServerNewSession(sip::ServerInviteSessionHandle h, const sip::SipMessage& invite) override {
        events.push_back("new");
        // The event and the handle are stored before on_new runs, because on_new may throw and the
        // record must be there all the same.
        handle = h;
        if (on_new) on_new(h, invite);
    }
    void onClientNewSession(sip::ClientInviteSessionHandle h, const sip::SipMessage&) override {
        events.push_back("client new");
        handle = h;
    }
    void onClientConnected(sip::ClientInviteSessionHandle, const sip::SipMessage&) override {
        events.push_back("client connected");
    }
    void onServerConnected(sip::InviteSessionHandle, const sip::SipMessage&) override { events.push_back("ack"); }
    void onInviteTerminated(sip::InviteSessionHandle, sip::InviteSessionHandler::TerminatedReason reason,
                            const sip::SipMessage*) override {
        events.push_back("terminated " + std::to_string(reason));
    }
    void onInfo(sip::InviteSessionHandle h, const sip::SipMessage& info) override {
        events.push_back("info");
        // A throw from on_info leaves before the base handler is reached, so the answer is then up
        // to the dialog layer. Without on_info the base handler deals with the request alone.
        if (on_info) on_info(h, info);
        GbsInviteSession::onInfo(h, info);
    }

    std::function<void(sip::ServerInviteSessionHandle, const sip::SipMessage&)> on_new;
    std::function<void(sip::InviteSessionHandle, const sip::SipMessage&)> on_info;
    Close close_mode = Close::EndDialog;
    sip::InviteSessionHandle handle;
    std::vector<std::string> events;
    int closes = 0;
};

class TestDialog : public GbsDialog {
public:
    explicit TestDialog(sip::SipStack& stack) : GbsDialog(stack) {}

    bool onMessageRequest(const sip::SipMessage&) override { return message_answer; }
    // Without next_session the base class decides, which ends in a 480 for the caller. With one,
    // handle_id has to be set before returning, as it is the key the tests later pass to
    // removeInvite().
    std::shared_ptr<GbsInviteSession> createServerSession(sip::ServerInviteSessionHandle h,
                                                          const sip::SipMessage& invite) override {
        ++sessions_created;
        if (!next_session) return GbsDialog::createServerSession(h, invite);
        next_session->handle_id = h.getId();
        return next_session;
    }
    // True lets the registration handler send the 200; false means the hook takes care of the
    // answer and the handler stays silent.
    bool onServerRegistration(int event, sip::ServerRegistrationHandle, const sip::SipMessage&) override {
        server_events.push_back(event);
        return registration_answer;
    }
    void onClientRegistration(int event, sip::ClientRegistrationHandle, const sip::SipMessage&) override {
        client_events.push_back(event);
    }
    void onConnectionTerminated(const sip::Tuple& flow) override { closed_flows.push_back(flow); }

    std::shared_ptr<TestSession> next_session;
    bool message_answer = true;
    bool registration_answer = true;
    int sessions_created = 0;
    std::vector<int> server_events;
    std::vector<int> client_events;
    std::vector<sip::Tuple> closed_flows;
};

class Completion : public PagerCompletion {
public:
    void completion(bool success, const sip::SipMessage& response) override {
        results.emplace_back(success, response.statusCode());
    }
    std::vector<std::pair<bool, int>> results;
};

// The tests fill this with designated initialisers, which C++ accepts only in the order of
// declaration. Moving a field breaks those calls.
struct Request {
    std::string method{};
    uint32_t cseq = 1;
    std::string headers{};  // extra header lines, each ending with CRLF
    std::string body{};
    std::string to_tag{};
    std::string call_id = "call-1";
    std::string branch{};  // default: derived from method, CSeq and Call-ID
    bool contact = true;
};

class DialogTest : public testing::Test {
protected:
    // The profile is set before startup(), so the dialog layer knows its user, realm and password
    // when the first request comes in.
    DialogTest() {
        dialog.setGbsProfile(kUser, kRealm, kPassword, "");
        dialog.startup();
    }
    // Runs also after a test that has already called shutdown(), so that call must bear repeating.
    ~DialogTest() override { dialog.shutdown(); }

    void send(const Request& r) {
        std::string text = r.method + " sip:" + kUser + "@10.0.0.1:5060 SIP/2.0\r\n";
        // The branch names the transaction, and "z9hG4bK" is the prefix SIP requires. INFO with
        // CSeq 2 in call-1 gives "z9hG4bKINFO2call-1". Two requests with the same method, CSeq and
        // Call-ID would share a branch and count as a retransmission.
        text += "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK" +
                (r.branch.empty() ? r.method + std::to_string(r.cseq) + r.call_id : r.branch) + "\r\n";
        text += "From: <sip:34020000001320000001@3402000000>;tag=peer\r\n";
        text += std::string("To: <sip:") + kUser + "@3402000000>" + (r.to_tag.empty() ? "" : ";tag=" + r.to_tag) + "\r\n";
        text += "Call-ID: " + r.call_id + "\r\nCSeq: " + std::to_string(r.cseq) + " " + r.method + "\r\n";
        if (r.contact) text += "Contact: <sip:34020000001320000001@10.0.0.2:5060>\r\n";
        text += "Max-Forwards: 70\r\n" + r.headers;
        // The length is taken from the body itself, and the blank line after it ends the headers.
        // Lines in r.headers must each end with CRLF, or they would run into this one.
        text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
        stack.inject(text, peer);
    }

    // Everything the stack sent since the last call.
    std::vector<std::unique_ptr<sip::SipMessage>> sent() {
        std::vector<std::unique_ptr<sip::SipMessage>> out;
        // Taking the messages removes them from the stack, so a second call returns only what was
        // sent in between. Text that does not parse fails the test and yields no message.
        for (auto& s : stack.takeSent()) {
            auto result = sip::MessageParser().parseDatagram(s.text);
            EXPECT_EQ(result.status, sip::MessageParser::Status::Ok) << s.text;
            if (result.message) out.push_back(std::move(result.message));
        }
        return out;
    }

    // The one final response sent since the last call (fails the test when there is not exactly one).
    std::unique_ptr<sip::SipMessage> final_response() {
        std::unique_ptr<sip::SipMessage> found;
        int finals = 0;
        for (auto& m : sent()) {
            // Provisional answers such as 100 or 180 are passed over, as a call may produce them
            // before its final one.
            if (m->isResponse() && m->statusCode() >= 200) {
                ++finals;
                found = std::move(m);
            }
        }
        EXPECT_EQ(finals, 1);
        // With nothing found the test has already failed; an empty message lets the caller's
        // checks go on without dereferencing null.
        return found ? std::move(found) : std::make_unique<sip::SipMessage>();
    }

    // The one request sent since the last call.
    std::unique_ptr<sip::SipMessage> sent_request(const std::string& method) {
        std::unique_ptr<sip::SipMessage> found;
        // Messages that do not match are dropped with the rest, so a test that needs two different
        // messages from one step must call sent() itself. With several matches the last one is
        // returned.
        for (auto& m : sent())
            if (m->isRequest() && m->method() == method) found = std::move(m);
        EXPECT_TRUE(found) << method;
        return found ? std::move(found) : std::make_unique<sip::SipMessage>();
    }

    // An answer from the peer to a request the node sent.
    void answer(const sip::SipMessage& req, int code, const std::string& body = "",
                const std::string& to_tag = "remote") {
        // Built from the request, so it matches the node's transaction. The fixed To tag makes
        // repeated answers belong to one dialog.
        auto resp = sip::SipMessage::makeResponse(req, code, {}, to_tag);
        // Later requests within the dialog, such as ACK and BYE, are addressed to the Contact
        // given here.
        resp->setHeader("Contact", "<sip:34020000001320000001@10.0.0.2:5060>");
        if (!body.empty()) resp->setBody(body, sip::Mime("application", "sdp"));
        stack.inject(resp->encode(), peer);
    }

    // INVITE without SDP that the session answers 200 with the node's offer; returns the 200.
    std::unique_ptr<sip::SipMessage> offered_call(const std::shared_ptr<TestSession>& session) {
        // Must be in place before the INVITE is sent, because injecting it runs the session's
        // callback at once. The offer is given before accept(), so that the 200 carries it.
        session->on_new = [](sip::ServerInviteSessionHandle h, const sip::SipMessage&) {
            h->provideOffer(sip::SdpContents(kOffer));
            h->accept(200);
        };
        dialog.next_session = session;
        send({"INVITE"});
        auto ok = final_response();
        EXPECT_EQ(ok->statusCode(), 200);
        return ok;
    }

    // The same call ACKed with the peer's answer; returns the To tag.
    std::string established_call(const std::shared_ptr<TestSession>& session) {
        // The node chooses this tag in its 200. Later requests must repeat it in To, or they would
        // not be matched to the dialog.
        const std::string tag = offered_call(session)->to().params().get("tag");
        // The offer went out in the 200, so the answer belongs in the ACK. An ACK for a 200 is a
        // transaction of its own and gets its own branch, but it keeps the INVITE's CSeq of 1.
        send({.method = "ACK", .body = kPeerSdp, .to_tag = tag, .branch = "ack1"});
        return tag;
    }

    // The dialog holds on to the stack it is given, so the stack is declared first: it is built
    // before the dialog and destroyed after it.
    sip::SipStack stack{sip::SipStack::Manual{}};
    TestDialog dialog{stack};
    sip::Tuple peer{sip::UDP, "10.0.0.2", 5060, 0, 0};
};

TEST_F(DialogTest, InviteWithoutSdpIsAnsweredByItsSessionAndEndsWithTheDialog) {
    auto session = std::make_shared<TestSession>();
    auto ok = offered_call(session);
    EXPECT_EQ(ok->body(), kOffer);
    EXPECT_EQ(ok->header("User-Agent"), "gbs");
    EXPECT_EQ(dialog.sessions_created, 1);
    const std::string tag = ok->to().params().get("tag");

    send({.method = "ACK", .body = kPeerSdp, .to_tag = tag, .branch = "ack1"});
    // CSeq must rise within a dialog, hence 2 here and 3 for the BYE.
    send({.method = "INFO", .cseq = 2, .headers = "Content-Type: Application/MANSRTSP\r\n",
          .body = "PAUSE RTSP/1.0\r\nCSeq: 1\r\nPauseTime: now\r\n", .to_tag = tag});
    EXPECT_EQ(final_response()->statusCode(), 200);
    send({.method = "BYE", .cseq = 3, .to_tag = tag});
    EXPECT_EQ(final_response()->statusCode(), 200);

    // The full list is compared, so a callback that is missing, doubled or out of order fails. The
    // number after "terminated" is the reason, here the peer's BYE.
    const std::vector<std::string> expected{"new", "ack", "info",
                                            "terminated " + std::to_string(sip::InviteSessionHandler::RemoteBye)};
    EXPECT_EQ(session->events, expected);
    // the ended dialog's session has left the handle table
    dialog.removeInvite(session->handle_id);
    EXPECT_EQ(session->closes, 0);
}

TEST_F(DialogTest, RemoveInviteClosesOnceAndTheLaterEndIsNotForwarded) {
    auto session = std::make_shared<TestSession>();
    established_call(session);
    // Drops the 200 of the call setup, so the next look at the output starts with what
    // removeInvite() causes.
    sent();
    dialog.removeInvite(session->handle_id);
    EXPECT_EQ(session->closes, 1);
    auto bye = sent_request("BYE");
    // The first call took the session out of the table, so this one finds nothing and close() is
    // not called a second time.
    dialog.removeInvite(session->handle_id);
    EXPECT_EQ(session->closes, 1);
    // Completes the BYE, which ends the dialog. The session is no longer registered, so no
    // "terminated" follows in its list.
    answer(*bye, 200);
    const std::vector<std::string> expected{"new", "ack"};
    EXPECT_EQ(session->events, expected);
}

TEST_F(DialogTest, InfoOfADialogWithoutSessionGets488) {
    auto session = std::make_shared<TestSession>();
    // With this mode removeInvite() sends no BYE. The dialog stays up on both sides while its
    // session is gone, which is the state the INFO has to meet.
    session->close_mode = TestSession::Close::ForgetOnly;
    const std::string tag = established_call(session);
    dialog.removeInvite(session->handle_id);
    sent();
    send({.method = "INFO", .cseq = 2, .headers = "Content-Type: Application/MANSRTSP\r\n",
          .body = "TEARDOWN RTSP/1.0\r\nCSeq: 2\r\n", .to_tag = tag});
    auto resp = final_response();
    EXPECT_EQ(resp->statusCode(), 488);
    EXPECT_FALSE(resp->exists("Warning"));
}

// The two codes tell the causes apart: an exception while reading the request becomes 400, a call
// nobody takes becomes 480. In both cases the peer gets exactly one final answer.
TEST_F(DialogTest, RequestsAreAnsweredWhenTheSessionCannotTakeThem) {
    // a session that fails on malformed input, and no session at all
    const struct {
        const char* name;
        bool with_session;
        int invite_code;
    } cases[] = {{"malformed header", true, 400}, {"no session", false, 480}};
    int call = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = std::make_shared<TestSession>();
        session->on_new = [](sip::ServerInviteSessionHandle, const sip::SipMessage&) {
            throw sip::ParseException("bad Subject");
        };
        dialog.next_session = c.with_session ? session : nullptr;
        // A new Call-ID for each round, "refused-1" and "refused-2", keeps the second INVITE from
        // being taken for a repeat of the first.
        send({.method = "INVITE", .call_id = "refused-" + std::to_string(++call)});
        EXPECT_EQ(final_response()->statusCode(), c.invite_code);
    }
}

TEST_F(DialogTest, InfoThatTheSessionCannotParseGets400) {
    auto session = std::make_shared<TestSession>();
    // Throws whatever the body holds, so the 400 comes from the exception and not from a check of
    // the text.
    session->on_info = [](sip::InviteSessionHandle, const sip::SipMessage&) {
        throw sip::ParseException("bad MANSRTSP");
    };
    const std::string tag = established_call(session);
    sent();
    send({.method = "INFO", .cseq = 2, .headers = "Content-Type: Application/MANSRTSP\r\n", .body = "PLAY\r\n",
          .to_tag = tag});
    EXPECT_EQ(final_response()->statusCode(), 400);
}

TEST_F(DialogTest, MessageOutsideADialogIsAnsweredAsTheHookSays) {
    for (const auto& [accept, code] : {std::pair{true, 200}, std::pair{false, 404}}) {
        dialog.message_answer = accept;
        // The expected code doubles as CSeq and as part of the Call-ID, which gives the two
        // messages different transactions.
        send({.method = "MESSAGE", .cseq = static_cast<uint32_t>(code),
              .headers = "Content-Type: Application/MANSCDP+xml\r\n", .body = "<Notify/>",
              .call_id = "message-" + std::to_string(code)});
        EXPECT_EQ(final_response()->statusCode(), code);
    }
}

TEST_F(DialogTest, RequestsOutsideTheProfileAreRefused) {
    // Each row breaks one rule: method, content type, content encoding, required extension. The
    // answer must carry the header that tells the peer what would be accepted, or which extension
    // was not understood.
    const struct {
        Request request;
        int code;
        const char* header;
        const char* value;
    } cases[] = {
        {{.method = "OPTIONS"}, 405, "Allow", "REGISTER, INVITE, BYE, MESSAGE, SUBSCRIBE, ACK, NOTIFY, PUBLISH, INFO, CANCEL"},
        {{.method = "MESSAGE", .headers = "Content-Type: text/plain\r\n", .body = "x"}, 415, "Accept",
         "Application/MANSCDP+xml"},
        {{.method = "MESSAGE", .headers = "Content-Type: Application/MANSCDP+xml\r\nContent-Encoding: gzip\r\n",
          .body = "x"},
         415, "Accept-Encoding", "GB2312, UTF-8"},
        {{.method = "INVITE", .headers = "Require: 100rel\r\n"}, 420, "Unsupported", "100rel"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The table is const, so the Call-ID is set on a copy.
        Request r = c.request;
        r.call_id = "profile-" + std::to_string(++n);
        SCOPED_TRACE(r.call_id);
        send(r);
        auto resp = final_response();
        EXPECT_EQ(resp->statusCode(), c.code);
        std::string values;
        // A header with several values may come back as separate entries. They are joined with ",
        // " so that "GB2312" and "UTF-8" compare equal to the single string in the table.
        for (const auto& v : resp->headers(c.header)) values += (values.empty() ? "" : ", ") + v;
        EXPECT_EQ(values, c.value);
    }
    // The table includes an INVITE, so this shows that the refusal comes before a session is asked
    // for.
    EXPECT_EQ(dialog.sessions_created, 0);
}

class RegisterTest : public DialogTest {
protected:
    // REGISTER with a digest for password, answering the challenge of the last 401.
    Request authorized(const sip::SipMessage& challenge, const std::string& password, const std::string& realm,
                       uint32_t cseq, const std::string& contact_headers) {
        // Only the nonce is taken from the challenge. Password and realm come from the caller, so
        // a test can build a digest that is wrong in one chosen point.
        sip::Auth c = sip::Auth::parse(challenge.header("WWW-Authenticate"));
        sip::Auth a;
        a.scheme = "Digest";
        a.set("username", "34020000001320000001");
        a.set("realm", realm);
        a.set("nonce", c.get("nonce"));
        a.set("uri", std::string("sip:") + kUser + "@10.0.0.1:5060");
        // The inner hash covers user, realm and password; digestResponse() adds the method and the
        // URI. It also reads fields from a, so the nonce has to be set before this step.
        a.set("response", sip::digestResponse(sip::md5Hex("34020000001320000001:" + realm + ":" + password),
                                              "REGISTER", a.get("uri"), a));
        a.set("algorithm", "MD5");
        return {.method = "REGISTER", .cseq = cseq,
                .headers = contact_headers + "Authorization: " + a.toString() + "\r\n", .call_id = "reg"};
    }
};

TEST_F(RegisterTest, RegisterIsChallengedThenJudgedByItsDigest) {
    const std::string contact = "Expires: 3600\r\n";
    // Carries no Authorization, so it is answered with a challenge and the hook is not asked.
    send({.method = "REGISTER", .headers = contact, .call_id = "reg"});
    auto challenge = final_response();
    ASSERT_EQ(challenge->statusCode(), 401);
    const sip::Auth c = sip::Auth::parse(challenge->header("WWW-Authenticate"));
    EXPECT_EQ(c.get("realm"), kRealm);
    EXPECT_EQ(c.get("algorithm"), "MD5");
    EXPECT_FALSE(c.get("nonce").empty());

    // A wrong password for the right realm is final, 403. A digest for another realm says nothing
    // about the password here, so the peer is challenged again with 401. Only the last row matches
    // in both.
    const struct {
        const char* password;
        const char* realm;
        int code;
    } cases[] = {{"wrong", kRealm, 403}, {kPassword, "elsewhere", 401}, {kPassword, "3402000000", 200}};
    uint32_t cseq = 1;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code);
        // The three attempts answer the same challenge with CSeq 2, 3 and 4, so its nonce has to
        // stay usable after a refused attempt.
        send(authorized(*challenge, k.password, k.realm, ++cseq, contact));
        EXPECT_EQ(final_response()->statusCode(), k.code);
    }
    // One entry for four requests: the hook hears of a registration only after its digest has been
    // accepted.
    EXPECT_EQ(dialog.server_events, std::vector<int>{GbsDialog::ServerRegistrationEvent::Add});
}

TEST_F(RegisterTest, HookDecidesOnContactsButNotOnRemoveAllOrQuery) {
    dialog.registration_answer = false;  // the hook answers itself, so the handler sends nothing
    // The challenge is sent even though the hook is set to answer for itself, since authentication
    // comes first.
    send({.method = "REGISTER", .call_id = "reg"});
    auto challenge = final_response();
    const struct {
        const char* headers;
        bool contact;
        bool answered;
    } cases[] = {
        {"Expires: 3600\r\n", true, false},           // add: left to the hook
        {"Expires: 0\r\nContact: *\r\n", false, true},  // remove all
        {"", false, true},                            // query
    };
    uint32_t cseq = 1;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.headers);
        Request r = authorized(*challenge, kPassword, kRealm, ++cseq, k.headers);
        // send() adds an ordinary Contact by default. That would clash with "Contact: *" in the
        // second row and turn the query in the third into an add.
        r.contact = k.contact;
        send(r);
        int finals = 0;
        // Counts the 200s directly, because final_response() fails the test when there is no final
        // answer, and that is the expected result for the first row.
        for (auto& m : sent()) finals += m->isResponse() && m->statusCode() == 200;
        EXPECT_EQ(finals, k.answered ? 1 : 0);
    }
    EXPECT_EQ(dialog.server_events, std::vector<int>{GbsDialog::ServerRegistrationEvent::Add});
}

TEST_F(DialogTest, DomainMatchIgnoresCaseAndLowersTheRealm) {
    // Replaces the profile set by the fixture. The realm is given in mixed case to show that it is
    // stored in lower case.
    dialog.setGbsProfile(kUser, "GbS.Example", kPassword, "");
    const struct {
        const char* domain;
        // The whole name must match: "gbs.example.org" begins with the right text and is still
        // refused, and so is an empty domain.
        bool mine;
    } cases[] = {{"gbs.example", true}, {"GBS.EXAMPLE", true}, {"", false}, {"gbs.example.org", false}};
    for (const auto& c : cases) EXPECT_EQ(dialog.isMyDomain(c.domain), c.mine) << c.domain;
    EXPECT_EQ(dialog.getRealm(), "gbs.example");
}

TEST_F(DialogTest, OutgoingInviteCarriesItsHeadersAndIsAdoptedByItsSession) {
    auto session = std::make_shared<TestSession>();
    // The empty SDP argument makes an INVITE without a body, which leaves the offer to the peer's
    // 200.
    dialog.sendInvite(sip::NameAddr(sip::Uri("sip:34020000001320000001@3402000000")), "34020000001320000001:1,x:0",
                      "", sip::Uri("sip:10.0.0.2:5060"), session,
                      {{"Stream-ID", "stream:a:b"}, {"Cascade-ID", "c1"}});
    auto invite = sent_request("INVITE");
    EXPECT_FALSE(invite->hasBody());
    EXPECT_EQ(invite->header("Subject"), "34020000001320000001:1,x:0");
    // The headers were passed with Stream-ID first and must go out with Cascade-ID first, in the
    // order of their names. Other headers are left out of the comparison.
    std::vector<std::string> extension;
    for (const auto& h : invite->allHeaders())
        if (h.name == "Stream-ID" || h.name == "Cascade-ID") extension.push_back(h.name);
    EXPECT_EQ(extension, (std::vector<std::string>{"Cascade-ID", "Stream-ID"}));

    // Completes the call: the node has to acknowledge the 200 under the same Call-ID and report
    // the connection to the session.
    answer(*invite, 200, kPeerSdp);
    auto ack = sent_request("ACK");
    EXPECT_EQ(ack->callId(), invite->callId());
    EXPECT_EQ(session->events, (std::vector<std::string>{"client new", "client connected"}));
    // adopted under its handle: removing it closes the call
    ASSERT_TRUE(session->handle.isValid());
    dialog.removeInvite(session->handle.getId());
    EXPECT_EQ(session->closes, 1);
    EXPECT_EQ(sent_request("BYE")->callId(), invite->callId());
}

TEST_F(DialogTest, PagerResultReachesItsCompletionOnce) {
    // Passed by address to both calls below, so it is declared outside the loop and outlives the
    // messages.
    Completion completion;
    // A refusal is a result as well: 404 reaches the completion with success false, along with its
    // status code.
    for (int code : {200, 404}) {
        dialog.pageMessage(sip::NameAddr(sip::Uri("sip:34020000001320000001@3402000000")), "",
                           sip::Uri("sip:10.0.0.2:5060"), &completion);
        auto message = sent_request("MESSAGE");
        EXPECT_EQ(message->contentType(), sip::Mime("Application", "MANSCDP+xml"));
        EXPECT_EQ(message->header("Content-Type"), "Application/MANSCDP+xml");
        EXPECT_TRUE(message->body().empty());
        answer(*message, code);
        stack.advance(0);
    }
    // Two messages give exactly two entries, so neither answer was reported twice.
    EXPECT_EQ(completion.results, (std::vector<std::pair<bool, int>>{{true, 200}, {false, 404}}));
}

TEST_F(DialogTest, RegistrationUsesTheNodeIdentityAndEndsOnStop) {
    dialog.stopRegistration();  // nothing registered yet
    EXPECT_TRUE(sent().empty());

    dialog.startRegistration(sip::NameAddr(sip::Uri("sip:34020000000000000001@10.0.0.9")),
                             sip::Uri("sip:10.0.0.9:5060"), 3600);
    auto reg = sent_request("REGISTER");
    EXPECT_EQ(reg->header("Expires"), "3600");
    EXPECT_EQ(reg->from().uri().toString(), "sip:34020000002000000001@3402000000");
    EXPECT_EQ(reg->to().uri().toString(), "sip:34020000002000000001@3402000000");
    EXPECT_EQ(reg->requestUri().host(), "10.0.0.9");
    EXPECT_EQ(dialog.getDum().getMasterProfile()->getDefaultRegistrationRetryTime(), 20);

    answer(*reg, 200);
    EXPECT_EQ(dialog.client_events, std::vector<int>{GbsDialog::ClientRegistrationEvent::Success});
    dialog.stopRegistration();
    // An Expires of 0 is how SIP withdraws a registration, so stopping sends one more REGISTER.
    EXPECT_EQ(sent_request("REGISTER")->header("Expires"), "0");
}

TEST_F(DialogTest, ClosedConnectionReachesTheHookOnce) {
    // The fourth value is the connection id, checked as 7 below. Together with the port it shows
    // that the hook gets this very connection.
    const sip::Tuple flow{sip::TCP, "10.0.0.2", 40000, 7, 1};
    stack.onConnectionClosed(flow);
    ASSERT_EQ(dialog.closed_flows.size(), 1u);
    EXPECT_EQ(dialog.closed_flows[0].connectionId, 7u);
    EXPECT_EQ(dialog.closed_flows[0].port, 40000);
}

TEST_F(DialogTest, UnacknowledgedAnswerEndsTheCallWithBye) {
    auto session = std::make_shared<TestSession>();
    // The ACK is left out on purpose; established_call() would send it.
    offered_call(session);
    // SIP lets a server wait 64 times T1 for the ACK of its 200. With the usual T1 of 500 ms that
    // is 32 s, which pass here without a real wait.
    stack.advance(64 * sip::Timer::T1());
    auto bye = sent_request("BYE");
    answer(*bye, 200);
    ASSERT_FALSE(session->events.empty());
    EXPECT_EQ(session->events.front(), "new");
    // Finding the word at position 0 means that the entry begins with it, so the reason number
    // after it is left open.
    EXPECT_EQ(session->events.back().rfind("terminated", 0), 0u);
}

TEST_F(DialogTest, ShutdownEndsCallsAndRepeatsHarmlessly) {
    auto session = std::make_shared<TestSession>();
    established_call(session);
    sent();
    dialog.shutdown();
    // Ending the call is part of shutdown(): the peer gets a BYE and is not left with an open
    // dialog.
    EXPECT_EQ(sent_request("BYE")->callId(), "call-1");
    dialog.shutdown();
    // The stack still runs after the dialog layer has shut down, so a new request gets a 503 and
    // not silence.
    send({.method = "MESSAGE", .headers = "Content-Type: Application/MANSCDP+xml\r\n", .body = "<Notify/>",
          .call_id = "after"});
    EXPECT_EQ(final_response()->statusCode(), 503);

    // A second pair without startup(), to show that shutdown() does not wait for something that
    // was not started.
    sip::SipStack idle{sip::SipStack::Manual{}};
    TestDialog never_started(idle);
    never_started.shutdown();  // returns at once
}

TEST(DialogTransport, PortInUseGivesZeroAndTheReason) {
    sip::SipStack stack;
    TestDialog dialog(stack);
    int port = 0;
    // The first candidate depends on the process id, between 31000 and 32999, so parallel runs
    // rarely try the same ports. Steps of 7 follow until one can be opened, which sets port and
    // ends the loop.
    for (int candidate = 31000 + (::getpid() % 2000); port == 0 && candidate < 40000; candidate += 7) {
        sip::Data ignored;
        if (dialog.addTransport(sip::TCP, candidate, "127.0.0.1", &ignored) > 0) port = candidate;
    }
    ASSERT_NE(port, 0);
    sip::Data errmsg;
    // The port is held by the first transport, so the second attempt must fail. Failure is the
    // return value 0, with the reason in errmsg.
    EXPECT_EQ(dialog.addTransport(sip::TCP, port, "127.0.0.1", &errmsg), 0);
    EXPECT_FALSE(errmsg.empty());
    // The reason is optional: a null pointer must not disturb the failure path.
    EXPECT_EQ(dialog.addTransport(sip::TCP, port, "127.0.0.1", nullptr), 0);
}

TEST(SipStack, InitTurnsTheFileLogOnAndStartsTheStack) {
    GbsSipStack* stack = GbsSipStack::constructor();
    // constructor() gives back the same object on a second call, so the stack is shared by the
    // whole process.
    EXPECT_EQ(stack, GbsSipStack::constructor());
    // The file log must still be off here, so this check holds only while nothing earlier in the
    // process has called init().
    EXPECT_FALSE(sip::Log::enabled(9));
    const SStatus status = stack->init();
    EXPECT_EQ(status.error(), 0);
    EXPECT_EQ(status.message(), "ok");
    EXPECT_TRUE(sip::Log::enabled(9));
    EXPECT_TRUE(std::filesystem::exists("/tmp/media-sip.log"));
    // the running stack takes posted work on its own thread
    std::promise<bool> ran;
    // Asks from inside the posted work whether it runs on the stack's own thread; asked from the
    // test's thread the question would prove nothing.
    stack->getSipStack().post([&] { ran.set_value(stack->getSipStack().isSipThread()); });
    auto done = ran.get_future();
    // The limit turns a stack whose thread does not run into a failed test and not an endless
    // wait.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(done.get());
    stack->release();
}

}  // namespace
