/*
 * Stores a SIP message as a start line, an ordered list of text headers and a body, and builds,
 * edits and writes it. Names pass through canonicalName when they are stored or looked up, which
 * is why the Via and Contact functions can compare them exactly. Header order carries meaning: the
 * first Via is the top one, so pushVia inserts at the front and popVia removes the first.
 * Content-Length is not tracked while editing; encode derives it from the body.
 */
#include "sip/SipMessage.h"

#include <algorithm>

#include "sip/SdpContents.h"

namespace sip {

const char* toString(TransportType t) {
  switch (t) {
    case TCP: return "TCP";
    case UDP: return "UDP";
    case TLS: return "TLS";
    default: return "UNKNOWN";
  }
}

Data Tuple::toString() const {
  return Data(sip::toString(type)) + " " + address + ":" + std::to_string(port);
}

namespace {
struct NameEntry {
  const char* compact;
  const char* full;
};
// Pairs a header's one-letter form, or null where it has none, with the spelling used for storage.
const NameEntry kNames[] = {
    {"i", "Call-ID"},        {"m", "Contact"},        {"e", "Content-Encoding"}, {"l", "Content-Length"},
    {"c", "Content-Type"},   {"f", "From"},           {"s", "Subject"},          {"k", "Supported"},
    {"t", "To"},             {"v", "Via"},            {"o", "Event"},            {nullptr, "CSeq"},
    {nullptr, "Max-Forwards"}, {nullptr, "Allow"},    {nullptr, "Require"},      {nullptr, "Unsupported"},
    {nullptr, "Accept"},     {nullptr, "Accept-Encoding"}, {nullptr, "Route"},   {nullptr, "Record-Route"},
    {nullptr, "Warning"},    {nullptr, "Expires"},    {nullptr, "User-Agent"},   {nullptr, "Authorization"},
    {nullptr, "WWW-Authenticate"}, {nullptr, "Proxy-Authenticate"}, {nullptr, "Proxy-Authorization"},
    {nullptr, "Retry-After"}, {nullptr, "Proxy-Require"}, {nullptr, "Date"}, {nullptr, "Server"},
    {nullptr, "Subscription-State"}, {nullptr, "Min-Expires"}};
}  // namespace

Data SipMessage::canonicalName(std::string_view name) {
  for (auto& e : kNames) {
    // Letters match in either case, so "I" and "i" both give "Call-ID".
    if (e.compact && name.size() == 1 && lowerChar(name[0]) == e.compact[0]) return e.full;
    if (isEqualNoCase(name, e.full)) return e.full;
  }
  // Names outside the table keep the caller's spelling, which is why lookups still compare without
  // case.
  return Data(name);
}

// Expects the full name, as "v" is not turned into Via here. Headers left out include Date and
// WWW-Authenticate, whose values contain commas that do not separate list entries.
bool SipMessage::isListHeader(std::string_view n) {
  static const char* lists[] = {"Via",   "Contact",     "Allow",           "Require",     "Supported",
                                "Unsupported", "Accept", "Accept-Encoding", "Content-Encoding", "Route",
                                "Record-Route", "Warning", "Proxy-Require"};
  for (auto* l : lists)
    if (isEqualNoCase(n, l)) return true;
  return false;
}

const char* SipMessage::reasonPhrase(int code) {
  switch (code) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 423: return "Interval Too Brief";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 483: return "Too Many Hops";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 489: return "Bad Event";
    case 491: return "Request Pending";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Server Time-out";
    case 505: return "Version Not Supported";
    case 513: return "Message Too Large";
    case 603: return "Decline";
    // Other codes get a phrase for their class: 181 gives "Trying", 302 "Redirect" and 606 "Server
    // Error".
    default: return code < 200 ? "Trying" : code < 300 ? "OK" : code < 400 ? "Redirect" : code < 500 ? "Client Error"
                                                                                                    : "Server Error";
  }
}

std::unique_ptr<SipMessage> SipMessage::makeRequest(std::string_view method, const Uri& target) {
  auto m = std::make_unique<SipMessage>();
  m->request_ = true;
  m->method_ = Data(method);
  m->uri_ = target;
  return m;
}

// Walks the request's headers once, so the copies keep their order. For Via this matters, because
// the response travels back through the hops in that order.
std::unique_ptr<SipMessage> SipMessage::makeResponse(const SipMessage& req, int code, std::string_view reason,
                                                     std::string_view toTag) {
  auto r = std::make_unique<SipMessage>();
  r->request_ = false;
  r->code_ = code;
  r->reason_ = reason.empty() ? Data(reasonPhrase(code)) : Data(reason);
  // A response has no method on its start line; it is taken over here so that method() and brief
  // can still tell what was answered.
  r->method_ = req.method_;
  for (auto& h : req.headers_) {
    // Record-Route is copied for codes 101 to 299, which leaves out 100 and final failures.
    if (h.name == "Via" || h.name == "From" || h.name == "Call-ID" || h.name == "CSeq" ||
        (h.name == "Record-Route" && code > 100 && code < 300))
      r->headers_.push_back(h);
    else if (h.name == "To") {
      r->headers_.push_back(h);
      if (!toTag.empty()) {
        try {
          NameAddr to(h.value);
          // A request inside a dialog already has a To tag, and that tag must stay for the dialog
          // to match. A To that cannot be parsed is returned as it came, without a tag.
          if (!to.params().exists("tag")) {
            to.params().set("tag", toTag);
            r->headers_.back().value = to.toString();
          }
        } catch (const ParseException&) {
        }
      }
    }
  }
  // Takes over the address and connection the request came from.
  r->source_ = req.source_;
  return r;
}

