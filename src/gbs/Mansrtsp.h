#pragma once

#include <cstdint>
#include <string>

#include "common/SStatus.h"
#include "sip/Data.h"
#include "sip/ParseBuffer.h"

// A MANSRTSP playback-control request read from the body of an INFO.
struct MansrtspRequest {
    sip::Data method;
    sip::Data protocol;
    sip::Data version;
    int32_t cseq = 0;
    bool has_scale = false;
    float scale = 1.0f;
    bool has_range = false;
    uint32_t range_start = 0;  // whole seconds (npt)
};

// What make_mansrtsp writes.
struct MansrtspCommand {
    std::string method;       // "PLAY", "PAUSE" or "TEARDOWN"
    int64_t range_start = 0;  // seconds; 0 means "now"
    double scale = 0.0;
};

// Fills req from the body under pb. A body that breaks the grammar throws the parse
// buffer's exception; fields read before the failure stay in req.
void parse_mansrtsp(MansrtspRequest& req, sip::ParseBuffer& pb);

// Replaces out with a request body. Fails with (-1, "mans rtsp error param") for an unknown
// method or a negative PLAY range.
SStatus make_mansrtsp(int64_t cseq, const MansrtspCommand& cmd, std::string& out);
