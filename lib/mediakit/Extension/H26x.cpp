/*
 * Assembles loose H.264 and H.265 NAL units into whole pictures and reads just enough of the
 * parameter sets and slice headers to do so. inputFrame splits its input and passes each unit to
 * onNal, which asks the codec class for its kind, stores parameter sets through setParam and
 * appends to the pending unit _au. The picture is emitted when a later unit shows that a new one
 * begins, so output lags by one picture and the last one needs flush. Parsers work on unescaped
 * bytes and give no result when the reader has run past the end.
 */
#include "mediakit/Extension/H26x.h"

#include "mediakit/Extension/Annexb.h"
#include "mediakit/Util/BitReader.h"

namespace mediakit {

namespace {

const char kStartCode[] = {0, 0, 0, 1};

// Reads a list only to get past it. Once next becomes 0 the rest of the list repeats the last
// value and no further deltas are in the stream, so reading must stop there.
void skipScalingList(BitReader &br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            // delta_scale lies in -128..127; a damaged one must not overflow
            next = int((int64_t(last) + br.se() + 256) % 256 + 256) % 256;
        }
        // The second + 256 and % 256 above bring a negative remainder back into range: last 8 with
        // a delta of -300 gives -36, then 220.
        last = next == 0 ? last : next;
    }
}

} // namespace

// Walks the SPS field by field, since variable-length codes leave no fixed offsets: even unused
// fields must be read, in this order, to reach the picture size and the timing.
std::optional<VideoInfo> parseH264Sps(const char *nal, size_t size) {
    if (size < 4 || (nal[0] & 0x1f) != 7) {
        return std::nullopt;
    }
    auto rbsp = unescapeRbsp(nal + 1, size - 1);
    BitReader br(reinterpret_cast<const uint8_t *>(rbsp.data()), rbsp.size());
    int profile = int(br.read(8));
    br.skip(16); // constraint flags, level
    if (br.ue() > 31) {
        return std::nullopt; // sps id
    }
    // Profiles outside the list below carry no chroma field and count as 4:2:0.
    int chroma = 1;
    bool separate_planes = false;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
        profile == 135) {
        chroma = int(br.ue());
        if (chroma > 3) {
            return std::nullopt;
        }
        if (chroma == 3) {
            separate_planes = br.read(1);
        }
        if (br.ue() > 6 || br.ue() > 6) {
            return std::nullopt; // bit depths of luma and chroma
        }
        br.read(1);
        if (br.read(1)) {
            // The first six lists have 16 entries and the others 64; the four extra lists exist
            // only for 4:4:4.
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
                if (br.read(1)) {
                    skipScalingList(br, i < 6 ? 16 : 64);
                }
            }
        }
    }
    if (br.ue() > 12) {
        return std::nullopt; // log2_max_frame_num
    }
    auto poc_type = br.ue();
    if (poc_type > 2) {
        return std::nullopt;
    }
    if (poc_type == 0) {
        if (br.ue() > 12) {
            return std::nullopt; // log2_max_pic_order_cnt_lsb
        }
    } else if (poc_type == 1) {
        br.read(1);
        br.se();
        br.se();
        auto n = br.ue();
        // Bounds the loop below, so a damaged count cannot make it run for billions of rounds.
        if (n > 255) {
            return std::nullopt;
        }
        for (uint32_t i = 0; i < n; ++i) {
            br.se();
        }
    }
    br.ue(); // max_num_ref_frames
    br.read(1);
    auto w_mbs = br.ue() + 1;
    auto h_units = br.ue() + 1;
    int frame_mbs_only = int(br.read(1));
    if (!frame_mbs_only) {
        br.read(1);
    }
    br.read(1); // direct_8x8
    uint32_t crop[4] = {0, 0, 0, 0};
    if (br.read(1)) {
        for (auto &c : crop) {
            c = br.ue();
        }
    }
    // Checked before the sizes are used, so that values read past the end never reach the
    // arithmetic below.
    if (br.overrun()) {
        return std::nullopt; // cut short
    }
    // Separately coded planes are cropped like monochrome, in single luma samples.
    int array_type = separate_planes ? 0 : chroma;
    int sub_w = (array_type == 1 || array_type == 2) ? 2 : 1;
    int sub_h = array_type == 1 ? 2 : 1;
    int crop_x = array_type == 0 ? 1 : sub_w;
    // Crop counts are in chroma units vertically, doubled when the picture may be coded as fields.
    // In 4:2:0 with frames only, a unit is 2 lines.
    int crop_y = (array_type == 0 ? 1 : sub_h) * (2 - frame_mbs_only);
    // The 64-bit sums keep two large crop values from wrapping round to a small one, and the
    // limits keep the int arithmetic below in range.
    if (w_mbs > 1024 || h_units > 1024 || crop[0] + uint64_t(crop[1]) > w_mbs * 16 ||
        crop[2] + uint64_t(crop[3]) > h_units * 32) {
        return std::nullopt; // larger than any level allows, or cropped past the picture
    }
    VideoInfo info;
    // For 1920x1080: 120 macroblocks give 1920, and 68 units give 1088 lines, less a bottom crop
    // of 4 units of 2 lines, 1080.
    info.width = int(w_mbs * 16) - crop_x * int(crop[0] + crop[1]);
    info.height = int((2 - frame_mbs_only) * h_units * 16) - crop_y * int(crop[2] + crop[3]);
    // Each flag from here on gates optional fields, which must be consumed to arrive at the
    // timing.
    if (br.read(1)) { // vui
        if (br.read(1)) {
            if (br.read(8) == 255) {
                br.skip(32);
            }
        }
        if (br.read(1)) {
            br.read(1);
        }
        if (br.read(1)) {
            br.skip(4);
            if (br.read(1)) {
                br.skip(24);
            }
        }
        if (br.read(1)) {
            br.ue();
            br.ue();
        }
        if (br.read(1)) {
            uint32_t units = br.read(32);
            uint32_t scale = br.read(32);
            if (units && !br.overrun()) {
                // A frame lasts two ticks: scale 50 and units 1 give 25 frames per second. Zero
                // units would divide by zero and leave fps as it was.
                info.fps = float(double(scale) / (2.0 * units));
            }
        }
    }
    // Tested again because the optional part may have been cut short; that rejects the whole SPS,
    // size included.
    if (br.overrun() || info.width <= 0 || info.height <= 0 || w_mbs > 1024 || h_units > 1024) {
        return std::nullopt;
    }
    return info;
}

