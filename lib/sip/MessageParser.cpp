/*
 * Parses one SIP message from the front of a byte buffer: it finds the end of the head, splits and
 * unfolds the lines, reads start line and headers, cuts out the body, then checks the mandatory
 * headers. Datagrams and streams share this path and differ only in what missing bytes mean: an
 * error for the first, a wait for the second. Failures up to the body framing return at once
 * without a reply; later ones can carry a 400, because by then the headers have been collected.
 * The parser keeps only its limits, so a stream caller passes the whole unconsumed buffer again
 * each time.
 */
#include "sip/MessageParser.h"

#include <algorithm>
#include <charconv>

namespace sip {

namespace {

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

// Content-Length value, -1 when malformed.
long long lengthOf(std::string_view v) {
  // The number must fill the whole trimmed value: "12x", an empty value, a negative one and one
  // that overflows all give -1.
  v = trim(v);
  long long n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 0) return -1;
  return n;
}

}  // namespace

MessageParser::Result MessageParser::parseDatagram(std::string_view bytes) const {
  if (bytes.size() > limits_.maxDatagram) {
    Result r;
    r.status = Status::Malformed;
    r.error = "datagram too large";
    return r;
  }
  return parse(bytes, false);
}

MessageParser::Result MessageParser::parseStream(std::string_view bytes) const { return parse(bytes, true); }

