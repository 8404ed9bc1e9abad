/*
 * Declares a common Transport interface for the stack and its UDP and TCP implementations. A
 * constructor binds and throws on failure, start() then begins receiving, and close() ends it. The
 * stack tells transports apart by key, which is also put into the Tuple of received data so that
 * replies can find their way back.
 */
#pragma once
// UDP and TCP transports of the SIP thread (internal to the stack; Asio lives here and in
// SipStack.cpp only).
#include <boost/asio.hpp>
#include <deque>
#include <map>

#include "sip/SipStack.h"

namespace sip {

namespace asio = boost::asio;

// Holds the stack by reference, so the stack must outlive it.
class Transport {
 public:
  Transport(SipStack& stack, TransportType type, uint32_t key) : stack_(stack), type_(type), key_(key) {}
  virtual ~Transport() = default;
  TransportType type() const { return type_; }
  uint32_t key() const { return key_; }
  virtual int port() const = 0;
  virtual Data address() const = 0;  // bound interface address
  // txKey is handed back to the stack if sending fails; leave it empty when nobody waits for that
  // report.
  virtual void send(Data bytes, const Tuple& dest, const Data& txKey) = 0;
  virtual void close() = 0;

 protected:
  SipStack& stack_;
  TransportType type_;
  uint32_t key_;
};

class UdpTransport : public Transport {
 public:
  // Binds at once; throws TransportException.
  UdpTransport(SipStack& stack, asio::io_context& ioc, uint32_t key, const Data& iface, int port);
  int port() const override { return port_; }
  Data address() const override { return iface_; }
  void start();
  void send(Data bytes, const Tuple& dest, const Data& txKey) override;
  void close() override;

 private:
  static constexpr int kBatch = 64;  // datagrams read per wake-up beyond the first
  void receive();
  void deliver(size_t n);
  asio::ip::udp::socket socket_;
  // Source of the datagram now in buffer_; both are overwritten by the next receive.
  asio::ip::udp::endpoint from_;
  std::vector<char> buffer_;
  Data iface_;
  int port_;
};

class TcpTransport : public Transport {
 public:
  TcpTransport(SipStack& stack, asio::io_context& ioc, uint32_t key, const Data& iface, int port);
  ~TcpTransport() override;
  int port() const override { return port_; }
  Data address() const override { return iface_; }
  void start();
  void send(Data bytes, const Tuple& dest, const Data& txKey) override;
  void close() override;
  bool owns(uint64_t connectionId) const { return conns_.count(connectionId) != 0; }

  // Limits accepted and outgoing connections together, including those still connecting.
  static constexpr size_t kMaxConnections = 4096;

 private:
  struct Connection;
  void accept();
  void startRead(const std::shared_ptr<Connection>& c);
  void flush(const std::shared_ptr<Connection>& c);
  void drop(const std::shared_ptr<Connection>& c, bool notify);
  Tuple flowOf(const Connection& c) const;

  asio::io_context& ioc_;
  asio::ip::tcp::acceptor acceptor_;
  // Keyed by Connection::id, the value carried as connectionId in a Tuple.
  std::map<uint64_t, std::shared_ptr<Connection>> conns_;
  Data iface_;
  int port_;
};

}  // namespace sip
