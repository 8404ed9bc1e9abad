#pragma once
#include <exception>
#include <ostream>
#include <string>

namespace toolkit {

enum ErrCode {
    Err_success = 0, // no error
    Err_eof = 1,     // the peer closed the connection
    Err_timeout = 2, // time-out
    Err_refused = 3, // connection refused
    Err_dns = 4,     // host name could not be resolved
    Err_shutdown = 5, // closed by this side
    Err_other = 0xFF, // anything else
};

// Outcome of a socket operation or the reason a connection ended; code 0 means success.
class SockException : public std::exception {
public:
    SockException(ErrCode code = Err_success, std::string msg = "", int custom_code = 0)
        : _code(code), _custom_code(custom_code), _msg(std::move(msg)) {}

    void reset(ErrCode code, std::string msg, int custom_code = 0) {
        _code = code;
        _msg = std::move(msg);
        _custom_code = custom_code;
    }

    const char *what() const noexcept override { return _msg.c_str(); }
    ErrCode getErrCode() const { return _code; }
    int getCustomCode() const { return _custom_code; }
    // True when this is an error.
    explicit operator bool() const { return _code != Err_success; }

private:
    ErrCode _code;
    int _custom_code;
    std::string _msg;
};

inline std::ostream &operator<<(std::ostream &ost, const SockException &err) {
    return ost << err.getErrCode() << "(" << err.what() << ")";
}

} // namespace toolkit