// Gets the picture size only; fps is not set here, so for H.265 the track falls back on measuring
// it from stamps.
std::optional<VideoInfo> parseH265Sps(const char *nal, size_t size) {
    if (size < 6 || ((nal[0] >> 1) & 0x3f) != 33) {
        return std::nullopt;
    }
    auto rbsp = unescapeRbsp(nal + 2, size - 2);
    BitReader br(reinterpret_cast<const uint8_t *>(rbsp.data()), rbsp.size());
    br.read(4); // vps id
    int max_sub_layers = int(br.read(3));
    if (max_sub_layers > 6) {
        return std::nullopt;
    }
    br.read(1);
    br.skip(96); // general profile, tier and level
    bool profile_present[8] = {}, level_present[8] = {};
    for (int i = 0; i < max_sub_layers; ++i) {
        profile_present[i] = br.read(1);
        level_present[i] = br.read(1);
    }
    // Pads the flags to eight pairs: with 2 sub-layers, 4 bits of flags and 6 pairs of padding
    // make 16 bits.
    if (max_sub_layers > 0) {
        for (int i = max_sub_layers; i < 8; ++i) {
            br.read(2);
        }
    }
    for (int i = 0; i < max_sub_layers; ++i) {
        // The flags of all sub-layers come first, then their data, which is why they were kept in
        // arrays.
        if (profile_present[i]) {
            br.skip(88);
        }
        if (level_present[i]) {
            br.skip(8);
        }
    }
    if (br.ue() > 15) {
        return std::nullopt; // sps id
    }
    auto chroma = br.ue();
    if (chroma > 3) {
        return std::nullopt;
    }
    if (chroma == 3) {
        br.read(1);
    }
    auto w = br.ue();
    auto h = br.ue();
    uint32_t win[4] = {0, 0, 0, 0};
    if (br.read(1)) {
        for (auto &c : win) {
            c = br.ue();
        }
    }
    int sub_w = (chroma == 1 || chroma == 2) ? 2 : 1;
    int sub_h = chroma == 1 ? 2 : 1;
    if (w > 16888 || h > 16888 || win[0] + uint64_t(win[1]) > w || win[2] + uint64_t(win[3]) > h) {
        return std::nullopt; // larger than any level allows, or a window past the picture
    }
    VideoInfo info;
    // Window offsets are in chroma units: in 4:2:0 a coded height of 1088 with a bottom offset of
    // 4 gives 1080.
    info.width = int(w) - sub_w * int(win[0] + win[1]);
    info.height = int(h) - sub_h * int(win[2] + win[3]);
    if (br.overrun() || info.width <= 0 || info.height <= 0 || w > 16888 || h > 16888) {
        return std::nullopt;
    }
    return info;
}

