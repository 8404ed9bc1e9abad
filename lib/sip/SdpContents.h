#pragma once
// SDP body model. It keeps every line (y= and f= included) and sends the text verbatim; the
// accessors read what calls need: session name, origin, connection, times, media and codecs.
#include <cstdint>
#include <vector>

#include "sip/Contents.h"

namespace sip {

class SdpContents : public Contents {
 public:
  struct Codec {
    Data name;          // "PS", "H264", "PCMU"
    uint32_t rate = 0;  // clock rate
    int payloadType = -1;
    Data parameters;    // channels or other rtpmap tail
    const Data& getName() const { return name; }
    uint32_t getRate() const { return rate; }
  };

  struct Line {
    char type;
    Data value;
  };

  struct Medium {
    Data name;            // video, audio
    uint32_t port = 0;
    uint32_t portCount = 1;
    Data protocol;        // RTP/AVP, TCP/RTP/AVP
    std::vector<Data> formats;
    Data connectionAddress;  // media-level c= address, empty when absent
    std::vector<Line> lines;  // every line after m=

    bool exists(std::string_view attribute) const;
    // Values of "a=name:value" lines, in order ("a=name" gives an empty value).
    std::vector<Data> getValues(std::string_view attribute) const;
    // Codecs of the formats, from a=rtpmap or the static payload table.
    std::vector<Codec> codecs() const;
  };

  struct Session {
    int version = 0;
    Data originUser;
    Data originAddress;
    Data name;
    Data connectionAddress;  // session-level c= address
    std::vector<std::pair<uint64_t, uint64_t>> times;
    std::vector<Medium> media;
    std::vector<Line> lines;  // session-level lines before the first m=

    // Value of the first session-level line of that type ('y', 'f', 'u'), empty when absent.
    Data value(char type) const;
    bool exists(std::string_view attribute) const;
    std::vector<Data> getValues(std::string_view attribute) const;
  };

  static const Mime& defaultType();  // application/sdp

  // Parses the text; throws ParseException when it is not SDP (missing v=, bad m= or c= lines).
  explicit SdpContents(Data text, Mime type = defaultType());
  std::unique_ptr<Contents> clone() const override { return std::make_unique<SdpContents>(*this); }

  const Session& session() const { return session_; }

  // Name and rate of a static RTP payload type (RFC 3551), or an empty name.
  static Codec staticCodec(int payloadType);

 private:
  Session session_;
};

}  // namespace sip
