#pragma once

namespace rpc {
class ClosureGuard;
class Controller;
}  // namespace rpc

// Sends the regular file open on `fd` (from its current position) as the chunked body of the call's
// HTTP reply. Runs the guard's closure first, so the status and headers leave, then hands the file to
// the connection in pieces of at most 1 MiB, each read here first and sent from the file, until end of
// file or until the client goes away. A read error, or a client that takes nothing for
// idle_timeout_sec, breaks the body off (no final chunk). Returns once the connection holds no piece
// of the file any more; the caller keeps and closes fd.
void send_file_body(rpc::Controller* cntl, rpc::ClosureGuard* guard, int fd);