// Reads past the id although only the id is returned: implausible later fields reveal a damaged
// PPS.
std::optional<uint32_t> parseH264PpsId(const char *nal, size_t size) {
    if (size < 2 || (nal[0] & 0x1f) != 8) {
        return std::nullopt;
    }
    auto rbsp = unescapeRbsp(nal + 1, size - 1);
    BitReader br(reinterpret_cast<const uint8_t *>(rbsp.data()), rbsp.size());
    auto id = br.ue();
    auto sps = br.ue();
    br.read(2); // entropy coding mode, bottom field pic order
    auto slice_groups = br.ue();
    if (br.overrun() || id > 255 || sps > 31 || slice_groups > 7) {
        return std::nullopt;
    }
    return id;
}

std::optional<uint32_t> parseH265PpsId(const char *nal, size_t size) {
    if (size < 3 || ((nal[0] >> 1) & 0x3f) != 34) {
        return std::nullopt;
    }
    auto rbsp = unescapeRbsp(nal + 2, size - 2);
    BitReader br(reinterpret_cast<const uint8_t *>(rbsp.data()), rbsp.size());
    auto id = br.ue();
    auto sps = br.ue();
    br.read(5); // dependent slices, output flag, extra slice header bits
    if (br.overrun() || id > 63 || sps > 15) {
        return std::nullopt;
    }
    return id;
}

// The 16 reserved bits must all be ones, which makes them a good test for damage.
bool parseH265Vps(const char *nal, size_t size) {
    if (size < 6 || ((nal[0] >> 1) & 0x3f) != 32) {
        return false;
    }
    auto rbsp = unescapeRbsp(nal + 2, size - 2);
    BitReader br(reinterpret_cast<const uint8_t *>(rbsp.data()), rbsp.size());
    br.read(4 + 2 + 6); // id, base layer flags, max layers
    auto sub_layers = br.read(3);
    br.read(1);
    auto reserved = br.read(16);
    br.skip(96); // general profile, tier and level
    return !br.overrun() && sub_layers <= 6 && reserved == 0xffff;
}

std::optional<uint32_t> h264SlicePpsId(const char *nal, size_t size) {
    if (size < 2) {
        return std::nullopt;
    }
    // The id is among the first fields of the slice header, so unescaping 16 bytes is enough and
    // the cost does not grow with the slice.
    auto rbsp = unescapeRbsp(nal + 1, std::min<size_t>(size - 1, 16));
    BitReader br(reinterpret_cast<const uint8_t *>(rbsp.data()), rbsp.size());
    br.ue(); // first_mb_in_slice
    auto type = br.ue();
    auto pps = br.ue();
    // an IDR slice is I or SI
    bool idr = (nal[0] & 0x1f) == 5;
    if (br.overrun() || type > 9 || pps > 255 || (idr && type % 5 != 2 && type % 5 != 4)) {
        return std::nullopt;
    }
    return pps;
}

