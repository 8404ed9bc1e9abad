/*
 * Moves bytes between sockets and the SipStack: arriving data goes to stack_.onBytes with a Tuple
 * naming its source, and outgoing messages come in through send(). UDP keeps one asynchronous
 * receive outstanding and drains a batch on every wake-up. TCP keeps a map of connections, each
 * with a read loop, an input buffer and a queue written one entry at a time, and drop() is where a
 * registered connection ends. There are no locks around this state, so calls and handlers must run
 * on one thread.
 */
#include "sip/Transports.h"

#include "sip/Log.h"

namespace sip {

namespace {
// Starts at 1 because a connectionId of 0 in a Tuple means that no connection is named. The
// counter is shared by all TCP transports, so an id is not reused between them.
std::atomic<uint64_t> gNextConnection{1};

asio::ip::address addressOf(const Data& text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(text, ec);
  if (ec) throw TransportException("bad interface address " + text);
  return a;
}
}  // namespace

UdpTransport::UdpTransport(SipStack& stack, asio::io_context& ioc, uint32_t key, const Data& iface, int port)
    : Transport(stack, UDP, key), socket_(ioc), buffer_(65536), iface_(iface) {
  // Passing port 0 lets the system choose one, which is why port_ is read back from the bound
  // socket below.
  asio::ip::udp::endpoint ep(addressOf(iface), uint16_t(port));
  boost::system::error_code ec;
  socket_.open(ep.protocol(), ec);
  if (!ec) socket_.bind(ep, ec);
  if (ec) throw TransportException("cannot bind UDP " + iface + ":" + std::to_string(port) + ": " + ec.message());
  port_ = socket_.local_endpoint().port();
  // The batch loop in receive() relies on this: its synchronous receive_from must return
  // would_block when nothing is left, not stall the thread.
  socket_.non_blocking(true, ec);
  socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
}

void UdpTransport::start() { receive(); }

// Only one receive may be outstanding, since buffer_ and from_ are reused for every datagram. A
// wake-up handles at most 65 datagrams, the first plus kBatch, and then re-arms, so other handlers
// get their turn under load.
void UdpTransport::receive() {
  socket_.async_receive_from(asio::buffer(buffer_), from_, [this](boost::system::error_code ec, size_t n) {
    // An aborted receive must not be re-armed; that ends the loop after close().
    if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
    if (!ec) deliver(n);
    // take in what else has arrived, so that the stack's queue sees the real backlog
    for (int i = 0; i < kBatch && socket_.is_open(); ++i) {
      n = socket_.receive_from(asio::buffer(buffer_), from_, 0, ec);
      // Usually would_block, meaning the backlog is empty. Other errors also just end the batch,
      // and the next asynchronous receive carries on.
      if (ec) break;
      deliver(n);
    }
    if (socket_.is_open()) receive();
  });
}

void UdpTransport::deliver(size_t n) {
  if (n == 0) return;
  // The connection id is 0, as UDP has none. The view passed on points into buffer_ and holds only
  // until the next receive overwrites it.
  Tuple t{UDP, from_.address().to_string(), from_.port(), 0, key_};
  stack_.onBytes(std::string_view(buffer_.data(), n), t, false);
}

void UdpTransport::send(Data bytes, const Tuple& dest, const Data& txKey) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(dest.address, ec);
  if (!ec) socket_.send_to(asio::buffer(bytes), asio::ip::udp::endpoint(addr, uint16_t(dest.port)), 0, ec);
  // A full send buffer counts as ordinary datagram loss and is not reported.
  if (ec && ec != asio::error::would_block) {
    SIP_LOG(Log::Warning, "UDP send to " << dest.toString() << " failed: " << ec.message());
    // The failure is posted, not called directly, so the stack is not re-entered while it is still
    // inside send(). An empty key means that no transaction wants to know.
    if (!txKey.empty()) stack_.post([s = &stack_, txKey] { s->onTransportFailure(txKey); });
  }
}

void UdpTransport::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

// State of one TCP connection. Handlers hold it by shared_ptr, so its buffers outlive its removal
// from conns_; closed tells such late handlers to do nothing.
struct TcpTransport::Connection {
  explicit Connection(asio::io_context& ioc) : socket(ioc) {}
  asio::ip::tcp::socket socket;
  uint64_t id = gNextConnection++;
  Data remoteAddress;
  int remotePort = 0;
  bool connected = false;
  bool writing = false;
  bool closed = false;
  Data in;
  std::array<char, 16384> buf{};
  std::deque<std::pair<Data, Data>> out;  // bytes, transaction key
};

TcpTransport::TcpTransport(SipStack& stack, asio::io_context& ioc, uint32_t key, const Data& iface, int port)
    : Transport(stack, TCP, key), ioc_(ioc), acceptor_(ioc), iface_(iface) {
  asio::ip::tcp::endpoint ep(addressOf(iface), uint16_t(port));
  boost::system::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  // Lets a restarted process bind the port while old connections linger in TIME_WAIT.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw TransportException("cannot bind TCP " + iface + ":" + std::to_string(port) + ": " + ec.message());
  port_ = acceptor_.local_endpoint().port();
}

TcpTransport::~TcpTransport() { close(); }

void TcpTransport::start() { accept(); }

Tuple TcpTransport::flowOf(const Connection& c) const { return Tuple{TCP, c.remoteAddress, c.remotePort, c.id, key_}; }

