// bench-sip [harness [scenario dir]] | bench-sip overload [scenario dir]
// Parser throughput against memchr over the same bytes; a SIPp call load (INVITE-200-ACK-BYE)
// against the harness with SIPp's own answering side as the baseline; and overload against the
// node (gbs-media with platform-sim, from this program's folder; device calls whose RTP ports
// never see media): its capacity is the highest call rate it serves in full for 10 s, then SIPp
// offers twice that for 30 s (twice, each after a 30 s run at capacity). Figures: completed calls
// a second against the runs at capacity, the p99 set-up time (INVITE to 200) of the accepted calls,
// and the node's memory growth over an overload run once its transactions have ended.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/net.h"
#include "support/wait.h"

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
  const int clientPort = test_support::free_udp_tcp_port();
  std::string csv = work + "/stat.csv";
  LoadResult r;
  usleep(kSettleUs);
  auto before = test_support::process_usage(server);
  r.rssBefore = before.rss_kb;
  auto t0 = Clock::now();
  const std::vector<std::string> uac = {"sipp", "127.0.0.1:" + std::to_string(port), "-sf", dir + "/uac_load.xml",
                                        "-t", "u1", "-i", "127.0.0.1", "-p", std::to_string(clientPort), "-m",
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
  int port = test_support::free_udp_tcp_port();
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

// ---- overload: SIPp at twice the measured capacity of the node

struct SippRun {
  double seconds = 0;
  long accepted = 0, shed = 0, completed = 0, failed = 0;
  std::vector<int> setupMs;  // INVITE to 200 of every accepted call
  double sippCpu = 0;        // seconds of CPU SIPp used
  double nodeCpu = 0;        // seconds of CPU the node used
};

// The node (gbs-media) with platform-sim for its settings, both from this program's folder.
struct Node {
  pid_t sim = -1;
  pid_t node = -1;
  int sipPort = 0;
};

void stop(Node& n) {
  for (pid_t p : {n.node, n.sim})
    if (p > 0) test_support::stop_process(p);
  n = Node{};
}

Node startNode(const std::string& bin, const std::string& work) {
  Node n;
  n.sipPort = test_support::free_udp_tcp_port();
  n.sim = test_support::spawn_process({bin + "/platform-sim", "--port", "0", "--sip_port", std::to_string(n.sipPort)},
                                      work + "/sim.out", work + "/sim.out");
  int simPort = 0;
  test_support::wait_until(
      [&] {
        std::istringstream out(test_support::read_text(work + "/sim.out"));
        for (std::string word; out >> word;)
          if (word == "on") out >> simPort;
        return simPort != 0;
      },
      5000, 50);
  if (simPort == 0) {
    std::cerr << "platform-sim did not start; see " << work << "/sim.out\n";
    stop(n);
    return n;
  }
  n.node = test_support::spawn_process(
      {bin + "/gbs-media", "--port", std::to_string(test_support::free_port()), "--config_addr",
       "127.0.0.1:" + std::to_string(simPort), "--config", work + "/config", "--log_dir", work + "/log",
       "--media_rtsp_port", "0", "--media_rtmp_port", "0", "--media_http_port", "0", "--ip", "127.0.0.2"},
      work + "/node.out", work + "/node.out");
  if (!test_support::wait_until([&] { return test_support::file_contains(work + "/node.out", "gbs service started"); },
                                10000, 50)) {
    std::cerr << "the node did not start; see " << work << "/node.out\n";
    stop(n);
  }
  return n;
}

double childrenCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A file of SIPp's in folder whose name ends with suffix ("" when there is none).
std::string sippFile(const std::string& folder, const std::string& suffix) {
  for (auto& e : std::filesystem::directory_iterator(folder)) {
    std::string name = e.path().filename();
    if (name.size() > suffix.size() && name.ends_with(suffix)) return e.path();
  }
  return "";
}

SippRun runSipp(const Node& node, const std::string& dir, const std::string& work, int rate, int seconds) {
  SippRun r;
  std::string run = work + "/run-" + std::to_string(rate);
  std::filesystem::create_directories(run);
  double nodeBefore = test_support::process_usage(node.node).cpu_seconds;
  double sippBefore = childrenCpu();
  auto t0 = Clock::now();
  // SIPp writes its per-call files into the folder it runs in
  std::ostringstream command;
  command << "cd " << run << " && exec sipp 127.0.0.2:" << node.sipPort << " -sf " << dir
          << "/uac_overload.xml -t u1 -i 127.0.0.1 -p " << test_support::free_port(SOCK_DGRAM) << " -r " << rate
          << " -m " << long(rate) * seconds << " -l 50000 -buff_size 4194304 -timeout " << seconds + 90
          << "s -trace_stat -stf stat.csv -fd 1 -trace_rtt -rtt_freq 1 -trace_counts -nostdin > sipp.out 2>&1";
  int status = test_support::run_command(command.str());
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.nodeCpu = test_support::process_usage(node.node).cpu_seconds - nodeBefore;
  r.sippCpu = childrenCpu() - sippBefore;
  if (status != 0)
    std::cerr << "sipp at " << rate << " calls/s ended with status " << status << ":\n"
              << test_support::read_text(run + "/sipp.out").substr(0, 2000) << "\n";
  std::string counts = sippFile(run, "_counts.csv");
  r.shed = statColumn(counts, "2_503_Recv");
  r.accepted = statColumn(counts, "3_200_Recv");
  r.completed = statColumn(counts, "6_200_Recv");
  r.failed = statColumn(run + "/stat.csv", "FailedCall(C)");
  std::ifstream rtt(sippFile(run, "_rtt.csv"));
  std::string line;
  std::getline(rtt, line);  // Date_ms;response_time_ms;rtd_no
  while (std::getline(rtt, line)) {
    auto a = line.find(';'), b = line.rfind(';');
    if (a != std::string::npos && b > a) r.setupMs.push_back(std::atoi(line.substr(a + 1, b - a - 1).c_str()));
  }
  std::filesystem::remove_all(run);
  return r;
}

int percentile(std::vector<int> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void report(const char* name, int rate, const SippRun& r) {
  std::cout << name << ": offered " << rate << " calls/s for " << r.seconds << " s: " << r.completed
            << " completed, " << r.shed << " answered 503, " << r.failed << " failed; set-up p50 "
            << percentile(r.setupMs, 0.5) << " ms, p99 " << percentile(r.setupMs, 0.99) << " ms; CPU s: node "
            << r.nodeCpu << ", SIPp " << r.sippCpu << std::endl;
}

// Served in full: (almost) nothing shed, nothing failed.
bool served(const SippRun& r) { return r.failed == 0 && r.shed * 200 <= r.accepted; }

// Transactions of finished calls linger 64 T1 (32 s); memory is compared once they are gone.
constexpr int kTransactionsGoneS = 35;

void overloadBench(const std::string& bin, const std::string& dir) {
  const std::string work = test_support::make_temp_dir("bench-sip-overload");
  Node node = startNode(bin, work);
  if (node.node <= 0) return;
  // capacity: the highest rate served in full for 10 s, by doubling from a light load, then bisection
  int lo = 200, hi = 0;
  if (!served(runSipp(node, dir, work, lo, 10))) std::cerr << "not even " << lo << " calls/s are served in full\n";
  for (int rate = lo * 2; hi == 0 && rate <= 64000; rate *= 2) {
    auto r = runSipp(node, dir, work, rate, 10);
    report("capacity search", rate, r);
    (served(r) ? lo : hi) = rate;
  }
  while (hi && hi - lo > lo / 20) {
    int rate = (lo + hi) / 2;
    auto r = runSipp(node, dir, work, rate, 10);
    report("capacity search", rate, r);
    (served(r) ? lo : hi) = rate;
  }
  int capacity = lo;

  // capacity and overload runs twice in turn, so that a change of the machine's load between runs
  // weighs on both; the memory growth is taken over the second overload run, once the first has
  // brought the allocator to its working size
  SippRun atCapacity, overload;
  long rssBefore = 0, rssAfter = 0, rssFirst = test_support::process_usage(node.node).rss_kb;
  for (int round = 0; round < 2; ++round) {
    auto c = runSipp(node, dir, work, capacity, 30);
    report("capacity run", capacity, c);
    sleep(kTransactionsGoneS);
    rssBefore = test_support::process_usage(node.node).rss_kb;
    auto o = runSipp(node, dir, work, 2 * capacity, 30);
    report("overload run", 2 * capacity, o);
    sleep(kTransactionsGoneS);
    rssAfter = test_support::process_usage(node.node).rss_kb;
    for (auto [sum, one] : {std::pair{&atCapacity, &c}, std::pair{&overload, &o}}) {
      sum->seconds += one->seconds;
      sum->completed += one->completed;
      sum->setupMs.insert(sum->setupMs.end(), one->setupMs.begin(), one->setupMs.end());
    }
  }
  std::cout << "node memory: " << rssFirst << " kB before the first capacity run, " << rssBefore
            << " kB before the last overload run, " << rssAfter << " kB after it" << std::endl;
  stop(node);
  std::filesystem::remove_all(work);

  double goodputCapacity = atCapacity.completed / atCapacity.seconds;
  double goodput = overload.completed / overload.seconds;
  int p99Capacity = percentile(atCapacity.setupMs, 0.99);
  int p99 = percentile(overload.setupMs, 0.99);
  std::cout << "RESULT sip_capacity value=" << capacity << " unit=calls/s\n";
  std::cout << "RESULT sip_overload_goodput value=" << goodput << " unit=calls/s ratio="
            << (goodputCapacity > 0 ? goodput / goodputCapacity : 0) << " target=0.9\n";
  std::cout << "RESULT sip_overload_setup_p99 value=" << p99 << " unit=ms ratio="
            << (p99Capacity > 0 ? double(p99) / p99Capacity : 0) << "\n";
  std::cout << "RESULT sip_overload_rss_growth value=" << (rssAfter - rssBefore) << " unit=kB target=0\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string first = argc > 1 ? argv[1] : "";
  std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path();
  if (first == "overload") {
    overloadBench(bin, argc > 2 ? argv[2] : SIP_BENCH_DIR);
    return 0;
  }
  parserBench();
  std::string harness = argc > 1 ? argv[1] : SIP_HARNESS;
  std::string dir = argc > 2 ? argv[2] : SIP_BENCH_DIR;
  loadBench(harness, dir);
  overloadBench(bin, dir);
  return 0;
}
