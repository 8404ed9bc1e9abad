#pragma once
// The stack's file log. Off until initialize(); a file past the byte limit is renamed to
// "<file>.1" (replacing the older one) and a new file is started.
#include <sstream>

#include "sip/Data.h"

namespace sip {

class Log {
 public:
  enum Type { Cout = 0, Syslog = 1, File = 2 };
  enum Level { None = -1, Crit = 2, Err = 3, Warning = 4, Info = 6, Debug = 7, Stack = 8, StdErr = 9 };

  static void initialize(Type type, int level, const Data& appName, const Data& file);
  static void setMaxByteCount(uint64_t bytes);
  static bool enabled(int level);
  static void write(int level, const char* file, int line, const Data& text);
};

}  // namespace sip

#define SIP_LOG(level, expr)                                  \
  do {                                                        \
    if (::sip::Log::enabled(level)) {                         \
      std::ostringstream sip_log_os_;                         \
      sip_log_os_ << expr;                                    \
      ::sip::Log::write(level, __FILE__, __LINE__, sip_log_os_.str()); \
    }                                                         \
  } while (0)
