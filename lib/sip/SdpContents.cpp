/*
 * Turns SDP text into a session and its media in one pass over the lines. Lines before the first
 * m= belong to the session, and each later line belongs to the medium opened last. Checked fields
 * are copied out while parsing, but the lines themselves are kept as well, and attributes are
 * looked up in them on demand. Codecs are also worked out on request, by joining a medium's
 * formats with its rtpmap lines and the static table.
 */
#include "sip/SdpContents.h"

#include <charconv>

namespace sip {

namespace {

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    // Runs of blanks and tabs count as one separator, so no empty word is returned.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text has to be digits: an empty string, "12x", "-1" or a number beyond 64 bits gives
// false.
bool toU64(std::string_view s, uint64_t& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "IN IP4 addr" -> addr
Data connectionOf(std::string_view value) {
  auto w = words(value);
  if (w.size() < 3) throw ParseException("bad c= line");
  auto addr = w[2];
  return Data(addr.substr(0, addr.find('/')));
}

// Splits at the first colon only and compares the name with case. For "rtpmap:96 H264/90000" the
// name is "rtpmap" and the value "96 H264/90000".
bool attributeIs(const SdpContents::Line& l, std::string_view name, Data* value) {
  if (l.type != 'a') return false;
  auto colon = l.value.find(':');
  std::string_view n = std::string_view(l.value).substr(0, colon);
  if (n != name) return false;
  if (value) *value = colon == Data::npos ? Data() : l.value.substr(colon + 1);
  return true;
}

std::vector<Data> valuesOf(const std::vector<SdpContents::Line>& lines, std::string_view name) {
  std::vector<Data> out;
  Data v;
  for (auto& l : lines)
    if (attributeIs(l, name, &v)) out.push_back(v);
  return out;
}

bool existsIn(const std::vector<SdpContents::Line>& lines, std::string_view name) {
  for (auto& l : lines)
    if (attributeIs(l, name, nullptr)) return true;
  return false;
}

}  // namespace

const Mime& SdpContents::defaultType() {
  static const Mime m("application", "sdp");
  return m;
}

SdpContents::Codec SdpContents::staticCodec(int pt) {
  struct Entry {
    int pt;
    const char* name;
    uint32_t rate;
  };
  static const Entry table[] = {{0, "PCMU", 8000},  {3, "GSM", 8000},    {4, "G723", 8000},  {5, "DVI4", 8000},
                                {6, "DVI4", 16000}, {7, "LPC", 8000},    {8, "PCMA", 8000},  {9, "G722", 8000},
                                {10, "L16", 44100}, {11, "L16", 44100},  {12, "QCELP", 8000}, {13, "CN", 8000},
                                {14, "MPA", 90000}, {15, "G728", 8000},  {16, "DVI4", 11025}, {17, "DVI4", 22050},
                                {18, "G729", 8000}, {25, "CelB", 90000}, {26, "JPEG", 90000}, {28, "nv", 90000},
                                {31, "H261", 90000}, {32, "MPV", 90000}, {33, "MP2T", 90000}, {34, "H263", 90000}};
  for (auto& e : table)
    if (e.pt == pt) return Codec{e.name, e.rate, pt, {}};
  // An unknown type keeps its number but has an empty name, which codecs uses to drop formats
  // nobody has described.
  return Codec{{}, 0, pt, {}};
}

SdpContents::SdpContents(Data text, Mime type) : Contents(std::move(text), std::move(type)) {
  std::string_view s = body_;
  bool sawVersion = false;
  // Points into session_.media, and a push_back there may move the elements. It is therefore set
  // again right after each push_back.
  Medium* medium = nullptr;
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    // Lines may end in CRLF or a bare LF; blank ones are skipped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') throw ParseException("bad SDP line");
    Line l{line[0], Data(line.substr(2))};
    // The first line that is not blank must be v=. It is stored like the other session lines.
    if (!sawVersion) {
      if (l.type != 'v') throw ParseException("SDP must start with v=");
      sawVersion = true;
      uint64_t v = 0;
      if (!toU64(trim(l.value), v)) throw ParseException("bad SDP version");
      session_.version = int(v);
      session_.lines.push_back(std::move(l));
      continue;
    }
    if (l.type == 'm') {
      auto w = words(l.value);
      if (w.size() < 3) throw ParseException("bad m= line");
      Medium m;
      m.name = Data(w[0]);
      auto port = w[1];
      auto slash = port.find('/');
      uint64_t p = 0, count = 1;
      // The port may carry a count: "49170/2" gives port 49170 and portCount 2, while a plain
      // "49170" leaves the count at 1. Port 0 is accepted, a count of 0 is not.
      if (!toU64(port.substr(0, slash), p) || p > 65535) throw ParseException("bad m= port");
      if (slash != std::string_view::npos && (!toU64(port.substr(slash + 1), count) || count == 0 || count > 65535))
        throw ParseException("bad m= port count");
      m.port = uint32_t(p);
      m.portCount = uint32_t(count);
      m.protocol = Data(w[2]);
      for (size_t i = 3; i < w.size(); ++i) m.formats.emplace_back(w[i]);
      session_.media.push_back(std::move(m));
      medium = &session_.media.back();
      continue;
    }
    // Once a medium is open, a c= line sets that medium's address and leaves the session's alone.
    // The value must be read before the line is moved into the list.
    if (medium) {
      if (l.type == 'c') medium->connectionAddress = connectionOf(l.value);
      medium->lines.push_back(std::move(l));
      continue;
    }
    switch (l.type) {
      case 'o': {
        auto w = words(l.value);
        if (w.size() < 6) throw ParseException("bad o= line");
        session_.originUser = Data(w[0]);
        session_.originAddress = Data(w[5]);
        break;
      }
      case 's':
        session_.name = l.value;
        break;
      case 'c':
        session_.connectionAddress = connectionOf(l.value);
        break;
      case 't': {
        auto w = words(l.value);
        uint64_t a = 0, b = 0;
        // Exactly two numbers are required; "0 0" passes. Each t= line adds one pair.
        if (w.size() != 2 || !toU64(w[0], a) || !toU64(w[1], b)) throw ParseException("bad t= line");
        session_.times.emplace_back(a, b);
        break;
      }
      default:
        break;
    }
    // The switch only copies from the line, so it is still whole here and value can find it.
    session_.lines.push_back(std::move(l));
  }
  if (!sawVersion) throw ParseException("empty SDP");
}

// Session lines win; the media are searched in order only when no session line has the type.
Data SdpContents::Session::value(char type) const {
  for (auto& l : lines)
    if (l.type == type) return l.value;
  // GB/T 28181 puts y= and f= after the media lines
  for (auto& m : media)
    for (auto& l : m.lines)
      if (l.type == type) return l.value;
  return {};
}

bool SdpContents::Session::exists(std::string_view a) const { return existsIn(lines, a); }
std::vector<Data> SdpContents::Session::getValues(std::string_view a) const { return valuesOf(lines, a); }
bool SdpContents::Medium::exists(std::string_view a) const { return existsIn(lines, a); }
std::vector<Data> SdpContents::Medium::getValues(std::string_view a) const { return valuesOf(lines, a); }

std::vector<SdpContents::Codec> SdpContents::Medium::codecs() const {
  std::vector<Codec> out;
  auto maps = getValues("rtpmap");
  for (auto& f : formats) {
    uint64_t pt = 0;
    // Formats that are not numbers are passed over, as are numbers above 127, since an RTP payload
    // type has seven bits.
    if (!toU64(f, pt) || pt > 127) continue;
    // Start from the static entry; the first rtpmap line with the same number then replaces its
    // name, rate and parameters.
    Codec c = staticCodec(int(pt));
    for (auto& m : maps) {
      auto w = words(m);
      uint64_t mpt = 0;
      if (w.size() < 2 || !toU64(w[0], mpt) || mpt != pt) continue;
      auto enc = w[1];
      auto s1 = enc.find('/');
      c.name = Data(enc.substr(0, s1));
      // Cleared first, so a static rate does not remain beside a name from rtpmap when that line
      // has no readable rate.
      c.rate = 0;
      c.parameters.clear();
      if (s1 != std::string_view::npos) {
        auto rest = enc.substr(s1 + 1);
        auto s2 = rest.find('/');
        uint64_t rate = 0;
        // "opus/48000/2" gives the name opus, rate 48000 and parameters "2".
        if (toU64(rest.substr(0, s2), rate) && rate <= 0xFFFFFFFFull) c.rate = uint32_t(rate);
        if (s2 != std::string_view::npos) c.parameters = Data(rest.substr(s2 + 1));
      }
      break;
    }
    if (!c.name.empty()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace sip
