// sip-harness: a SIP peer built on the stack for wire tests with SIPp.
//   sip-harness --port N [--log FILE] [--realm R] [--password P] [--t1 MS]
// Answers: INVITE without SDP -> 200 with an offer (answer taken from the ACK); INVITE with SDP ->
// 200 with an answer given 200 ms later from another thread; Subject "reject" -> 488 with a
// Warning; Subject "slow" -> unanswered until CANCEL; Subject "hangup" -> BYE from us after the
// ACK; INFO -> 200; MESSAGE -> 200; OPTIONS -> 405 with Allow; REGISTER -> digest 401, then 200
// or 403. Runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstring>
#include <iostream>
#include <semaphore>

#include "CallHandler.h"
#include "sip/Log.h"

namespace {
const char* const kUsage =
    "usage: sip-harness [--port N] [--log FILE] [--realm R] [--password P] [--t1 MS]\n"
    "A SIP peer on UDP and TCP for wire tests: it answers INVITE, INFO, MESSAGE, OPTIONS and\n"
    "REGISTER as its source says, prints \"ready <port>\" and runs until SIGTERM or SIGINT.\n";

std::binary_semaphore gStop{0};
void onSignal(int) { gStop.release(); }

class ShutdownWaiter : public sip::DumShutdownHandler {
 public:
  void onDumCanBeDeleted() override { done.release(); }
  std::binary_semaphore done{0};
};

std::shared_ptr<sip::MasterProfile> nodeProfile(const sip::Data& realm) {
  auto p = std::make_shared<sip::MasterProfile>();
  p->clearSupportedMethods();
  for (const char* m : {"REGISTER", "INVITE", "BYE", "MESSAGE", "SUBSCRIBE", "ACK", "NOTIFY", "PUBLISH", "INFO", "CANCEL"})
    p->addSupportedMethod(m);
  for (const char* m : {"MESSAGE", "SUBSCRIBE", "PUBLISH", "NOTIFY"})
    p->addSupportedMimeType(m, sip::Mime("Application", "MANSCDP+xml"));
  p->addSupportedMimeType("INFO", sip::Mime("Application", "MANSRTSP"));
  p->clearSupportedEncodings();
  p->addSupportedEncoding("GB2312");
  p->addSupportedEncoding("UTF-8");
  p->clearSupportedOptionTags();
  p->clearSupportedSchemes();
  p->addSupportedScheme("sip");
  p->setAllowBadRegistrationEnabled(true);
  p->setUserAgent("gbs");
  p->setDefaultStaleCallTime(10);
  p->setDefaultFrom(sip::NameAddr("sip:34020000002000000001@" + realm));
  return p;
}
}  // namespace

int main(int argc, char** argv) {
  int port = 5060;
  int t1 = 500;
  sip::Data log = "/tmp/media-sip.log";
  sip::Data realm = "3402000000";
  sip::Data password = "12345678";
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << a << "\n" << kUsage;
      return 2;
    }
    if (a == "--port") port = std::atoi(argv[i + 1]);
    else if (a == "--log") log = argv[i + 1];
    else if (a == "--realm") realm = argv[i + 1];
    else if (a == "--password") password = argv[i + 1];
    else if (a == "--t1") t1 = std::atoi(argv[i + 1]);
    else {
      std::cerr << "unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }
  if (!sip::Timer::resetT1(t1)) {
    std::cerr << "bad --t1\n";
    return 2;
  }
  if (!log.empty()) {
    sip::Log::initialize(sip::Log::File, sip::Log::StdErr, "sip-harness", log);
    sip::Log::setMaxByteCount(5 * 1024 * 1024);
  }
  sip::SipStack stack;
  sip::DialogUsageManager dum(stack);
  dum.setMasterProfile(nodeProfile(realm));
  dum.setServerAuthManager(std::make_shared<harness::AuthManager>(dum, realm, password));
  sip::InMemoryRegistrationDatabase registrations;
  dum.setRegistrationPersistenceManager(&registrations);
  harness::CallHandler handler(dum);
  dum.setInviteSessionHandler(&handler);
  dum.setServerPagerMessageHandler(&handler);
  dum.setServerRegistrationHandler(&handler);
  try {
    stack.addTransport(sip::TCP, port);
    stack.addTransport(sip::UDP, port);
  } catch (const sip::TransportException& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  sip::DumThread dumThread(dum);
  dumThread.run();
  stack.run();
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  std::cout << "ready " << port << std::endl;
  gStop.acquire();
  ShutdownWaiter waiter;
  dum.forceShutdown(&waiter);
  waiter.done.acquire();
  handler.join();
  stack.shutdownAndJoinThreads();
  return 0;
}
