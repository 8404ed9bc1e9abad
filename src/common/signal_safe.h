#pragma once

// Text helpers that are safe between fork/clone and exec and inside signal handlers.

// Writes v in decimal, left-padded with zeros to width digits, and a terminating zero (out needs 24).
void safe_format_long(char* out, long v, int width);