void SipMessage::setStatus(int code, std::string_view reason) {
  code_ = code;
  reason_ = reason.empty() ? Data(reasonPhrase(code)) : Data(reason);
}

bool SipMessage::exists(std::string_view name) const {
  auto n = canonicalName(name);
  for (auto& h : headers_)
    if (isEqualNoCase(h.name, n)) return true;
  return false;
}

Data SipMessage::header(std::string_view name) const {
  auto n = canonicalName(name);
  for (auto& h : headers_)
    if (isEqualNoCase(h.name, n)) return h.value;
  return {};
}

std::vector<Data> SipMessage::headers(std::string_view name) const {
  auto n = canonicalName(name);
  std::vector<Data> out;
  for (auto& h : headers_)
    if (isEqualNoCase(h.name, n)) out.push_back(h.value);
  return out;
}

void SipMessage::setHeader(std::string_view name, std::string_view value) {
  auto n = canonicalName(name);
  for (auto it = headers_.begin(); it != headers_.end(); ++it) {
    if (isEqualNoCase(it->name, n)) {
      it->value = Data(value);
      ++it;
      // The first match keeps its place and gets the new value. The iterator has moved past it, so
      // only later duplicates are removed and one entry remains.
      headers_.erase(std::remove_if(it, headers_.end(), [&](const Header& h) { return isEqualNoCase(h.name, n); }),
                     headers_.end());
      return;
    }
  }
  headers_.push_back({n, Data(value)});
}

// Does not look for an existing entry, so repeated calls give several values; setHeader is the one
// that replaces.
void SipMessage::addHeader(std::string_view name, std::string_view value) {
  headers_.push_back({canonicalName(name), Data(value)});
}

void SipMessage::removeHeader(std::string_view name) {
  auto n = canonicalName(name);
  std::erase_if(headers_, [&](const Header& h) { return isEqualNoCase(h.name, n); });
}

void SipMessage::setCSeq(const CSeq& c) {
  setHeader("CSeq", c.toString());
  // A response's method comes from its CSeq and has to follow it. A request keeps its start-line
  // method.
  if (!request_) method_ = c.method;
}

// One malformed Via makes the whole call throw, while topVia parses just the first.
std::vector<Via> SipMessage::vias() const {
  std::vector<Via> out;
  for (auto& h : headers_)
    if (h.name == "Via") out.emplace_back(h.value);
  return out;
}

Via SipMessage::topVia() const {
  for (auto& h : headers_)
    if (h.name == "Via") return Via(h.value);
  throw ParseException("no Via");
}

// Without a Via the value is added instead, so afterwards there is a top Via in either case.
void SipMessage::setTopVia(const Via& v) {
  for (auto& h : headers_)
    if (h.name == "Via") {
      h.value = v.toString();
      return;
    }
  pushVia(v);
}

// Goes before all other headers, and so before older Vias. Responses are routed by the first one.
void SipMessage::pushVia(const Via& v) { headers_.insert(headers_.begin(), Header{"Via", v.toString()}); }

void SipMessage::popVia() {
  for (auto it = headers_.begin(); it != headers_.end(); ++it)
    if (it->name == "Via") {
      headers_.erase(it);
      return;
    }
}

std::vector<NameAddr> SipMessage::contacts() const {
  std::vector<NameAddr> out;
  for (auto& h : headers_)
    if (h.name == "Contact") out.emplace_back(h.value);
  return out;
}

int SipMessage::expires(int fallback) const {
  auto v = trim(header("Expires"));
  // Nine digits are at most 999999999, which fits a 32-bit int, so the loop needs no overflow
  // check. Longer values, signs and dates give the fallback.
  if (v.empty() || v.size() > 9) return fallback;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + (c - '0');
  }
  return n;
}

Mime SipMessage::contentType() const {
  auto v = header("Content-Type");
  if (v.empty()) return {};
  try {
    return Mime::parse(v);
  } catch (const ParseException&) {
    return {};
  }
}

// Replaces body and Content-Type together, so that getContents does not read the new body under
// the old type.
void SipMessage::setBody(std::string_view body, const Mime& type) {
  body_ = Data(body);
  setHeader("Content-Type", type.toString());
}

void SipMessage::clearBody() {
  body_.clear();
  removeHeader("Content-Type");
}

std::unique_ptr<Contents> SipMessage::getContents() const {
  if (body_.empty()) return nullptr;
  auto type = contentType();
  // The type comes from the header, not from the text. A body with a missing or malformed
  // Content-Type becomes PlainContents with an empty type.
  if (type == SdpContents::defaultType()) return std::make_unique<SdpContents>(body_, type);
  return std::make_unique<PlainContents>(body_, type);
}

Data SipMessage::encode() const {
  Data out;
  out.reserve(512 + body_.size());
  if (request_) {
    out += method_;
    out += ' ';
    uri_.encode(out);
    out += " SIP/2.0\r\n";
  } else {
    out += "SIP/2.0 ";
    out += std::to_string(code_);
    out += ' ';
    out += reason_;
    out += "\r\n";
  }
  for (auto& h : headers_) {
    // A stored length may no longer fit the body, so it is skipped and one computed from body_ is
    // written after the other headers. That leaves exactly one, 0 for an empty body.
    if (h.name == "Content-Length") continue;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(body_.size());
  out += "\r\n\r\n";
  out += body_;
  return out;
}

Data SipMessage::brief() const {
  Data out;
  if (request_) {
    out = method_ + " " + uri_.toString();
  } else {
    // The method is added in parentheses, as in "200 OK (INVITE)", because the code alone does not
    // tell which request was answered.
    out = std::to_string(code_) + " " + reason_ + " (" + method_ + ")";
  }
  return out + " call-id=" + callId();
}

}  // namespace sip
