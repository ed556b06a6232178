#include "main/startup.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include "auditlog/auditlog.hpp"
#include "auth/brask.hpp"
#include "auth/sweeper.hpp"
#include "config/loader.hpp"
#include "config/settings.hpp"
#include "handlers/dn/page_cache.hpp"
#include "handlers/trell_extensions/migrate_directory.hpp"
#include "handlers/trell_extensions/trace.hpp"
#include "http/server.hpp"
#include "json/decode.hpp"
#include "ldap/connections.hpp"
#include "localsecret/local_secret_access.hpp"
#include "logger/logger.hpp"
#include "main/console.hpp"
#include "main/middleware.hpp"
#include "main/route_table.hpp"
#include "main/work_class.hpp"
#include "memtrim/memtrim.hpp"
#include "schemacache/engine_schema.hpp"
#include "schemacache/poller.hpp"
#include "schemacache/schema_cache.hpp"
#include "schemacache/tree_init.hpp"
#include "text/text.hpp"
#include "utils/dn.hpp"
#include "utils/random.hpp"

namespace quellis::main {
namespace {

constexpr std::chrono::milliseconds kProbePause{100};
constexpr std::chrono::seconds kMissingKeyWait{5};

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits `d` unless a stop is requested first; false when stopped.
bool SleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

void ServiceStartFailed() {
  if (config::ServiceStartAuditOn()) auditlog::ServiceStart(1);
}

// How the schema caches reach the directory: the service's TLS client settings, the service
// account's password from the secret store, the failed start record.
void SetSchemaDirectoryAccess() {
  schemacache::SetDirectoryAccess({
      .Dial =
          [](const std::string& address) { return ldapclient::DialTLS("tcp", address, ldap::TlsConfig()); },
      .ServicePassword =
          [](const std::string& bindDN) {
            return localsecret::GetLocalSecret(utils::CommaToDotRdn(bindDN)).value;
          },
      .ServiceStartFailed = ServiceStartFailed,
  });
}

// Step 12: the configured server's tree and its schema caches.
void InitializeConfiguredTree() {
  const std::string server = config::LDAPServer();
  auto tree = ldap::TreeName(server);
  if (!tree) logger::LogEventFatal("Unable to get treename: " + tree.error().Text());
  const std::string treeName = text::AsciiLower(*tree);
  config::SetServerTreeName(treeName);
  if (config::Scope().empty()) config::Set(config::Id::Scope, "quellis" + treeName);
  if (config::InitializationDone().IsSet(treeName)) return;
  if (auto err = schemacache::InitializeSchemaConnection(treeName, server)) {
    logger::LogEventFatal("Unable to initialize schema connection: " + err->Text());
  }
  ldapclient::ConnPtr conn = schemacache::SchemaConn(treeName);
  if (!conn) logger::LogEventFatal("Unable to initialize schema connection: no connection");
  if (auto done = schemacache::InitializeTree(treeName, server, conn, true); !done) {
    logger::LogEventFatal("Unable to initialize schema cache: " + done.error().error.Text());
  }
}

// Step 10: a schema poll period that parses as a signed decimal number replaces 900.
void ReadSchemaCacheUpdateFreq() {
  if (auto seconds = text::ParseWholeNumber<int64_t>(config::SchemaCacheUpdateFreqStr())) {
    config::SetSchemaCacheUpdateFreq(*seconds);
  }
}

// The CPUs this process may run on (an affinity mask or a container's cpuset may allow fewer than the
// machine has): one I/O thread each, so that the I/O threads do not crowd each other out.
unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// The server's time-outs, caps and scheduling from the settings.
void ApplyServerLimits(http::ServerOptions& options) {
  using std::chrono::seconds;
  options.handshakeTimeout = seconds(config::Whole(config::Id::HandshakeTimeout));
  options.headerTimeout = seconds(config::Whole(config::Id::HeaderTimeout));
  options.bodyTimeout = seconds(config::Whole(config::Id::BodyTimeout));
  options.idleTimeout = seconds(config::Whole(config::Id::IdleTimeout));
  options.maxConnections = config::Whole(config::Id::MaxConnections);
  options.maxWorkerThreads = static_cast<unsigned>(config::Whole(config::Id::MaxWorkers));
  options.preSessionWorkers = static_cast<unsigned>(config::Whole(config::Id::PreSessionWorkers));
  options.preSessionPerClient = static_cast<unsigned>(config::Whole(config::Id::PreSessionPerClient));
  SetPreSessionBodyLimit(config::Whole(config::Id::PreSessionBodyLimit));
  options.preSessionBodyTotal = config::Whole(config::Id::PreSessionBodyTotal);
  options.sessionTasks = static_cast<unsigned>(config::Whole(config::Id::SessionTasks));
  options.sessionTasksPerClient = static_cast<unsigned>(config::Whole(config::Id::SessionTasksPerClient));
  options.sessionBodyTotal = config::Whole(config::Id::SessionBodyTotal);
  options.h2MaxHeaderListSize = static_cast<uint32_t>(config::Whole(config::Id::H2MaxHeaderListSize));
  options.h2ResetBurst = static_cast<uint32_t>(config::Whole(config::Id::H2MaxResets));
  options.h2ResetRate = static_cast<uint32_t>(config::Whole(config::Id::H2ResetRate));
  options.classify = ClassifyWork;
}

// The end of serving: on the ListenAddress path the failed start record, then the fatal record.
[[noreturn]] void ServeFailed(bool onListenAddress, const std::string& error) {
  if (onListenAddress) ServiceStartFailed();
  logger::LogEventFatal(error);
  std::_Exit(1);  // not reached: the fatal record ends the process
}

// Step 19. Never returns: serving only ends with a fatal record.
[[noreturn]] void Serve(std::optional<int> handedFd, std::string& keyPem, const Router& router) {
  const bool onListenAddress = !handedFd.has_value();
  auto fail = [onListenAddress](const std::string& error) { ServeFailed(onListenAddress, error); };
  const std::string certFile = config::CertificateFile();
  auto chain = ReadWholeFile(certFile);
  if (!chain) fail("unable to read the certificate file " + certFile);
  auto tls = http::TlsContext::Create(*chain, keyPem);
  // The TLS layer holds the key now; no other copy stays behind.
  OPENSSL_cleanse(keyPem.data(), keyPem.size());
  keyPem.clear();
  if (!tls) fail(tls.error().message);

  http::ServerOptions options;
  options.bodyLimit = BodyLimitFor;
  options.ioThreads = UsableCpus();
  options.errorLog = [](std::string_view message) { logger::LogEventError(message); };
  ApplyServerLimits(options);
  http::Server server(*tls, router.AsHandler(), options);
  auto opened = onListenAddress ? server.Listen(config::ListenAddress()) : server.ListenFd(*handedFd);
  if (!opened) fail(opened.error().message);
  if (auto started = server.Start(); !started) fail(started.error().message);
  auto ended = server.Wait();
  ServeFailed(onListenAddress,
              ended ? std::string("the HTTPS server stopped serving") : ended.error().message);
}

}  // namespace

std::string ProbeUrl(std::string_view listenAddress) {
  return "https://localhost" + ListenPortSuffix(listenAddress) + "/";
}

bool ProbeOnce(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The probe only asks whether our own listener answers: its certificate need not be trusted here.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(
      curl, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK && status > 0;
}

SelfProbe::SelfProbe(std::string url, std::chrono::milliseconds pause, std::function<void()> onAnswer) {
  thread_ =
      std::jthread([this, url = std::move(url), pause, onAnswer = std::move(onAnswer)](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (ProbeOnce(url)) {
            onAnswer();
            break;
          }
          if (!SleepFor(pause, stop)) break;
        }
        finished_.store(true, std::memory_order_release);
      });
}

void SelfProbe::JoinIfFinished() {
  if (finished_.load(std::memory_order_acquire) && thread_.joinable()) thread_.join();
}

SelfProbe::~SelfProbe() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

SignalWaiter::SignalWaiter(std::initializer_list<int> signals, std::function<void(int)> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  thread_ = std::jthread([set, onSignal = std::move(onSignal)](std::stop_token stop) {
    // A short timed wait, so that the owner can stop the waiter.
    const timespec tick{0, 200'000'000};
    while (!stop.stop_requested()) {
      const int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig > 0) onSignal(sig);
    }
  });
}

