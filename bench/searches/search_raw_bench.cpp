// The directory searches behind the search styles, done directly on one of our connections bound as a
// user, for run.py to set beside the service's figures. Modes:
//   sizelimit <limit> <repeats>   one subtree search with that size limit (what size-limit page N asks
//                                 for), repeated; prints the median in ms
//   paged <size> <pages>          an RFC 2696 paged search of that many pages; prints the median of
//                                 pages 1-10 and of the last ten pages, in ms
//   stream                        the whole result through SearchWithChannel; prints entries,
//                                 entries/s and ms to the first entry
//
// Usage: search_raw_bench <host:port> <ca.pem> <dn> <password file> <base> <filter> <mode> [args]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/raw_conn.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/search.hpp"

namespace {

using namespace quellis::ldapclient;
using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using quellis::bench::ReadFile;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s host:port ca.pem dn password-file base filter mode [args]\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1], dn = argv[3], password = ReadFile(argv[4]), base = argv[5],
                    filter = argv[6], mode = argv[7];
  const quellis::ldapclient::ConnPtr conn = quellis::bench::DialAndBind(address, argv[2], dn, password);
  SearchRequest request = NewSearchRequest(base, ScopeWholeSubtree, DerefAlways, SearchBound::Collected(), 0,
                                           false, filter, {"*", "+"}, {});

  if (mode == "sizelimit" && argc > 9) {
    request.SizeLimit = std::stoi(argv[8]);
    std::vector<double> times;
    for (int i = 0; i < std::stoi(argv[9]); ++i) {
      const auto start = Clock::now();
      auto [result, err] = conn->Search(request);
      times.push_back(Ms(start, Clock::now()));
      if (err && !IsErrorWithCode(err, LDAPResultSizeLimitExceeded)) {
        std::fprintf(stderr, "search: %s\n", err->Text().c_str());
        return 1;
      }
    }
    std::printf("%.3f\n", Median(times));
  } else if (mode == "paged" && argc > 9) {
    auto paging = NewControlPaging(static_cast<uint32_t>(std::stoi(argv[8])));
    const int pages = std::stoi(argv[9]);
    std::vector<double> times;
    for (int i = 0; i < pages; ++i) {
      request.Controls = {paging};
      const auto start = Clock::now();
      auto [result, err] = conn->Search(request);
      times.push_back(Ms(start, Clock::now()));
      if (err) {
        std::fprintf(stderr, "search: %s\n", err->Text().c_str());
        return 1;
      }
      auto returned =
          std::dynamic_pointer_cast<ControlPaging>(FindControl(result.Controls, ControlTypePaging));
      if (!returned || returned->Cookie.empty()) break;
      auto next = NewControlPaging(paging->PagingSize);
      next->SetCookie(returned->Cookie);
      paging = next;
    }
    const size_t n = times.size();
    std::printf("%.3f %.3f\n", Median({times.begin(), times.begin() + std::min<size_t>(10, n)}),
                Median({times.end() - std::min<size_t>(10, n), times.end()}));
  } else if (mode == "stream") {
    // Handed on as it arrives and kept nowhere, as the service's streamed search asks it.
    request.Bound = SearchBound::Streamed();
    auto channel = std::make_shared<SearchChannel>(0);
    long entries = 0;
    double first = -1;
    const auto start = Clock::now();
    std::thread reader([&] {
      while (auto r = channel->Receive()) {
        if (!r->Entries.empty() && first < 0) first = Ms(start, Clock::now());
        entries += static_cast<long>(r->Entries.size());
      }
    });
    auto searched = conn->SearchWithChannel(request, channel);
    reader.join();
    const double total = Ms(start, Clock::now());
    if (!searched) {
      std::fprintf(stderr, "search: %s\n", searched.error().Text().c_str());
      return 1;
    }
    std::printf("%ld %.0f %.3f\n", entries, entries / (total / 1000.0), first);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  conn->Close();
  return 0;
}
