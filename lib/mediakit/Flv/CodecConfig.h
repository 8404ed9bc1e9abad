#pragma once
// Decoder configuration records shared by FLV and MP4: AVCDecoderConfigurationRecord (avcC)
// and HEVCDecoderConfigurationRecord (hvcC), ISO/IEC 14496-15.
#include <string>
#include <vector>

namespace mediakit {

// Parameter sets are NAL units without start codes.
std::string makeAvcConfig(const std::string &sps, const std::string &pps);
std::string makeHevcConfig(const std::string &vps, const std::string &sps, const std::string &pps);

// Parameter sets of a record (in record order); empty when the record is malformed.
std::vector<std::string> parseAvcConfig(const std::string &record);
std::vector<std::string> parseHevcConfig(const std::string &record);

} // namespace mediakit