// Each round prepares a fresh Connection for the next peer and re-arms itself after success,
// refusal or error, until the acceptor is closed.
void TcpTransport::accept() {
  auto c = std::make_shared<Connection>(ioc_);
  acceptor_.async_accept(c->socket, [this, c](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      if (conns_.size() >= kMaxConnections) {
        SIP_LOG(Log::Warning, "TCP connection refused: too many connections");
        c->socket.close(ec);
      } else {
        // Fails if the peer has already gone; the connection is then never registered and is
        // released with the handler.
        auto ep = c->socket.remote_endpoint(ec);
        if (!ec) {
          c->remoteAddress = ep.address().to_string();
          c->remotePort = ep.port();
          c->connected = true;
          conns_[c->id] = c;
          startRead(c);
        }
      }
    }
    accept();
  });
}

// Reads a chunk, appends it to the input collected so far and lets the stack take complete
// messages off the front. TCP has no message borders, so one read may hold half a message or
// several.
void TcpTransport::startRead(const std::shared_ptr<Connection>& c) {
  c->socket.async_read_some(asio::buffer(c->buf), [this, c](boost::system::error_code ec, size_t n) {
    if (c->closed) return;
    if (ec) {
      drop(c, true);
      return;
    }
    c->in.append(c->buf.data(), n);
    // closed is tested each time round because onBytes may lead to this connection being dropped.
    while (!c->in.empty() && !c->closed) {
      size_t consumed = 0;
      stack_.onBytes(c->in, flowOf(*c), true, &consumed);
      // SIZE_MAX is the stack's sign that the stream cannot be continued, while 0 means that more
      // bytes are needed and the rest stays in c->in.
      if (consumed == SIZE_MAX) {
        drop(c, true);
        return;
      }
      if (consumed == 0) break;
      c->in.erase(0, consumed);
    }
    if (!c->closed) startRead(c);
  });
}

// Picks the connection in three steps: the one named by dest, else one with the same remote
// address and port, else a new one. A reply therefore still gets out when the original connection
// has closed, if the peer can be connected to.
void TcpTransport::send(Data bytes, const Tuple& dest, const Data& txKey) {
  std::shared_ptr<Connection> c;
  if (dest.connectionId) {
    auto it = conns_.find(dest.connectionId);
    if (it != conns_.end()) c = it->second;
  }
  if (!c) {
    for (auto& [id, conn] : conns_)
      if (conn->remoteAddress == dest.address && conn->remotePort == dest.port && !conn->closed) {
        c = conn;
        break;
      }
  }
  if (!c) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(dest.address, ec);
    if (ec || conns_.size() >= kMaxConnections) {
      if (!txKey.empty()) stack_.post([s = &stack_, txKey] { s->onTransportFailure(txKey); });
      return;
    }
    c = std::make_shared<Connection>(ioc_);
    c->remoteAddress = dest.address;
    c->remotePort = dest.port;
    // Registered before the connect completes, so further messages to the same peer join this
    // queue and do not open a second connection.
    conns_[c->id] = c;
    c->out.emplace_back(std::move(bytes), txKey);
    c->socket.async_connect(asio::ip::tcp::endpoint(addr, uint16_t(dest.port)),
                            [this, c](boost::system::error_code ec2) {
                              if (c->closed) return;
                              if (ec2) {
                                SIP_LOG(Log::Warning, "TCP connect to " << c->remoteAddress << ":" << c->remotePort
                                                                        << " failed: " << ec2.message());
                                drop(c, true);
                                return;
                              }
                              c->connected = true;
                              startRead(c);
                              flush(c);
                            });
    return;
  }
  c->out.emplace_back(std::move(bytes), txKey);
  flush(c);
}

// Starts a write unless one is running, the connect is pending or nothing is queued; the
// completion handler calls it again for the next entry. Overlapping writes could mix the bytes of
// two messages.
void TcpTransport::flush(const std::shared_ptr<Connection>& c) {
  if (!c->connected || c->writing || c->out.empty() || c->closed) return;
  c->writing = true;
  asio::async_write(c->socket, asio::buffer(c->out.front().first), [this, c](boost::system::error_code ec, size_t) {
    c->writing = false;
    if (c->closed) return;
    if (ec) {
      drop(c, true);
      return;
    }
    // The entry stays queued until now because async_write reads from its buffer; adding to the
    // end of a deque leaves it in place.
    c->out.pop_front();
    flush(c);
  });
}

// Closes once and reports the key of every message still queued, including one partly written. c
// must not refer to the entry inside conns_, as the erase would destroy it while it is still in
// use.
void TcpTransport::drop(const std::shared_ptr<Connection>& c, bool notify) {
  if (c->closed) return;
  c->closed = true;
  boost::system::error_code ec;
  c->socket.close(ec);
  conns_.erase(c->id);
  // Keys are copied and the queue emptied before any callback, so a callback that sends again
  // finds neither this connection nor a half-processed queue.
  std::vector<Data> failed;
  for (auto& [bytes, tx] : c->out)
    if (!tx.empty()) failed.push_back(tx);
  c->out.clear();
  for (auto& tx : failed) stack_.onTransportFailure(tx);
  if (notify) stack_.onConnectionClosed(flowOf(*c));
}

void TcpTransport::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  // Works on a copy of the map, because drop() erases from conns_ during the loop.
  auto conns = conns_;
  for (auto& [id, c] : conns) drop(c, false);
}

}  // namespace sip
