// Base-object searches of one entry on ONE connection to the test slapd, our Conn side by side with
// OpenLDAP's libldap, in the same run:
//   - ours: N requester threads share one Conn, each calling Search in a loop (how the service's
//     concurrent request handlers use a session's connection); the threads are started once per
//     concurrency and serve every round, as a handler pool does;
//   - libldap: one thread keeps N ldap_search_ext requests in flight on one LDAP handle and collects
//     them with ldap_result, reading each entry's DN and values as our Search does;
//   - libldap-t: libldap used as ours is, N threads sharing one LDAP handle, each calling
//     ldap_search_ext_s in a loop (a second handle, so that each client has its own connection).
// For each concurrency it prints operations per second, p50 and p99 latency for both and the ratio
// ours / libldap, with the process's CPU time per operation (user + system, from getrusage, so that it
// counts every thread: requesters, the reader and libldap's own) and the CPUs used on average while the
// client ran. Rounds alternate between the clients so that drift on a noisy machine hits each.
//
// Usage: ldap_bench <slapd.json> [--seconds S] [--rounds R] [--concurrency 1,32]
//                   [--only ours|libldap|libldap-t]
// (--only runs one client, e.g. to profile it alone with perf.)
#include <ldap.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ldapclient/conn.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace lc = quellis::ldapclient;

struct Settings {
  std::string address;  // host:port
  std::string uri;
  std::string caFile;
  std::string bindDN;
  std::string password;
  std::string entryDN;
  double seconds = 2.0;
  int rounds = 2;
  std::vector<int> concurrency{1, 32};
  bool runOurs = true;
  bool runLibldap = true;
  bool runLibldapThreads = true;
};

struct Sample {
  uint64_t ops = 0;
  double seconds = 0;
  double cpuSeconds = 0;  // user + system time of the whole process while the client ran
  std::vector<double> latencyUs;
  uint64_t errors = 0;
};

void Merge(Sample& into, Sample&& s) {
  into.ops += s.ops;
  into.seconds += s.seconds;
  into.cpuSeconds += s.cpuSeconds;
  into.errors += s.errors;
  into.latencyUs.insert(into.latencyUs.end(), s.latencyUs.begin(), s.latencyUs.end());
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Runs one measured round and records the process's CPU time spent in it.
template <typename Run>
Sample Timed(Run&& run) {
  double before = ProcessCpuSeconds();
  Sample s = run();
  s.cpuSeconds = ProcessCpuSeconds() - before;
  return s;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "ldap_bench: %s\n", text.c_str());
  std::exit(1);
}

// --- ours ------------------------------------------------------------------------------------------

lc::ConnPtr DialOurs(const Settings& s) {
  std::ifstream f(s.caFile);
  std::stringstream pem;
  pem << f.rdbuf();
  auto ctx = lc::NewClientContext({pem.str()});
  if (!ctx) Die("client context: " + ctx.error());
  auto conn = lc::DialTLS("tcp", s.address, lc::TLSConfig{.ctx = *ctx, .serverName = "127.0.0.1"});
  if (!conn) Die("dial: " + conn.error().Text());
  if (auto r = (*conn)->Bind(s.bindDN, s.password); !r) Die("bind: " + r.error().Text());
  return *conn;
}

// The requester threads of one concurrency, started once and reused by every round: thread start-up,
// a new thread's malloc arena and its first page faults are not the connection's cost, and would fall
// into the measured rounds otherwise. Each thread calls `search` in a loop; it returns whether the
// search found the one entry.
class ThreadClients {
 public:
  ThreadClients(std::function<bool()> search, int concurrency)
      : search_(std::move(search)), perThread_(static_cast<size_t>(concurrency)) {
    for (int t = 0; t < concurrency; ++t) {
      perThread_[static_cast<size_t>(t)].latencyUs.reserve(1 << 16);
      threads_.emplace_back([this, t] { Main(perThread_[static_cast<size_t>(t)]); });
    }
  }
  ~ThreadClients() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
  }

  Sample Run(double seconds) {
    {
      std::unique_lock lk(mu_);
      for (auto& p : perThread_) {
        p.ops = p.errors = 0;
        p.latencyUs.clear();
      }
      stop_.store(false);
      ++round_;
      idle_ = 0;
    }
    cv_.notify_all();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop_.store(true);
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return idle_ == perThread_.size(); });
    }
    Sample total;
    total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& p : perThread_) {
      total.ops += p.ops;
      total.errors += p.errors;
      total.latencyUs.insert(total.latencyUs.end(), p.latencyUs.begin(), p.latencyUs.end());
    }
    return total;
  }

 private:
  void Main(Sample& mine) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return quit_ || round_ != seen; });
        if (quit_) return;
        seen = round_;
      }
      while (!stop_.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        bool found = search_();
        auto t1 = Clock::now();
        if (!found) {
          ++mine.errors;
          continue;
        }
        ++mine.ops;
        mine.latencyUs.push_back(Micros(t1 - t0));
      }
      {
        std::lock_guard lk(mu_);
        ++idle_;
      }
      cv_.notify_all();
    }
  }

  const std::function<bool()> search_;
  std::vector<Sample> perThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t round_ = 0;
  size_t idle_ = 0;
  bool quit_ = false;
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;  // last: joined before the state above goes
};