MessageParser::Result MessageParser::parse(std::string_view bytes, bool stream) const {
  Result res;
  size_t skip = 0;
  while (skip < bytes.size() && (bytes[skip] == '\r' || bytes[skip] == '\n')) ++skip;
  std::string_view buf = bytes.substr(skip);
  auto fail = [&](Data why) {
    res.status = Status::Malformed;
    res.error = std::move(why);
    res.message.reset();
    return std::move(res);
  };
  if (buf.empty()) {
    // Only line ends arrived. On a stream they are reported as consumed while the status stays
    // Incomplete, so the caller can drop them.
    res.consumed = skip;
    if (!stream) return fail("empty datagram");
    return res;
  }
  size_t headEnd = buf.find("\r\n\r\n");
  size_t sepLen = 4;
  if (headEnd == std::string_view::npos) {
    // bare LF line ends are tolerated
    headEnd = buf.find("\n\n");
    sepLen = 2;
  }
  if (headEnd == std::string_view::npos) {
    // Checked before waiting for more, so a peer that never ends its head cannot make the buffer
    // grow without bound.
    if (buf.size() > limits_.maxHeadBytes) return fail("head too large");
    if (stream) return res;
    // A datagram has no more to come, so without a blank line all of it is head and the body is
    // empty.
    headEnd = buf.size();
    sepLen = 0;
  }
  if (headEnd > limits_.maxHeadBytes) return fail("head too large");
  std::string_view head = buf.substr(0, headEnd);

  // split into logical lines, unfolding continuation lines
  std::vector<Data> lines;
  size_t pos = 0;
  while (pos <= head.size()) {
    size_t nl = head.find('\n', pos);
    std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A continuation joins the line before it with one space: "Subject: a" followed by "  b"
    // becomes "Subject: a b". The very first line has nothing to join and is kept as it is.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !lines.empty()) {
      lines.back() += ' ';
      lines.back() += trim(line);
    } else {
      lines.emplace_back(line);
    }
    // The extra one is the start line.
    if (lines.size() > limits_.maxHeaders + 1) return fail("too many headers");
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }

  auto msg = std::make_unique<SipMessage>();
  // start line
  std::string_view start = lines.front();
  if (start.substr(0, 8) == "SIP/2.0 ") {
    msg->request_ = false;
    auto rest = start.substr(8);
    int code = 0;
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    // Exactly three digits must be read: "20 OK" stops after two and "2000" after four, and both
    // fail.
    if (r.ec != std::errc() || r.ptr != rest.data() + 3 || code < 100 || code > 699) return fail("bad status line");
    msg->code_ = code;
    msg->reason_ = Data(trim(rest.substr(3)));
  } else {
    auto sp1 = start.find(' ');
    auto sp2 = start.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == sp2 || sp1 == 0) return fail("bad request line");
    msg->method_ = Data(start.substr(0, sp1));
    for (char c : msg->method_)
      if (!tokenChar(c)) return fail("bad method");
    if (start.substr(sp2 + 1) != "SIP/2.0") return fail("bad SIP version");
  }
  // headers
  bool listOk = true;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.size() > limits_.maxHeadBytes) return fail("header too large");
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      // Carries on rather than failing, since the Via needed to address the 400 may be on a later
      // line.
      listOk = false;  // garbage line: answerable as 400 below
      continue;
    }
    auto name = trim(line.substr(0, colon));
    bool nameOk = !name.empty();
    for (char c : name) nameOk = nameOk && tokenChar(c);
    if (!nameOk) {
      listOk = false;
      continue;
    }
    auto value = trim(line.substr(colon + 1));
    Data canonical = SipMessage::canonicalName(name);
    if (SipMessage::isListHeader(canonical)) {
      // Each list item becomes a header of its own, so one line with two Via values adds two
      // entries. That is why the count is checked again below, after the check on lines.
      for (auto item : splitList(value)) msg->headers_.push_back({canonical, Data(item)});
    } else {
      msg->headers_.push_back({canonical, Data(value)});
    }
    if (msg->headers_.size() > limits_.maxHeaders) return fail("too many headers");
  }

  // body framing
  size_t bodyStart = headEnd + sepLen;
  auto clValues = msg->headers("Content-Length");
  long long cl = -1;
  if (!clValues.empty()) {
    cl = lengthOf(clValues.front());
    if (cl < 0 || clValues.size() > 1) return fail("bad Content-Length");
    // Tested on the announced size, so an oversized body on a stream is refused before any of it
    // is buffered.
    if (size_t(cl) > limits_.maxBodyBytes) return fail("body too large");
  } else if (stream) {
    // A stream has no other mark for the end of a body, so no length means no body; a datagram
    // instead takes all that is left.
    cl = 0;
  }
  size_t available = buf.size() - std::min(bodyStart, buf.size());
  if (cl >= 0) {
    // With a 300-byte head, a 4-byte separator and 500 bytes in all, 196 are available: a length
    // of 200 waits or fails, while 150 uses 454 bytes plus the skipped line ends.
    if (size_t(cl) > available) {
      if (stream) return res;  // wait for the rest
      return fail("Content-Length beyond datagram");
    }
    msg->body_ = Data(buf.substr(bodyStart, size_t(cl)));
    res.consumed = skip + bodyStart + size_t(cl);
  } else {
    if (available > limits_.maxBodyBytes) return fail("body too large");
    msg->body_ = Data(buf.substr(std::min(bodyStart, buf.size())));
    res.consumed = bytes.size();
  }

  // mandatory headers; a request that gets this far can be answered 400 if its Via reads
  Data why;
  try {
    if (!listOk) why = "malformed header line";
    if (msg->request_ && why.empty()) {
      // The request line was checked above, so both spaces exist. The URI is parsed only here so
      // that a bad one ends in the catch and can be answered.
      auto sp1 = start.find(' ');
      auto sp2 = start.rfind(' ');
      msg->uri_ = Uri(start.substr(sp1 + 1, sp2 - sp1 - 1));
    }
    if (why.empty()) {
      if (msg->vias().empty()) why = "missing Via";
      else if (!msg->exists("From") || !msg->exists("To")) why = "missing From or To";
      else if (trim(msg->callId()).empty()) why = "missing Call-ID";
      else {
        // The results are dropped; the calls are made so that an unreadable address throws and its
        // text becomes the reason.
        msg->from();
        msg->to();
        CSeq c = msg->cseq();
        if (msg->request_) {
          if (c.method != msg->method_) why = "CSeq method differs from request method";
        } else {
          // A response's start line names no method, so it comes from CSeq.
          msg->method_ = c.method;
        }
        if (msg->headers("From").size() != 1 || msg->headers("To").size() != 1 ||
            msg->headers("Call-ID").size() != 1 || msg->headers("CSeq").size() != 1)
          why = "repeated single header";
      }
    }
  } catch (const ParseException& e) {
    why = e.what();
  }
  if (why.empty()) {
    res.status = Status::Ok;
    res.message = std::move(msg);
    return res;
  }
  size_t consumed = res.consumed;
  res = fail(why);
  res.consumed = consumed;
  // SIP never answers an ACK. The failed message is still held by msg, not by the result, so the
  // reply can be built from it. If the top Via does not read, topVia throws and badRequest stays
  // empty.
  if (msg->request_ && msg->method_ != "ACK") {
    try {
      msg->topVia();
      auto bad = SipMessage::makeResponse(*msg, 400, "Bad Request");
      bad->setHeader("Warning", WarningCategory{399, "-", why}.toString());
      res.badRequest = std::move(bad);
    } catch (const ParseException&) {
    }
  }
  return res;
}

}  // namespace sip