SignalWaiter::~SignalWaiter() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void BlockProcessSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int Main(int argc, char** argv) {
  // Before any thread exists: the waiters below are the only takers of these signals.
  BlockProcessSignals();
  memtrim::KeepLargeBlocksOutOfArenas();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  config::ReadEnvironment(std::cerr);

  // 1. The audit file, from the environment and the built-in defaults only.
  if (config::AuditOn()) (void)auditlog::CreateFile();

  // 2. Command line and configuration file; the hang-up and interval re-readers.
  config::Loader loader;
  if (auto status = loader.Load(argc, argv)) return *status;
  SignalWaiter hangUp({SIGHUP}, [&loader](int) { (void)loader.Reload(); });
  config::IntervalReloader interval(loader, loader.UpdateInterval());

  // 3. Version.
  if (loader.VersionRequested()) {
    std::cout << kVersionText << "\n" << std::flush;
    return 0;
  }

  // 4. (InitializationDone starts empty.) 5. TLS client settings.
  config::ApplyBackendServerCertificateFileDefault();
  ldap::SetupTLS();
  if (!config::BraskAuthUrl().empty()) {
    config::ApplyBraskServerCertificateFileDefault();
    ldap::SetupTLSBrask();
  }
  // Bearer tokens are validated at the provider (resource-server mode).
  auth::InstallAccessTokenSessions();
  SetSchemaDirectoryAccess();

  // 6. The service account's DN in lower case.
  if (const std::string bind = config::LDAPBind(); !bind.empty())
    config::Set(config::Id::LDAPBind, text::AsciiLower(bind));

  // 7. The listener's private key. Without it the service cannot serve: the operator's messages, a
  // pause to read them, and a failed start for the init system.
  localsecret::LocalSecret key = localsecret::GetLocalSecret("cert");
  if (key.status != 0) {
    std::cout << "Server not configured with launch.bat file\n"
              << "Closing the window in 5 seconds.\n"
              << std::flush;
    std::this_thread::sleep_for(kMissingKeyWait);
    return 1;
  }

  // 8. Application log.
  if (auto setup = logger::SetupLogging(); !setup) logger::LogEventError(setup.error());
  // 9. - 11.
  config::SetSameSiteCookie();
  ReadSchemaCacheUpdateFreq();
  Etag_Set();

  // The random source must work before sessions and tokens are handed out.
  if (auto probe = utils::GenerateRandomBytes(1); !probe) {
    logger::LogEventFatal("the random source is unavailable: " + probe.error());
  }
  auth::SessionSweeper sweeper;
  dn::PageCacheSweeper pageCacheSweeper;

  // 12. The configured directory server's tree.
  if (!config::LDAPServer().empty()) InitializeConfiguredTree();

  // 13. InitPath is a constant. 14. The router, and the allowed origins before the first request.
  std::unique_ptr<Router> router = BuildRouter();
  (void)AllowedOrigins();

  // 15. A socket handed over by the init system.
  std::optional<int> handedFd = http::TakeListenFd();

  // 17. Self-probe: the service-start record once the listener answers.
  SelfProbe probe(ProbeUrl(config::ListenAddress()), kProbePause, [] {
    if (config::ServiceStartAuditOn()) auditlog::ServiceStart(0);
  });

  // 18. Stop signals end the process at once.
  SignalWaiter stop({SIGTERM, SIGINT}, [&probe](int) {
    probe.JoinIfFinished();
    // Queued policy rewrites are dropped; running ones end after the policy they are on.
    trell_extensions::StopTraceTasks();
    // A running migration stops before its next object; its thread is joined.
    trell_extensions::StopMigrationTasks();
    if (config::ServiceStopAuditOn()) auditlog::ServiceStop();
    std::fflush(nullptr);
    ::_exit(0);
  });

  // 16., 19. Configure and serve.
  std::string keyPem = std::move(key.value);
  Serve(handedFd, keyPem, *router);
}

}  // namespace quellis::main