// --- libldap ---------------------------------------------------------------------------------------

LDAP* DialLibldap(const Settings& s) {
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, s.uri.c_str()) != LDAP_SUCCESS) Die("ldap_initialize failed");
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, s.caFile.c_str());
  int demand = LDAP_OPT_X_TLS_DEMAND;
  ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  int minTLS = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minTLS);
  int newCtx = 0;
  ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &newCtx);
  berval cred{static_cast<ber_len_t>(s.password.size()), const_cast<char*>(s.password.data())};
  int rc = ldap_sasl_bind_s(ld, s.bindDN.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) Die(std::string("libldap bind: ") + ldap_err2string(rc));
  return ld;
}

// Reads what an application reads of a search result: each entry's DN and every value. Returns the
// number of entries, or -1 when the result is an error.
int ConsumeResult(LDAP* ld, LDAPMessage* res) {
  int entries = 0;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
    ++entries;
    char* dn = ldap_get_dn(ld, e);
    ldap_memfree(dn);
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
      berval** vals = ldap_get_values_len(ld, e, a);
      ldap_value_free_len(vals);
      ldap_memfree(a);
    }
    ber_free(ber, 0);
  }
  int err = LDAP_OTHER;
  if (ldap_parse_result(ld, res, &err, nullptr, nullptr, nullptr, nullptr, 0) != LDAP_SUCCESS) return -1;
  return err == LDAP_SUCCESS ? entries : -1;
}

// One synchronous search on a handle that other threads use at the same time.
bool SearchLibldapSync(LDAP* ld, const Settings& s) {
  const char* attrs[] = {nullptr};
  LDAPMessage* res = nullptr;
  int rc = ldap_search_ext_s(ld, s.entryDN.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                             const_cast<char**>(attrs), 0, nullptr, nullptr, nullptr, 0, &res);
  int entries = rc == LDAP_SUCCESS && res != nullptr ? ConsumeResult(ld, res) : -1;
  if (res != nullptr) ldap_msgfree(res);
  return entries == 1;
}

// `buffer` holds the latencies of earlier rounds: reused, so that no round pays for fresh pages.
Sample RunLibldap(LDAP* ld, const Settings& s, int concurrency, double seconds, std::vector<double>& buffer) {
  Sample out;
  buffer.clear();
  std::map<int, Clock::time_point> inFlight;
  const char* attrs[] = {nullptr};
  auto send = [&] {
    int msgid = 0;
    // Timed like ours: from the call that sends the request to the result read by the application.
    auto sentAt = Clock::now();
    int rc = ldap_search_ext(ld, s.entryDN.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                             const_cast<char**>(attrs), 0, nullptr, nullptr, nullptr, 0, &msgid);
    if (rc != LDAP_SUCCESS) Die(std::string("ldap_search_ext: ") + ldap_err2string(rc));
    inFlight.emplace(msgid, sentAt);
  };
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < concurrency; ++i) send();
  bool sending = true;
  while (!inFlight.empty()) {
    timeval tv{10, 0};
    LDAPMessage* res = nullptr;
    int rc = ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ALL, &tv, &res);
    if (rc <= 0) Die("ldap_result failed or timed out");
    int msgid = ldap_msgid(res);
    int entries = ConsumeResult(ld, res);
    ldap_msgfree(res);
    auto now = Clock::now();
    auto it = inFlight.find(msgid);
    if (it == inFlight.end()) continue;
    if (entries == 1) {
      ++out.ops;
      buffer.push_back(Micros(now - it->second));
    } else {
      ++out.errors;
    }
    inFlight.erase(it);
    if (sending && now >= end) sending = false;
    if (sending) send();
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.latencyUs = buffer;
  return out;
}

// --- main ------------------------------------------------------------------------------------------

