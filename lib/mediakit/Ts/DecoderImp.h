#pragma once
// MPEG-TS demuxer: 188-byte packets, in any cut, in; tracks and frames out to a sink. PAT and PMT
// announce the tracks (stream types 0x1B H.264, 0x24 H.265, 0x0F AAC, 0x90 G.711 A-law and 0x91
// G.711 U-law, as TsMuxer writes them); each PES becomes one frame with its stamps in ms, 33-bit
// wraps unwrapped. Damaged input is dropped and counted: packets without sync (the stream is
// found again at the next packet that has it), packets flagged as errored, sections with a bad CRC,
// and a PES a lost packet broke (the frame goes, the next PES starts clean).

#include "mediakit/Common/MediaSink.h"
#include "mediakit/Extension/MpegCommon.h"

#include <map>
#include <memory>
#include <string>

namespace mediakit {

class DecoderImp {
public:
    using Ptr = std::shared_ptr<DecoderImp>;
    enum Type { decoder_ts = 0 };

    // The sink is not owned: it must outlive the decoder's calls into it.
    static Ptr createDecoder(Type type, MediaSinkInterface *sink);

    // Takes every byte given; a partial packet waits for the rest. What the sink throws passes
    // through (the decoder then drops the frame it was handing on and goes on with the next input).
    size_t input(const uint8_t *data, size_t bytes);
    // Hands on the frames still being collected and forgets where the input stood (a partial
    // packet, continuity counters): the next input may be another file of the same program.
    void flush();
    // Packets dropped as damaged so far.
    size_t droppedPackets() const { return _dropped; }

private:
    explicit DecoderImp(MediaSinkInterface *sink) : _sink(sink) {}

    struct Pes {
        CodecId codec = CodecInvalid;
        int cc = -1;
        bool collecting = false;  // a PES start has been seen and nothing was lost since
        std::string data;
        size_t expected = 0;  // whole PES size from its length field, 0 when unbounded
        PesStampUnwrap unwrap;
        uint64_t last_dts = 0;
        bool has_stamp = false;
    };

    void onPacket(const uint8_t *p);
    void onSection(uint16_t pid, const uint8_t *payload, size_t n, bool start);
    void onPat(const uint8_t *section, size_t n);
    void onPmt(const uint8_t *section, size_t n);
    void onPesPayload(uint16_t pid, Pes &pes, const uint8_t *payload, size_t n, bool start);
    void emit(Pes &pes);

    MediaSinkInterface *_sink;
    std::string _buf;
    size_t _dropped = 0;
    int _pmt_pid = -1;
    std::string _pmt_signature;                 // stream types and pids of the announced program
    std::map<uint16_t, std::string> _sections;  // section bytes being collected, by pid
    std::map<uint16_t, Pes> _pes;
};

}  // namespace mediakit