std::optional<uint32_t> h265SlicePpsId(const char *nal, size_t size) {
    if (size < 3) {
        return std::nullopt;
    }
    int type = (nal[0] >> 1) & 0x3f;
    auto rbsp = unescapeRbsp(nal + 2, std::min<size_t>(size - 2, 16));
    BitReader br(reinterpret_cast<const uint8_t *>(rbsp.data()), rbsp.size());
    br.read(1); // first slice segment in picture
    // This flag is present only for these types; missing it would shift the PPS id by a bit.
    if (type >= 16 && type <= 23) {
        br.read(1); // no output of prior pictures
    }
    auto pps = br.ue();
    if (br.overrun() || pps > 63) {
        return std::nullopt;
    }
    return pps;
}

bool NalVideoTrack::ready() const {
    // Pairs with the release store in setParam: a thread that sees true also sees the sets stored
    // before it.
    return _ready.value.load(std::memory_order_acquire);
}

float NalVideoTrack::getVideoFps() const {
    if (float fps = _sps_fps; fps > 0) {
        return fps;
    }
    uint64_t pictures = _pictures, first = _first_dts, last = _last_dts;
    // Averages over the gaps between pictures, not the pictures: 26 of them spanning 1000 ms give
    // 25 fps. One picture or equal stamps give 0.
    if (pictures > 1 && last > first) {
        return float(double(pictures - 1) * 1000.0 / double(last - first));
    }
    return 0;
}

bool NalVideoTrack::setParam(int slot, std::string nal) {
    // parameter sets repeat before every key picture: only a changed one is stored, and only one that
    // parses (a damaged set never replaces a good one)
    if (nal == _params[slot]) {
        // An empty set also matches a slot that is still empty, so a track can be constructed
        // without its sets.
        return true;
    }
    if (!validParam(slot, nal)) {
        return false;
    }
    if (slot == spsSlot()) {
        if (auto info = parseSps(nal)) {
            _width = info->width;
            _height = info->height;
            _sps_fps = info->fps;
        }
    }
    // Moved only after parseSps has read it. The version grows only when a stored set really
    // changes.
    _params[slot] = std::move(nal);
    ++_config_version;
    bool all = true;
    for (size_t i = 0; i < paramSlots(); ++i) {
        all = all && !_params[i].empty();
    }
    // Stored last, so that readiness is published after the set that completes it.
    _ready.value.store(all, std::memory_order_release);
    return true;
}

bool NalVideoTrack::inputFrame(const Frame::Ptr &frame) {
    auto dts = frame->dts(), pts = frame->pts();
    // Start codes may be three or four bytes long; input without any arrives as one unit with
    // prefix 0. onNal gets the bare NAL either way.
    forEachNal(frame->data(), frame->size(),
               [&](const char *p, size_t n, size_t prefix) { onNal(p + prefix, n - prefix, dts, pts); });
    return true;
}

