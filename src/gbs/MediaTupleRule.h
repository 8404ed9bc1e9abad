#pragma once
// Rules of the key that names one call's stream: tuple keys, engine stream ids and matching.

#include <cstdint>
#include <string>

#include "qv_gbs_media.pb.h"

// A part of an engine stream id (device, channel, extra): it becomes a file name and a URL path that
// reaches ffmpeg, so letters, digits and '-' only; '_' separates the parts.
bool is_stream_id_part(const std::string& text);
// Empty, or decimal digits that fit 32 bits, whose value goes to *value.
bool parse_ssrc_text(const std::string& text, uint32_t* value);

// An SSRC text whose first digit is '1' names a recorded stream (playback or download).
bool is_history_ssrc(const std::string& ssrc);

// "download:D:C:S" / "playback:D:C:S" for history, else "audio:D:C" / "stream:D:C".
std::string tuple_key(const qv::media::MediaTuple& tuple);

// Reverses the engine stream id D_C[_S[_1]] into a tuple; an id without "_" gives only channel_id.
qv::media::MediaTuple tuple_from_stream_id(const std::string& stream_id);

// Whether a call's tuple is the one a close request names. In single-port mode only the SSRC texts
// are compared; otherwise all fields, or, for a request without SSRC, the live call of the same
// device and channel.
bool tuple_matches(const qv::media::MediaTuple& call, const qv::media::MediaTuple& request, bool single_port);
