// The directory side of the schema listing benchmark (rest.sh): the one search that GET
// /Quellis/v1/<tree>/schema/attributes (or .../objectClasses) performs, done directly on our Conn, one
// request at a time, and apart from it the cost of turning its values into the answer's JSON (the
// parse and the writing the service does per request).
// Prints "requests/s p50_ms p99_ms parse_ms_per_request values failures".
//
// Usage: schema_rest_raw_bench <host:port> <ca.pem> <dn> <password file> <attributes|objectClasses> <seconds>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/raw_conn.hpp"
#include "ldapclient/conn.hpp"
#include "schemacache/attribute_type.hpp"
#include "schemacache/object_class.hpp"

namespace {

using namespace quellis;
using namespace quellis::ldapclient;
using Clock = std::chrono::steady_clock;

// The answer's body as the handler writes it.
std::string ListingJson(const SearchResult& result, bool attributes, const std::string& prefix) {
  std::string body = "[";
  bool first = true;
  for (const auto& entry : result.Entries) {
    for (const auto& attribute : entry.Attributes) {
      for (const auto& value : attribute.Values) {
        if (!first) body.push_back(',');
        first = false;
        if (attributes) {
          schemacache::AppendAttributeJson(body, schemacache::ParseAttributeTypes(value, prefix));
        } else {
          body += schemacache::ObjectClassToJson(schemacache::parseObjectClassToJson(value, prefix));
        }
      }
    }
  }
  body.push_back(']');
  return body;
}

using quellis::bench::ReadFile;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s host:port ca.pem dn password-file attributes|objectClasses seconds\n",
                 argv[0]);
    return 2;
  }
  const std::string address = argv[1], dn = argv[3], password = ReadFile(argv[4]);
  const bool attributes = std::string(argv[5]) == "attributes";
  const auto duration = std::chrono::seconds(std::stoi(argv[6]));
  const quellis::ldapclient::ConnPtr conn = quellis::bench::DialAndBind(address, argv[2], dn, password);
  // The handlers' searches.
  const SearchRequest search =
      NewSearchRequest("cn=schema", ScopeBaseObject, DerefAlways, SearchBound::BaseRead(), 0, false,
                       attributes ? "(objectClass=*)" : "(objectclass=*)",
                       {attributes ? "attributeTypes" : "objectClasses"}, {});
  const std::string prefix = "/Quellis/v1/bench";

  std::vector<double> latencies, parses;
  long failures = 0;
  size_t values = 0, bytes = 0;
  const auto warmEnd = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < warmEnd) (void)conn->Search(search);
  const auto begin = Clock::now();
  while (Clock::now() - begin < duration) {
    const auto start = Clock::now();
    auto [result, err] = conn->Search(search);
    const auto searched = Clock::now();
    if (err || result.Entries.empty()) {
      ++failures;
      continue;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(searched - start).count());
    const std::string body = ListingJson(result, attributes, prefix);
    parses.push_back(std::chrono::duration<double, std::milli>(Clock::now() - searched).count());
    bytes = body.size();
    values = 0;
    for (const auto& a : result.Entries.front().Attributes) values += a.Values.size();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  conn->Close();
  std::sort(latencies.begin(), latencies.end());
  std::sort(parses.begin(), parses.end());
  auto pct = [](const std::vector<double>& v, double p) {
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(v.size() * p))];
  };
  std::printf("%.1f %.3f %.3f %.3f %zu %ld %zu\n", double(latencies.size()) / seconds, pct(latencies, 0.5),
              pct(latencies, 0.99), pct(parses, 0.5), values, failures, bytes);
  return 0;
}
