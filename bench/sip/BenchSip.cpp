// bench-sip: parser throughput against memchr over the same bytes, and a SIPp call load
// (INVITE-200-ACK-BYE) against the harness with SIPp's own answering side as the baseline.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "sip/MessageParser.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* kInvite =
    "INVITE sip:34020000001320000001@10.0.0.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK776asdhds;rport\r\n"
    "From: <sip:34020000002000000001@3402000000>;tag=1928301774\r\n"
    "To: <sip:34020000001320000001@3402000000>\r\n"
    "Call-ID: a84b4c76e66710@10.0.0.2\r\nCSeq: 314159 INVITE\r\n"
    "Contact: <sip:34020000002000000001@10.0.0.2:5060>\r\nMax-Forwards: 70\r\n"
    "Subject: 34020000001320000001:0200000001,34020000002000000001:0\r\n"
    "Content-Type: application/sdp\r\nContent-Length: 120\r\n\r\n"
    "v=0\r\no=34020000002000000001 0 0 IN IP4 10.0.0.2\r\ns=Play\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
    "m=video 6000 RTP/AVP 96\r\na=rtpmap:96 PS/9";

void parserBench() {
  std::string msg = kInvite;
  const int n = 200000;
  auto t0 = Clock::now();
  size_t ok = 0;
  sip::MessageParser parser;
  for (int i = 0; i < n; ++i) ok += parser.parseDatagram(msg).status == sip::MessageParser::Status::Ok;
  double parseSec = std::chrono::duration<double>(Clock::now() - t0).count();
  // baseline: memchr scanning the same bytes for every line end
  size_t lines = 0;
  const int m = n * 20;
  t0 = Clock::now();
  for (int i = 0; i < m; ++i) {
    const char* p = msg.data();
    const char* end = p + msg.size();
    while ((p = static_cast<const char*>(memchr(p, '\n', size_t(end - p))))) {
      ++lines;
      ++p;
    }
    asm volatile("" : : "r"(lines) : "memory");
  }
  double scanSec = std::chrono::duration<double>(Clock::now() - t0).count();
  double rate = ok / parseSec;
  double scanRate = m / scanSec;
  std::cout << "RESULT sip_messages_parsed value=" << uint64_t(rate) << " unit=msg/s ratio=" << rate / scanRate
            << "\n";
}

struct LoadResult {
  double cps = 0;
  long failed = -1;
  long ok = 0;
  double cpuPerCall = 0;
  long rssBefore = 0, rssAfter = 0;
};

long statColumn(const std::string& csv, const std::string& name) {
  std::ifstream in(csv);
  std::string header, line, last;
  std::getline(in, header);
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  std::vector<std::string> h, v;
  std::stringstream hs(header), vs(last);
  for (std::string x; std::getline(hs, x, ';');) h.push_back(x);
  for (std::string x; std::getline(vs, x, ';');) v.push_back(x);
  for (size_t i = 0; i < h.size() && i < v.size(); ++i)
    if (h[i] == name) return std::stol(v[i]);
  return -1;
}

// Transactions linger 64 T1 after a call; memory is compared once they are gone.
constexpr int kSettleUs = 8000000;

LoadResult runLoad(pid_t server, int port, const std::string& dir, const std::string& work, int calls, int rate) {
  std::string csv = work + "/stat.csv";
  LoadResult r;
  usleep(kSettleUs);
  auto before = test_support::process_usage(server);
  r.rssBefore = before.rss_kb;
  auto t0 = Clock::now();
  const std::vector<std::string> uac = {"sipp", "127.0.0.1:" + std::to_string(port), "-sf", dir + "/uac_load.xml",
                                        "-t", "u1", "-i", "127.0.0.1", "-p", std::to_string(port + 1), "-m",
                                        std::to_string(calls), "-r", std::to_string(rate), "-l", "5000", "-timeout",
                                        "120s", "-trace_stat", "-stf", csv, "-fd", "1"};
  pid_t client = test_support::spawn_process(uac, work + "/sipp.out", work + "/sipp.out");
  int status = 0;
  waitpid(client, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream log(work + "/sipp.out");
    std::cerr << "sipp ended with status " << status << ":\n" << std::string((std::istreambuf_iterator<char>(log)), {}).substr(0, 2000) << "\n";
  }
  double sec = std::chrono::duration<double>(Clock::now() - t0).count();
  auto after = test_support::process_usage(server);
  usleep(kSettleUs);
  r.rssAfter = test_support::process_usage(server).rss_kb;
  r.ok = statColumn(csv, "SuccessfulCall(C)");
  r.failed = statColumn(csv, "FailedCall(C)");
  r.cps = r.ok / sec;
  r.cpuPerCall = r.ok ? (after.cpu_seconds - before.cpu_seconds) / r.ok : 0;
  return r;
}

void loadBench(const std::string& harness, const std::string& dir) {
  const std::string work = test_support::make_temp_dir("bench-sip");
  const int calls = 12000, rate = 1200;
  int port = 41000 + getpid() % 1000;
  pid_t h = test_support::spawn_process({harness, "--port", std::to_string(port), "--log", "", "--t1", "100"},
                                        work + "/harness.out", work + "/harness.out");
  usleep(300000);
  runLoad(h, port, dir, work, calls, rate);  // warm-up: the allocator reaches its working size
  auto ours = runLoad(h, port, dir, work, calls, rate);
  kill(h, SIGTERM);
  waitpid(h, nullptr, 0);

  pid_t base = test_support::spawn_process(
      {"sipp", "-sf", dir + "/uas_load.xml", "-t", "u1", "-i", "127.0.0.1", "-p", std::to_string(port)},
      work + "/uas.out", work + "/uas.out");
  usleep(300000);
  auto theirs = runLoad(base, port, dir, work, calls, rate);
  kill(base, SIGTERM);
  waitpid(base, nullptr, 0);
  std::filesystem::remove_all(work);

  std::cout << "RESULT sip_calls_per_second value=" << ours.cps << " unit=calls/s ratio=" << ours.cps / theirs.cps
            << " target=1000\n";
  std::cout << "RESULT sip_failed_calls value=" << ours.failed << " unit=calls target=0\n";
  std::cout << "RESULT sip_cpu_per_call value=" << ours.cpuPerCall * 1e6 << " unit=us ratio="
            << (theirs.cpuPerCall > 0 ? ours.cpuPerCall / theirs.cpuPerCall : 0) << "\n";
  std::cout << "RESULT sip_rss_growth value=" << (ours.rssAfter - ours.rssBefore) << " unit=kB target=0\n";
}

}  // namespace

int main(int argc, char** argv) {
  parserBench();
  std::string harness = argc > 1 ? argv[1] : SIP_HARNESS;
  std::string dir = argc > 2 ? argv[2] : SIP_BENCH_DIR;
  loadBench(harness, dir);
  return 0;
}
