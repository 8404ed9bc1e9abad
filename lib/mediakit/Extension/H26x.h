#pragma once
// H.264 and H.265 tracks: parameter sets, picture size and rate, and access-unit assembly.

#include "mediakit/Extension/Track.h"
#include "mediakit/Util/BufferPool.h"

#include <atomic>
#include <optional>
#include <vector>

namespace mediakit {

struct VideoInfo {
    int width = 0;
    int height = 0;
    float fps = 0; // 0 when the parameter set carries no timing
};

// Parse a sequence parameter set (NAL header included, no start code); nullopt when it does not
// parse (cut short, a field out of its range).
std::optional<VideoInfo> parseH264Sps(const char *nal, size_t size);
std::optional<VideoInfo> parseH265Sps(const char *nal, size_t size);
// A picture parameter set's id; nullopt when it does not parse.
std::optional<uint32_t> parseH264PpsId(const char *nal, size_t size);
std::optional<uint32_t> parseH265PpsId(const char *nal, size_t size);
// Whether an H.265 video parameter set parses.
bool parseH265Vps(const char *nal, size_t size);
// The picture parameter set id of a slice header; nullopt when the header does not parse.
std::optional<uint32_t> h264SlicePpsId(const char *nal, size_t size);
std::optional<uint32_t> h265SlicePpsId(const char *nal, size_t size);

// Shared part of the H.264 and H.265 tracks. inputFrame takes Annex-B data of any cut (single NAL
// units, whole access units, several pictures) and hands on whole access units: every NAL unit of a
// picture with a 4-byte start code; key pictures get the parameter sets in front when they lack them.
// A picture is handed on when the next one starts, so flush() pushes the last one out.
// Damaged input is kept out: a parameter set that does not parse is dropped (the valid one stays),
// and a picture is a key picture only when its slice header parses against the stored sets.
class NalVideoTrack : public VideoTrack {
public:
    bool ready() const override;
    int getVideoWidth() const override { return _width; }
    int getVideoHeight() const override { return _height; }
    float getVideoFps() const override;
    uint32_t configVersion() const override { return _config_version; }

    bool inputFrame(const Frame::Ptr &frame) override;
    void flush() override;

protected:
    enum class NalKind { Other, Vcl, KeyVcl, Param, Delimiter };
    struct ParamSlot {
        int type;
        std::string nal; // without start code
    };
    // Kind of a NAL unit (no start code) and, for VCL units, whether it starts a new picture.
    virtual NalKind classify(const char *nal, size_t size, bool *first_slice) const = 0;
    // Parameter-set slot for the NAL type or -1; called for NalKind::Param units.
    virtual int paramSlot(const char *nal) const = 0;
    virtual std::optional<VideoInfo> parseSps(const std::string &nal) const = 0;
    // Whether a parameter set of the slot parses.
    virtual bool validParam(int slot, const std::string &nal) const = 0;
    // Whether a key slice's header parses and names the stored picture parameter set.
    virtual bool validKeySlice(const char *nal, size_t size) const = 0;
    virtual int spsSlot() const = 0;
    virtual size_t paramSlots() const = 0;
    const std::string &param(int slot) const { return _params[slot]; }
    // Stores a parameter set that parses; false (nothing stored) for one that does not.
    bool setParam(int slot, std::string nal);

private:
    void onNal(const char *nal, size_t size, uint64_t dts, uint64_t pts);
    void emit();

    std::string _params[3];
    uint32_t _config_version = 0;
    // read from any thread; copied with the track
    struct ReadyFlag {
        std::atomic<bool> value{false};
        ReadyFlag() = default;
        ReadyFlag(const ReadyFlag &other) : value(other.value.load()) {}
        ReadyFlag &operator=(const ReadyFlag &other) {
            value.store(other.value.load());
            return *this;
        }
    } _ready;
    // picture size and rate: read from any thread
    RelaxedAtomic<int> _width;
    RelaxedAtomic<int> _height;
    RelaxedAtomic<float> _sps_fps; // 0 when the SPS carries no timing
    // picture being assembled, in a buffer of the pool that released pictures go back to
    BufferPool::Ptr _pool = std::make_shared<BufferPool>();
    std::string _au;
    uint64_t _au_dts = 0;
    uint64_t _au_pts = 0;
    bool _au_has_vcl = false;
    bool _au_key = false;
    int _au_params = 0; // bit per slot present in _au
    NalIndex _au_index;       // where _au's units begin
    bool _au_unindexed = false; // more units than an index holds
    // measured rate when the SPS has none (read from any thread)
    RelaxedAtomic<uint64_t> _first_dts;
    RelaxedAtomic<uint64_t> _last_dts;
    RelaxedAtomic<uint64_t> _pictures;
};

class H264Track : public NalVideoTrack {
public:
    using Ptr = std::shared_ptr<H264Track>;
    H264Track() = default;
    // Parameter sets without start codes.
    H264Track(const std::string &sps, const std::string &pps);

    CodecId getCodecId() const override { return CodecH264; }
    Track::Ptr clone() const override { return std::make_shared<H264Track>(*this); }
    // Without start code; empty until seen.
    const std::string &getSps() const { return param(0); }
    const std::string &getPps() const { return param(1); }

protected:
    NalKind classify(const char *nal, size_t size, bool *first_slice) const override;
    int paramSlot(const char *nal) const override;
    std::optional<VideoInfo> parseSps(const std::string &nal) const override { return parseH264Sps(nal.data(), nal.size()); }
    bool validParam(int slot, const std::string &nal) const override;
    bool validKeySlice(const char *nal, size_t size) const override;
    int spsSlot() const override { return 0; }
    size_t paramSlots() const override { return 2; }
};

class H265Track : public NalVideoTrack {
public:
    using Ptr = std::shared_ptr<H265Track>;
    H265Track() = default;
    H265Track(const std::string &vps, const std::string &sps, const std::string &pps);

    CodecId getCodecId() const override { return CodecH265; }
    Track::Ptr clone() const override { return std::make_shared<H265Track>(*this); }
    const std::string &getVps() const { return param(0); }
    const std::string &getSps() const { return param(1); }
    const std::string &getPps() const { return param(2); }

protected:
    NalKind classify(const char *nal, size_t size, bool *first_slice) const override;
    int paramSlot(const char *nal) const override;
    std::optional<VideoInfo> parseSps(const std::string &nal) const override { return parseH265Sps(nal.data(), nal.size()); }
    bool validParam(int slot, const std::string &nal) const override;
    bool validKeySlice(const char *nal, size_t size) const override;
    int spsSlot() const override { return 1; }
    size_t paramSlots() const override { return 3; }
};

} // namespace mediakit
