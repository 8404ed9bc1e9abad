/*
 * Reads and writes the small RTSP-like text bodies that steer playback. The reader walks one parse
 * buffer forward, copies the request line into the request, then picks CSeq, Scale and Range out
 * of the header lines and skips the others. The writer builds a body from a command by appending
 * to the output string, so a failed call can leave a partial body there. Neither direction keeps
 * state between calls.
 */
#include "gbs/Mansrtsp.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

const char* const kCrlf = "\r\n";

// Steps of the grammar that the parse buffer does not offer itself.
bool next_is(const sip::ParseBuffer& pb, std::string_view text) {
    // The length test comes first, so the view never reaches past the end of the buffer.
    return static_cast<size_t>(pb.end() - pb.position()) >= text.size() &&
           std::string_view(pb.position(), text.size()) == text;
}

void skip_chars(sip::ParseBuffer& pb, std::string_view text) {
    for (char c : text) pb.skipChar(c);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// To the next CR LF, or the end.
void skip_to_crlf(sip::ParseBuffer& pb) {
    // A CR without its LF is stepped over and the search goes on. At the end of the buffer next_is
    // is false, so the eof test is what stops the loop.
    for (pb.skipToChar('\r'); !pb.eof() && !next_is(pb, kCrlf); pb.skipToChar('\r')) pb.skipChar();
}

// To the CR LF that ends a line: one followed by a blank or tab continues it.
void skip_to_term_crlf(sip::ParseBuffer& pb) {
    // The three characters are CR, LF and the blank or tab, so the next search starts inside the
    // continued line.
    for (skip_to_crlf(pb); next_is(pb, "\r\n ") || next_is(pb, "\r\n\t"); skip_to_crlf(pb)) pb.skipN(3);
}

uint32_t uint32_at(sip::ParseBuffer& pb) {
    const unsigned long long value = pb.uInt64();
    // Reading 64 bits first lets 4294967296 fail here instead of wrapping to 0.
    if (value > UINT32_MAX) pb.fail("number too large");
    return static_cast<uint32_t>(value);
}

// [sign] digits ["." digits]
float float_at(sip::ParseBuffer& pb) {
    const char* start = pb.position();
    if (next_is(pb, "-") || next_is(pb, "+")) pb.skipChar();
    // Marked after the sign, so a lone "-" or a value such as ".5" fails for want of a leading
    // digit.
    const char* digits = pb.position();
    while (!pb.eof() && is_digit(pb.peek())) pb.skipChar();
    if (pb.position() == digits) pb.fail("expected a number");
    if (next_is(pb, ".")) {
        pb.skipChar();
        while (!pb.eof() && is_digit(pb.peek())) pb.skipChar();
    }
    return std::strtof(pb.data(start).c_str(), nullptr);
}

bool near(double value, double target) { return std::fabs(value - target) < 0.000001; }

const char* scale_line(double scale) {
    if (near(scale, 0.25)) return "Scale: 0.25\r\n";
    if (near(scale, 1.0)) return "Scale: 1\r\n";
    if (near(scale, 2.0)) return "Scale: 2\r\n";
    if (near(scale, 4.0)) return "Scale: 4\r\n";
    // No line for other rates: the default scale of 0.0 ends here and the caller leaves Scale out.
    return nullptr;
}

SStatus param_error() { return SStatus(-1, "mans rtsp error param"); }

}  // namespace

void parse_mansrtsp(MansrtspRequest& req, sip::ParseBuffer& pb) {
    // request line: METHOD SP PROTOCOL "/" VERSION CRLF
    pb.skipWhitespace();
    const char* start = pb.position();
    pb.skipToChar(' ');
    req.method = pb.data(start);
    pb.skipWhitespace();
    start = pb.position();
    pb.skipToChar('/');
    req.protocol = pb.data(start);
    pb.skipChar('/');
    start = pb.position();
    skip_to_term_crlf(pb);
    req.version = pb.data(start);
    skip_chars(pb, kCrlf);

    // header lines up to the end of the body or an empty line
    while (!pb.eof() && !next_is(pb, kCrlf)) {
        start = pb.position();
        pb.skipToChar(':');
        const std::string_view name(start, static_cast<size_t>(pb.position() - start));
        pb.skipChar(':');
        pb.skipWhitespace();
        if (name == "CSeq") {
            req.cseq = static_cast<int32_t>(uint32_at(pb));
        } else if (name == "Scale") {
            req.scale = float_at(pb);
            req.has_scale = true;
        } else if (name == "Range") {
            skip_chars(pb, "npt=");
            // "now" as the start, or anywhere in the Range value; later lines do not count
            const std::string_view rest(pb.position(), static_cast<size_t>(pb.end() - pb.position()));
            // "npt=now-" leaves has_range false; "npt=30-" stores 30 and sets it.
            if (rest.substr(0, rest.find("\r\n")).find("now") == std::string_view::npos) {
                req.range_start = uint32_at(pb);
                req.has_range = true;
            }
        }
        // Drops what follows the value, such as the "-" of "npt=30-". Each header line must itself
        // end in CR LF.
        skip_to_crlf(pb);
        skip_chars(pb, kCrlf);
    }
}

SStatus make_mansrtsp(int64_t cseq, const MansrtspCommand& cmd, std::string& out) {
    char line[64];
    out = cmd.method;
    // The longest result is 17 + 20 + 2 = 39 characters, which fits the 64-byte line.
    std::snprintf(line, sizeof line, " RTSP/1.0\r\nCSeq: %" PRId64 "\r\n", cseq);
    out += line;
    if (cmd.method == "PAUSE") {
        out += "PauseTime: now\r\n";
        return SStatus();
    }
    if (cmd.method == "PLAY") {
        // A seek returns before the scale is looked at: range 30 with scale 2 writes only the
        // Range line.
        if (cmd.range_start > 0) {
            std::snprintf(line, sizeof line, "Range: npt=%" PRId64 "-\r\n\r\n", cmd.range_start);
            out += line;
            return SStatus();
        }
        if (const char* scale = scale_line(cmd.scale)) out += scale;
        if (cmd.range_start < 0) return param_error();
        out += "Range: npt=now-\r\n\r\n";
        return SStatus();
    }
    if (cmd.method == "TEARDOWN") {
        out += kCrlf;
        return SStatus();
    }
    return param_error();
}
