// The stack over real loopback sockets: binding, TCP framing and connection notices.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "sip/DialogUsageManager.h"
#include "support/net.h"

namespace sip {
namespace {

// Turns the connection notice, posted by the stack's side, into a future the test can wait on with
// a time limit.
class Terminations : public Postable {
 public:
  void post(Message* msg) override {
    // post receives a raw pointer and owns it from here, so a message of another type is freed as
    // well.
    std::unique_ptr<Message> owned(msg);
    // A promise takes one value and a second set_value would throw, so one listener serves one
    // terminated connection.
    if (auto* t = dynamic_cast<ConnectionTerminated*>(msg)) flows.set_value(t->getFlow());
  }
  std::promise<Tuple> flows;
};

int connectTcp(int port) {
  int fd = test_support::connect_loopback(uint16_t(port));
  if (fd >= 0) test_support::set_receive_timeout(fd, 5000);
  return fd;
}

std::string options(int n) {
  // The number goes into both the branch and the Call-ID, which makes each request its own
  // transaction and lets the test tell the replies apart.
  return "OPTIONS sip:a@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:1;branch=z9hG4bK" + std::to_string(n) +
         "\r\nFrom: <sip:b@c>;tag=1\r\nTo: <sip:a@c>\r\nCall-ID: c" + std::to_string(n) + "\r\nCSeq: 1 OPTIONS\r\n"
         "Content-Length: 0\r\n\r\n";
}

TEST(Transport, BindFailureThrowsWithReason) {
  SipStack stack;
  // Port 0 lets the kernel choose; the port read back is then certain to be taken when the second
  // bind asks for it.
  auto key = stack.addTransport(UDP, 0, V4, StunEnabled, "127.0.0.1");
  int port = stack.getTransportPort(key);
  ASSERT_GT(port, 0);
  try {
    stack.addTransport(UDP, port, V4, StunEnabled, "127.0.0.1");
    FAIL() << "second bind succeeded";
  } catch (const TransportException& e) {
    EXPECT_NE(std::string(e.what()).find("cannot bind UDP 127.0.0.1:" + std::to_string(port)), std::string::npos);
  }
}

TEST(Transport, TcpPartialAndPipelinedMessagesThenConnectionNotice) {
  SipStack stack;
  DialogUsageManager dum(stack);
  auto listener = std::make_shared<Terminations>();
  auto flow = listener->flows.get_future();
  dum.registerForConnectionTermination(listener);
  dum.start();
  auto key = stack.addTransport(TCP, 0, V4, StunEnabled, "127.0.0.1");
  int port = stack.getTransportPort(key);
  stack.run();
  int fd = connectTcp(port);
  ASSERT_GE(fd, 0);
  std::string bytes = options(1) + options(2);
  // The request line is 31 characters long, so 30 bytes stop one short of its end. The second send
  // carries the rest together with the whole second request.
  size_t cut = 30;
  ASSERT_EQ(send(fd, bytes.data(), cut, 0), ssize_t(cut));
  // Without the pause the kernel could hand both sends to the reader as one piece, and the partial
  // read would go untested.
  usleep(50000);
  ASSERT_EQ(send(fd, bytes.data() + cut, bytes.size() - cut, 0), ssize_t(bytes.size() - cut));
  std::string got;
  char buf[4096];
  while (got.find("Call-ID: c2") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A missing reply ends here after the 5 s receive timeout set in connectTcp, instead of
    // blocking the test.
    ASSERT_GT(n, 0) << got;
    got.append(buf, size_t(n));
  }
  // both answered on the same connection, in order
  EXPECT_LT(got.find("Call-ID: c1"), got.find("Call-ID: c2"));
  EXPECT_NE(got.find("SIP/2.0 200"), std::string::npos);
  EXPECT_NE(got.find("Allow: INVITE, ACK, CANCEL, OPTIONS, BYE"), std::string::npos);
  close(fd);
  ASSERT_EQ(flow.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto t = flow.get();
  EXPECT_EQ(t.type, TCP);
  EXPECT_EQ(t.address, "127.0.0.1");
  stack.removeTransport(key);
  EXPECT_LT(connectTcp(port), 0);
  stack.shutdownAndJoinThreads();
}

}  // namespace
}  // namespace sip
