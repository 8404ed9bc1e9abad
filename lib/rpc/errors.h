#pragma once

// Error codes carried in replies and set on controllers; the numbers are the ones brpc peers use.
namespace rpc {

enum Errno {
    ENOSERVICE = 1001,     // no such service
    ENOMETHOD = 1002,      // no such method
    EREQUEST = 1003,       // bad request
    ERPCAUTH = 1004,       // authentication failed
    ERPCTIMEDOUT = 1008,   // call deadline exceeded
    EFAILEDSOCKET = 1009,  // the connection broke during the call
    EHTTP = 1010,          // bad HTTP status
    EOVERCROWDED = 1011,   // too many bytes queued on the connection
    EINTERNAL = 2001,      // server internal error
    ERESPONSE = 2002,      // bad response
    ELOGOFF = 2003,        // server is stopping
};

}  // namespace rpc