Settings ReadSettings(int argc, char** argv) {
  if (argc < 2) {
    Die("usage: ldap_bench <slapd.json> [--seconds S] [--rounds R] [--concurrency 1,32] [--only "
        "ours|libldap|libldap-t]");
  }
  Settings s;
  std::ifstream f(argv[1]);
  if (!f) Die(std::string("cannot read ") + argv[1]);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(f);
    s.address = j.at("address").get<std::string>();
    s.uri = j.at("uri").get<std::string>();
    s.caFile = j.at("ca_file").get<std::string>();
    s.bindDN = j.at("admin_dn").get<std::string>();
    s.password = j.at("admin_password").get<std::string>();
    s.entryDN = j.at("users").at(0).at("dn").get<std::string>();
  } catch (const std::exception& e) {
    Die(std::string("bad settings file: ") + e.what());
  }
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--seconds") {
      s.seconds = std::clamp(std::atof(argv[i + 1]), 0.2, 30.0);
    } else if (flag == "--rounds") {
      s.rounds = std::clamp(std::atoi(argv[i + 1]), 1, 10);
    } else if (flag == "--only") {
      s.runOurs = std::string(argv[i + 1]) == "ours";
      s.runLibldap = std::string(argv[i + 1]) == "libldap";
      s.runLibldapThreads = std::string(argv[i + 1]) == "libldap-t";
    } else if (flag == "--concurrency") {
      s.concurrency.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');)
        s.concurrency.push_back(std::clamp(std::atoi(item.c_str()), 1, 256));
    } else {
      Die("unknown flag " + flag);
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s = ReadSettings(argc, argv);
  lc::ConnPtr ours = s.runOurs ? DialOurs(s) : nullptr;
  LDAP* ld = s.runLibldap ? DialLibldap(s) : nullptr;
  LDAP* ldShared = s.runLibldapThreads ? DialLibldap(s) : nullptr;
  const lc::SearchRequest request =
      lc::NewSearchRequest(s.entryDN, lc::ScopeBaseObject, lc::NeverDerefAliases, lc::SearchBound::BaseRead(),
                           0, false, "(objectClass=*)", {}, {});

  std::printf("base-object search of %s, one connection each, %d round(s) of %.1f s per client\n",
              s.entryDN.c_str(), s.rounds, s.seconds);
  std::printf("%-11s %-8s %12s %10s %10s %12s %6s %7s\n", "concurrency", "client", "ops/s", "p50 us",
              "p99 us", "cpu us/op", "cpus", "errors");
  std::vector<double> libldapBuffer;
  libldapBuffer.reserve(1 << 18);
  for (int c : s.concurrency) {
    std::optional<ThreadClients> clients;
    if (ours) {
      clients.emplace(
          [&] {
            auto [result, err] = ours->Search(request);
            return !err && result.Entries.size() == 1;
          },
          c);
    }
    std::optional<ThreadClients> sharedClients;
    if (ldShared) sharedClients.emplace([&] { return SearchLibldapSync(ldShared, s); }, c);
    // Warm the connections (TLS session, slapd caches, our allocator) before measuring.
    if (clients) clients->Run(0.3);
    if (ld) RunLibldap(ld, s, c, 0.3, libldapBuffer);
    if (sharedClients) sharedClients->Run(0.3);
    Sample a, b, t;
    for (int r = 0; r < s.rounds; ++r) {
      if (clients) Merge(a, Timed([&] { return clients->Run(s.seconds); }));
      if (ld) Merge(b, Timed([&] { return RunLibldap(ld, s, c, s.seconds, libldapBuffer); }));
      if (sharedClients) Merge(t, Timed([&] { return sharedClients->Run(s.seconds); }));
    }
    double opsA = a.seconds > 0 ? static_cast<double>(a.ops) / a.seconds : 0;
    double opsB = b.seconds > 0 ? static_cast<double>(b.ops) / b.seconds : 0;
    double p50A = Percentile(a.latencyUs, 0.50), p99A = Percentile(a.latencyUs, 0.99);
    double p50B = Percentile(b.latencyUs, 0.50), p99B = Percentile(b.latencyUs, 0.99);
    double opsT = t.seconds > 0 ? static_cast<double>(t.ops) / t.seconds : 0;
    double p50T = Percentile(t.latencyUs, 0.50), p99T = Percentile(t.latencyUs, 0.99);
    auto cpuPerOp = [](const Sample& x) {
      return x.ops ? x.cpuSeconds * 1e6 / static_cast<double>(x.ops) : 0;
    };
    auto cpus = [](const Sample& x) { return x.seconds > 0 ? x.cpuSeconds / x.seconds : 0; };
    std::printf("%-11d %-8s %12.0f %10.1f %10.1f %12.2f %6.2f %7llu\n", c, "ours", opsA, p50A, p99A,
                cpuPerOp(a), cpus(a), static_cast<unsigned long long>(a.errors));
    std::printf("%-11d %-8s %12.0f %10.1f %10.1f %12.2f %6.2f %7llu\n", c, "libldap", opsB, p50B, p99B,
                cpuPerOp(b), cpus(b), static_cast<unsigned long long>(b.errors));
    std::printf("%-11d %-8s %12.0f %10.1f %10.1f %12.2f %6.2f %7llu\n", c, "libldap-t", opsT, p50T, p99T,
                cpuPerOp(t), cpus(t), static_cast<unsigned long long>(t.errors));
    std::printf("%-11d %-8s %12.2f %10.2f %10.2f %12.2f %6.2f\n", c, "ratio", opsA / opsB, p50A / p50B,
                p99A / p99B, cpuPerOp(a) / cpuPerOp(b), cpus(a) / cpus(b));
    std::printf("%-11d %-8s %12.2f %10.2f %10.2f %12.2f %6.2f\n", c, "ratio-t", opsA / opsT, p50A / p50T,
                p99A / p99T, cpuPerOp(a) / cpuPerOp(t), cpus(a) / cpus(t));
  }
  if (ours) ours->Close();
  if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
  if (ldShared) ldap_unbind_ext_s(ldShared, nullptr, nullptr);
  return 0;
}
