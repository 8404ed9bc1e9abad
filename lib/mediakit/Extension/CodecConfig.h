#pragma once
// Decoder configuration records shared by FLV and MP4: AVCDecoderConfigurationRecord (avcC)
// and HEVCDecoderConfigurationRecord (hvcC), ISO/IEC 14496-15.
#include "mediakit/Extension/Frame.h"
#include "mediakit/Extension/Track.h"

#include <string>
#include <vector>

namespace mediakit {

// Parameter sets are NAL units without start codes.
std::string makeAvcConfig(const std::string &sps, const std::string &pps);
std::string makeHevcConfig(const std::string &vps, const std::string &sps, const std::string &pps);
// The avcC or hvcC record of an H.264 or H.265 track's current parameter sets; empty otherwise.
std::string videoConfigRecord(const Track &track);

// Parameter sets of a record (in record order); empty when the record is malformed.
std::vector<std::string> parseAvcConfig(const std::string &record);
std::vector<std::string> parseHevcConfig(const std::string &record);

// NAL units of a video access unit (Annex-B) with 4-byte lengths, as FLV and MP4 samples carry
// them; parameter sets and delimiters are left out (readers have them from the record). The frame
// is scanned once, so the size is known before anything is written; the frame must outlive this.
class LengthPrefixedNals {
public:
    LengthPrefixedNals(const Frame &frame, bool h265);
    // Bytes appendTo writes (0: nothing to carry).
    size_t size() const { return _size; }
    void appendTo(std::string &out) const;

private:
    std::vector<std::pair<const char *, size_t>> _nals; // payloads without start codes
    size_t _size = 0;
};

} // namespace mediakit
