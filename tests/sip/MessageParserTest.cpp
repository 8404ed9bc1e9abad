/*
 * Feeds SIP text to the message parser, the header types and the low-level parse buffer and checks
 * what they extract or refuse. The parser reports Ok, Incomplete or Malformed. For some malformed
 * requests it also supplies a ready 400 response, and the tests pin down when it does. Datagram
 * input is judged as a whole, while stream input may arrive in pieces and reports how many bytes a
 * message used.
 */
#include "sip/MessageParser.h"

#include <gtest/gtest.h>

#include "sip/ParseBuffer.h"
#include "sip/SdpContents.h"

namespace sip {
namespace {

// Mixes compact names (v, f, i), two Vias in one header line, a Subject folded over two lines and
// a lower-case extension header, so one message covers these forms.
const char* kInvite =
    "INVITE sip:34020000001320000001@10.0.0.1:5060 SIP/2.0\r\n"
    "v: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1;rport, SIP/2.0/TCP proxy.example;branch=z9hG4bK2\r\n"
    "f: <sip:34020000002000000001@3402000000>;tag=abc\r\n"
    "To: \"Cam\" <sip:34020000001320000001@3402000000>\r\n"
    "i: call-1@10.0.0.2\r\n"
    "CSeq: 20 INVITE\r\n"
    "Subject: 34020000001320000001:0200000001,\r\n"
    " 34020000002000000001:0\r\n"
    "stream-id: stream:34020000001320000001:34020000001320000001\r\n"
    "Content-Length: 0\r\n\r\n";

TEST(MessageParser, ReadsCompactFoldedAndListHeaders) {
  MessageParser p;
  auto r = p.parseDatagram(kInvite);
  ASSERT_EQ(r.status, MessageParser::Status::Ok) << r.error;
  auto& m = *r.message;
  EXPECT_TRUE(m.isRequest());
  EXPECT_EQ(m.method(), "INVITE");
  EXPECT_EQ(m.requestUri().user(), "34020000001320000001");
  EXPECT_EQ(m.requestUri().port(), 5060);
  ASSERT_EQ(m.vias().size(), 2u);
  EXPECT_EQ(m.topVia().branch(), "z9hG4bK1");
  EXPECT_EQ(m.vias()[1].transport, "TCP");
  EXPECT_EQ(m.from().params().get("tag"), "abc");
  EXPECT_EQ(m.to().displayName(), "Cam");
  EXPECT_EQ(m.callId(), "call-1@10.0.0.2");
  EXPECT_EQ(m.cseq().sequence, 20u);
  // folded Subject is one value, its comma is not a list separator
  EXPECT_EQ(m.header("Subject"), "34020000001320000001:0200000001, 34020000002000000001:0");
  auto sid = m.header(ExtensionHeader("Stream-ID"));
  ASSERT_EQ(sid.size(), 1u);
  EXPECT_EQ(sid[0], "stream:34020000001320000001:34020000001320000001");
  // round trip keeps every header
  auto again = p.parseDatagram(m.encode());
  ASSERT_EQ(again.status, MessageParser::Status::Ok);
  // Compares two encodings and not the original text, which uses compact names and folding that
  // encode() need not reproduce.
  EXPECT_EQ(again.message->encode(), m.encode());
}

TEST(MessageParser, StreamFramingByContentLength) {
  MessageParser p;
  std::string one =
      "MESSAGE sip:a@b SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bKx\r\nFrom: <sip:x@y>;tag=1\r\nTo: <sip:a@b>\r\n"
      "Call-ID: c\r\nCSeq: 1 MESSAGE\r\nContent-Type: Application/MANSCDP+xml\r\nContent-Length: 5\r\n\r\nhello";
  // The leading CRLF stands for the blank lines allowed between messages on a stream. It is
  // skipped but still counted, so consumed is the message size plus 2.
  std::string two = "\r\n" + one + one;
  auto r = p.parseStream(std::string_view(two).substr(0, two.size() - 3));
  ASSERT_EQ(r.status, MessageParser::Status::Ok);
  EXPECT_EQ(r.message->body(), "hello");
  EXPECT_EQ(r.consumed, one.size() + 2);
  // the second message is cut: incomplete until its body is there
  auto rest = std::string_view(two).substr(r.consumed);
  // One byte short of Content-Length is still Incomplete, which tells the caller to keep the data
  // and wait for more.
  EXPECT_EQ(p.parseStream(rest.substr(0, rest.size() - 1)).status, MessageParser::Status::Incomplete);
  auto r2 = p.parseStream(rest);
  ASSERT_EQ(r2.status, MessageParser::Status::Ok);
  EXPECT_EQ(r2.consumed, rest.size());
  // The text says "Application/MANSCDP+xml", so this also shows that media types compare without
  // regard to case.
  EXPECT_TRUE(r2.message->contentType() == Mime("application", "manscdp+xml"));
}

// answered400 tells whether the parser must supply a 400 response along with the Malformed status.
struct BadCase {
  const char* name;
  std::string text;
  bool answered400;
};

// Adds the line end of the last header and the empty line that closes the head, so callers leave
// the last header without its CRLF.
std::string req(std::string_view head) {
  return std::string(head) + "\r\n\r\n";
}

TEST(MessageParser, MalformedInputTable) {
  const std::string okVia = "Via: SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bKa\r\n";
  const std::string rest = "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: x\r\n";
  // A 400 is expected where the message is a request whose version, Via and length can be used but
  // another part is wrong. Responses are never answered, and a broken Via leaves no address to
  // reply to. A Content-Length of 99 with no body, or of -1, is dropped without a reply.
  const BadCase cases[] = {
      {"no CSeq", req("OPTIONS sip:a@b SIP/2.0\r\n" + okVia + rest), true},
      {"CSeq method differs", req("OPTIONS sip:a@b SIP/2.0\r\n" + okVia + rest + "CSeq: 1 INVITE"), true},
      {"bad From", req("OPTIONS sip:a@b SIP/2.0\r\n" + okVia + "From: <sip:a@b\r\nTo: <sip:c@d>\r\nCall-ID: x\r\nCSeq: 1 OPTIONS"), true},
      {"no Call-ID", req("OPTIONS sip:a@b SIP/2.0\r\n" + okVia + "From: <sip:a@b>\r\nTo: <sip:c@d>\r\nCSeq: 1 OPTIONS"), true},
      {"bad Request-URI", req("OPTIONS sip: SIP/2.0\r\n" + okVia + rest + "CSeq: 1 OPTIONS"), true},
      {"bad Via", req("OPTIONS sip:a@b SIP/2.0\r\nVia: junk\r\n" + rest + "CSeq: 1 OPTIONS"), false},
      {"bad version", req("OPTIONS sip:a@b SIP/3.0\r\n" + okVia + rest + "CSeq: 1 OPTIONS"), false},
      {"bad status", req("SIP/2.0 9999 Nope\r\n" + okVia + rest + "CSeq: 1 OPTIONS"), false},
      {"response without CSeq", req("SIP/2.0 200 OK\r\n" + okVia + rest), false},
      {"Content-Length beyond datagram", req("OPTIONS sip:a@b SIP/2.0\r\n" + okVia + rest + "CSeq: 1 OPTIONS\r\nContent-Length: 99"), false},
      {"negative Content-Length", req("OPTIONS sip:a@b SIP/2.0\r\n" + okVia + rest + "CSeq: 1 OPTIONS\r\nContent-Length: -1"), false},
      {"garbage", std::string("\x01\x02\xff garbage"), false},
      {"empty", std::string(), false},
  };
  MessageParser p;
  for (auto& c : cases) {
    auto r = p.parseDatagram(c.text);
    EXPECT_EQ(r.status, MessageParser::Status::Malformed) << c.name;
    EXPECT_EQ(r.badRequest != nullptr, c.answered400) << c.name;
    if (r.badRequest) {
      EXPECT_EQ(r.badRequest->statusCode(), 400) << c.name;
      // The 400 must carry the request's own branch, or the sender could not match it to its
      // transaction.
      EXPECT_EQ(r.badRequest->topVia().branch(), "z9hG4bKa") << c.name;
    }
  }
}

TEST(MessageParser, LimitsRefuseOversizedInput) {
  ParseLimits lim;
  lim.maxHeaders = 10;
  lim.maxHeadBytes = 2048;
  MessageParser p(lim);
  std::string many = "OPTIONS sip:a@b SIP/2.0\r\n";
  // Twenty headers against a limit of ten, while the text stays far below the 2048 byte limit, so
  // the header count alone causes the refusal.
  for (int i = 0; i < 20; ++i) many += "X-H: 1\r\n";
  EXPECT_EQ(p.parseDatagram(many + "\r\n").status, MessageParser::Status::Malformed);
  // a stream that never ends its head is refused once it passes the limit
  EXPECT_EQ(p.parseStream("OPTIONS sip:a@b SIP/2.0\r\nX: " + std::string(100, 'a')).status,
            MessageParser::Status::Incomplete);
  // 4096 bytes without an end of head exceed the 2048 limit. Without this refusal a peer could
  // make the receiver buffer without end.
  EXPECT_EQ(p.parseStream("OPTIONS sip:a@b SIP/2.0\r\nX: " + std::string(4096, 'a')).status,
            MessageParser::Status::Malformed);
}

TEST(Headers, NameAddrUriAndViaForms) {
  struct Case {
    const char* text;
    const char* user;
    const char* host;
    int port;
    const char* tag;
  };
  // Port 0 means that none was written. Without angle brackets a parameter belongs to the header
  // and not to the URI, so "sip:u@h;tag=1" still yields tag 1. An IPv6 host keeps its brackets.
  const Case cases[] = {
      {"sip:u@h;tag=1", "u", "h", 0, "1"},
      {"\"A b\" <sip:u@h:5070;transport=tcp>;tag=2", "u", "h", 5070, "2"},
      {"Name <sips:h>", "", "h", 0, ""},
      {"<sip:u@[::1]:5060>", "u", "[::1]", 5060, ""},
  };
  for (auto& c : cases) {
    NameAddr n(c.text);
    EXPECT_EQ(n.uri().user(), c.user) << c.text;
    EXPECT_EQ(n.uri().host(), c.host) << c.text;
    EXPECT_EQ(n.uri().port(), c.port) << c.text;
    EXPECT_EQ(n.params().get("tag"), c.tag) << c.text;
    // Parsing the printed form and printing it again must change nothing.
    EXPECT_EQ(NameAddr(n.toString()).toString(), n.toString()) << c.text;
  }
  // In order: unclosed bracket, no host, unclosed quote, port above 65535, no scheme.
  for (const char* bad : {"<sip:u@h", "sip:", "\"x <sip:a@b>", "<sip:a@b:99999>", "<:foo>"})
    EXPECT_THROW(NameAddr{bad}, ParseException) << bad;
  EXPECT_TRUE(NameAddr("*").isAllContacts());
  EXPECT_EQ(Uri("tel:+123").scheme(), "tel");
  Via v("SIP/2.0/TCP 1.2.3.4:5061 ;branch=z9hG4bKq;rport");
  EXPECT_EQ(v.port, 5061);
  EXPECT_TRUE(v.params.exists("rport"));
}

TEST(ParseBuffer, SplitsSubjectLikeValuesAndThrowsWhenSeparatorMissing) {
  ParseBuffer pb(" 3402:0200,x");
  pb.skipWhitespace();
  // Marks the start of a field; data(s) later returns the text from this mark up to the current
  // position.
  const char* s = pb.position();
  pb.skipToChar(':');
  EXPECT_EQ(pb.data(s), "3402");
  pb.skipChar(':');
  s = pb.position();
  pb.skipToChar(',');
  EXPECT_EQ(pb.data(s), "0200");
  ParseBuffer none("3402");
  // Reaching the end without finding the character is not an error here. The exception comes from
  // skipChar, which requires it to be present.
  none.skipToChar(':');
  EXPECT_THROW(none.skipChar(':'), ParseException);
}

}  // namespace
}  // namespace sip