void NalVideoTrack::onNal(const char *nal, size_t size, uint64_t dts, uint64_t pts) {
    if (!size) {
        return;
    }
    bool first_slice = false;
    auto kind = classify(nal, size, &first_slice);
    // Fixed before a key slice may be demoted further down: a demoted slice is still picture data.
    bool vcl = kind == NalKind::Vcl || kind == NalKind::KeyVcl;
    // does this unit open a new picture?
    if (_au_has_vcl && (dts != _au_dts || (vcl && first_slice) || kind == NalKind::Param || kind == NalKind::Delimiter)) {
        // Only a picture that already has a slice can end. A second slice with the same stamp and
        // a non-zero first macroblock stays in it, while parameter sets or a delimiter after a
        // slice belong to the next picture. Emitting comes before setParam, so the finished
        // picture gets the old sets in front.
        emit();
    } else if (!_au.empty() && !_au_has_vcl && dts != _au_dts) {
        // leading non-VCL units of another stamp: keep them with the picture that follows
        _au_dts = dts;
        _au_pts = pts;
    }
    if (_au.empty()) {
        _au_dts = dts;
        _au_pts = pts;
    }
    if (kind == NalKind::Param) {
        int slot = paramSlot(nal);
        if (slot < 0 || !setParam(slot, std::string(nal, size))) {
            return; // damaged: left out, the stored set goes in front of the key picture instead
        }
        // Marks the set as present in this unit, so a key slice does not insert it a second time.
        _au_params |= 1 << slot;
    }
    if (kind == NalKind::KeyVcl && !validKeySlice(nal, size)) {
        // A key slice that cannot be read, or that names another PPS than the stored one, is kept
        // as an ordinary slice: by itself it neither marks the frame as key nor pulls in parameter
        // sets.
        kind = NalKind::Vcl;
    }
    if (vcl) {
        if (!_au_has_vcl) {
            // the picture's presentation time is its first slice's, not that of units sent ahead of it
            _au_pts = pts;
        }
        _au_has_vcl = true;
        _au_key = _au_key || kind == NalKind::KeyVcl;
        if (kind == NalKind::KeyVcl) {
            // key pictures carry every parameter set in front
            std::string missing;
            // Offsets of the sets to be inserted, which become the head of the new index.
            NalIndex front;
            for (size_t i = 0; i < paramSlots(); ++i) {
                if (!(_au_params & (1 << i)) && !_params[i].empty()) {
                    front.starts[front.count++] = uint32_t(missing.size());
                    missing.append(kStartCode, 4).append(_params[i]);
                    // Set at once, so further key slices of the same picture find nothing missing.
                    _au_params |= 1 << i;
                }
            }
            if (!missing.empty()) {
                _au.insert(0, missing);
                _au_unindexed = _au_unindexed || front.count + _au_index.count > NalIndex::kMaxUnits;
                if (!_au_unindexed) {
                    for (size_t i = 0; i < _au_index.count; ++i) {
                        // Units already collected move back by the inserted bytes. With an SPS of
                        // 20 bytes and a PPS of 4, the sets start at 0 and 24, and a unit that was
                        // at 0 goes to 32.
                        front.starts[front.count++] = _au_index.starts[i] + uint32_t(missing.size());
                    }
                    _au_index = front;
                }
            }
        }
    }
    if (_au_index.count == NalIndex::kMaxUnits) {
        // The index is all or nothing: a 17th unit makes the frame go out without one, and readers
        // scan for start codes instead.
        _au_unindexed = true;
    } else {
        // Must come before the append, while the size of _au is still the offset of this unit.
        _au_index.starts[_au_index.count++] = uint32_t(_au.size());
    }
    // Whatever start code came in, four bytes go out, as the index and the prefix size set in emit
    // require.
    _au.append(kStartCode, 4).append(nal, size);
}

// Turns the pending unit into a frame, resets the state for the next picture and only then hands
// the frame on.
void NalVideoTrack::emit() {
    auto size = _au.size();
    auto frame = FrameImp::create(_pool);
    frame->_codec_id = getCodecId();
    frame->_dts = _au_dts;
    frame->_pts = _au_pts;
    frame->_prefix_size = 4;
    frame->_key = _au_key;
    if (!_au_unindexed) {
        frame->_nal_index = _au_index;
    }
    _au_index.count = 0;
    _au_unindexed = false;
    // Swapping gives the assembled bytes to the frame without copying them.
    frame->_buffer.swap(_au);
    _au = _pool->take();
    if (_au.capacity() < size) {
        // The next picture is likely to be of similar size, so a quarter is added: after 100000
        // bytes at least 125000 are asked for, which saves regrowing during appends.
        _au.reserve(roundedCapacity(size + size / 4));
    }
    _au_has_vcl = false;
    _au_key = false;
    _au_params = 0;
    if (!_pictures) {
        _first_dts = frame->_dts;
    }
    ++_pictures;
    _last_dts = frame->_dts;
    // Named explicitly: a plain inputFrame call would be this class's override and split the
    // picture again. The dispatcher's counters therefore count pictures, not NAL units.
    FrameDispatcher::inputFrame(frame);
}

