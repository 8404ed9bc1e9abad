#pragma once

#include <string>

#include "common/SStatus.h"

// Fixed code-to-text table shared by every RPC reply.
std::string error_code_text(int code);

// Reply text of a status: its message when that already holds the table text of the code,
// otherwise the table text alone.
std::string error_message_for(int code, const std::string& message);

// Status of a code whose message is the table text, followed by "[ detail ]" when given.
SStatus error_status(int code, const std::string& detail);