void NalVideoTrack::flush() {
    // Parameter sets or delimiters without a slice are no picture; they stay pending for the one
    // that follows.
    if (_au_has_vcl) {
        emit();
    }
}

bool H264Track::validParam(int slot, const std::string &nal) const {
    return slot == 0 ? parseH264Sps(nal.data(), nal.size()).has_value() : parseH264PpsId(nal.data(), nal.size()).has_value();
}

bool H264Track::validKeySlice(const char *nal, size_t size) const {
    auto pps = h264SlicePpsId(nal, size);
    // Comparing with an empty optional gives false, so no key slice is valid until a PPS is
    // stored.
    return pps && *pps == parseH264PpsId(getPps().data(), getPps().size());
}

H264Track::H264Track(const std::string &sps, const std::string &pps) {
    if (!sps.empty()) {
        setParam(0, sps);
    }
    setParam(1, pps);
}

NalVideoTrack::NalKind H264Track::classify(const char *nal, size_t size, bool *first_slice) const {
    int type = nal[0] & 0x1f;
    switch (type) {
    case 1:
    case 5:
        // first_mb_in_slice is ue(v): a leading 1 bit means 0, the first slice of a picture
        *first_slice = size > 1 && (uint8_t(nal[1]) & 0x80);
        // The first slice bit is the top bit of the byte after the one-byte header: 0x88 there
        // opens a picture.
        return type == 5 ? NalKind::KeyVcl : NalKind::Vcl;
    case 7:
    case 8: return NalKind::Param;
    case 6:
    // These units come ahead of a picture's slices, so one arriving after a slice closes the
    // pending picture.
    case 9: return NalKind::Delimiter;
    default: return NalKind::Other;
    }
}

int H264Track::paramSlot(const char *nal) const {
    // Only called for units classified as Param, so anything but an SPS is a PPS.
    return (nal[0] & 0x1f) == 7 ? 0 : 1;
}

bool H265Track::validParam(int slot, const std::string &nal) const {
    // Slots follow the order of the NAL types 32, 33 and 34, which is also the order in which
    // missing sets go in front of a key picture.
    switch (slot) {
    case 0: return parseH265Vps(nal.data(), nal.size());
    case 1: return parseH265Sps(nal.data(), nal.size()).has_value();
    case 2: return parseH265PpsId(nal.data(), nal.size()).has_value();
    default: return false;
    }
}

bool H265Track::validKeySlice(const char *nal, size_t size) const {
    auto pps = h265SlicePpsId(nal, size);
    return pps && *pps == parseH265PpsId(getPps().data(), getPps().size());
}

H265Track::H265Track(const std::string &vps, const std::string &sps, const std::string &pps) {
    setParam(0, vps);
    setParam(1, sps);
    setParam(2, pps);
}

NalVideoTrack::NalKind H265Track::classify(const char *nal, size_t size, bool *first_slice) const {
    int type = (nal[0] >> 1) & 0x3f;
    if (type < 32) {
        *first_slice = size > 2 && (uint8_t(nal[2]) & 0x80);
        // The whole random access range counts as key, not just IDR: a header byte of 0x26 is type
        // 19 and lies in it. The flag for a first slice sits in byte 2, after the two-byte header.
        return (type >= 16 && type <= 23) ? NalKind::KeyVcl : NalKind::Vcl;
    }
    switch (type) {
    case 32:
    case 33:
    case 34: return NalKind::Param;
    case 35:
    case 39: return NalKind::Delimiter;
    // Units of other types, such as SEI that follows the slices (type 40), join the pending
    // picture unless their stamp differs.
    default: return NalKind::Other;
    }
}

int H265Track::paramSlot(const char *nal) const {
    // Types 32 to 34 map to slots 0 to 2.
    return ((nal[0] >> 1) & 0x3f) - 32;
}

} // namespace mediakit
