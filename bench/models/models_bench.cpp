// Value codec benchmark, all in memory: a search result of N entries (default 10,000) of 21
// attributes each (DN, integer, Boolean, ACL, typed name, binary and plain string attributes, one
// returned as "name;binary"), converted as a search answer is:
//
//  1. SearchResultToObjectType over the whole result (one schema-table read per call): entries/s.
//  2. The JSON writing of the ParseSearch page built from it: entries/s and MB/s.
//  3. The same page written straight from the result (WriteItems, as the search pages write it):
//     entries/s; its bytes must equal those of 1 + 2, and a hash of them is printed so that runs of
//     two builds can be compared.
//  4. Reference: the same entries put into a generic JSON tree (nlohmann, every value a string,
//     binary values in base64) and dumped: entries/s; the ratio ours (1 + 2) / reference.
//
// Rounds alternate between ours and the reference; medians are printed.
//
// Usage: models_bench [--entries N] [--rounds R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "models/entry.hpp"
#include "schemacache/schema_cache.hpp"
#include "utils/base64.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quellis::ldapclient::Entry;
using quellis::ldapclient::EntryAttribute;
using quellis::ldapclient::SearchResult;

constexpr const char* kTree = "bench";

void InstallTables() {
  const quellis::schemacache::TestAttribute rows[] = {
      {"MEMBER", 1, false},       {"MANAGER", 1, true},
      {"SEEALSO", 1, false},      {"QTLEVEL", 8, true},
      {"QTCOUNT", 8, false},      {"QTENABLED", 7, true},
      {"LOGINDISABLED", 7, true}, {"ACL", 17, false},
      {"QTTYPEDNAME", 25, false}, {"USERCERTIFICATE", 9, false},
      {"QTBLOB", 9, false},       {"CN", 0, false},
      {"SN", 0, false},           {"UID", 0, false},
      {"MAIL", 0, false},         {"OBJECTCLASS", 0, false},
      {"DESCRIPTION", 0, false},  {"TELEPHONENUMBER", 0, false},
      {"TITLE", 0, false},        {"GIVENNAME", 0, false},
      {"ENTRYDN", 1, true},
  };
  quellis::schemacache::InstallSchemaTablesForTest(kTree, rows);
}

EntryAttribute Attr(std::string name, std::vector<std::string> values) {
  EntryAttribute a;
  a.Name = std::move(name);
  a.Values = std::move(values);
  return a;
}

SearchResult MakeResult(int entries) {
  std::string cert(600, '\0');
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<char>(i * 131 + 7);
  SearchResult result;
  result.Entries.reserve(entries);
  for (int i = 0; i < entries; ++i) {
    const std::string id = std::to_string(i);
    const std::string dn = "uid=user" + id + ",ou=people,o=org";
    Entry e;
    e.DN = dn;
    e.Attributes = {
        Attr("objectClass", {"inetOrgPerson", "organizationalPerson", "person", "top"}),
        Attr("uid", {"user" + id}),
        Attr("cn", {"User " + id}),
        Attr("sn", {"Number" + id}),
        Attr("givenName", {"User"}),
        Attr("mail", {"user" + id + "@example.org"}),
        Attr("telephoneNumber", {"+1 555 0100 " + id}),
        Attr("title", {"Engineer"}),
        Attr("description", {"A user of the benchmark <" + id + "> & friends"}),
        Attr("member",
             {"cn=group1,ou=groups,o=org", "cn=group2,ou=groups,o=org", "cn=group3,ou=groups,o=org"}),
        Attr("manager", {"uid=boss,ou=people,o=org"}),
        Attr("seeAlso", {"cn=other" + id + ",o=org"}),
        Attr("qtLevel", {"7"}),
        Attr("qtCount", {"1", "22", "333"}),
        Attr("qtEnabled", {"TRUE"}),
        Attr("loginDisabled", {"FALSE"}),
        Attr("ACL", {"2#entry#[Root]#Member", "3221225493#subtree#cn=admin,o=org#[Entry Rights]"}),
        Attr("qtTypedName", {"cn=x,o=org#1#30"}),
        Attr("userCertificate;binary", {cert}),
        Attr("qtBlob", {std::string("\x00\xFF\x10\x80", 4), "plain"}),
        Attr("entryDN", {dn}),
    };
    result.Entries.push_back(std::move(e));
  }
  return result;
}

// The reference: a generic tree of the same entries, every value a string, binary in base64.
std::string Reference(const SearchResult& result) {
  nlohmann::json items = nlohmann::json::array();
  for (const Entry& e : result.Entries) {
    nlohmann::json attributes = nlohmann::json::object();
    for (const EntryAttribute& a : e.Attributes) {
      const bool binary = a.Name.ends_with(";binary") || a.Name == "qtBlob";
      const std::string name = a.Name.ends_with(";binary") ? a.Name.substr(0, a.Name.size() - 7) : a.Name;
      nlohmann::json values = nlohmann::json::array();
      for (const std::string& v : a.Values) values.push_back(binary ? quellis::utils::Base64Encode(v) : v);
      attributes[name] = std::move(values);
    }
    items.push_back({{"dn", e.DN}, {"attributes", std::move(attributes)}});
  }
  nlohmann::json page = {
      {"page", {{"count", 1}, {"size", result.Entries.size()}, {"current", 1}, {"next", ""}}},
      {"items", std::move(items)}};
  return page.dump();
}

// FNV-1a, 64 bits.
uint64_t Hash(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The page of `result` written straight from its entries.
std::string DirectPage(const SearchResult& result) {
  quellis::json::Writer w;
  w.BeginObject().Key("page");
  quellis::models::WriteJson(
      w, quellis::models::PageType{1, static_cast<int64_t>(result.Entries.size()), 1, ""});
  w.Key("items");
  quellis::models::WriteItems(w, kTree, result.Entries);
  w.EndObject().Finish();
  return w.Take();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int entries = 10000;
  int rounds = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--entries") == 0) entries = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  InstallTables();
  const SearchResult result = MakeResult(entries);

  std::vector<double> convert, write, direct, reference;
  size_t ourBytes = 0, refBytes = 0;
  uint64_t ourHash = 0, directHash = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    quellis::models::SearchOutput page;
    page.items = quellis::models::SearchResultToObjectType(kTree, result);
    page.page = {1, static_cast<int64_t>(page.items.size()), 1, ""};
    const auto t1 = Clock::now();
    quellis::json::Writer w;
    WriteJson(w, page);
    w.Finish();
    const auto t2 = Clock::now();
    ourBytes = w.Text().size();
    ourHash = Hash(w.Text());
    convert.push_back(Seconds(t1 - t0));
    write.push_back(Seconds(t2 - t1));

    const auto t4 = Clock::now();
    const std::string page2 = DirectPage(result);
    direct.push_back(Seconds(Clock::now() - t4));
    directHash = Hash(page2);

    const auto t3 = Clock::now();
    refBytes = Reference(result).size();
    reference.push_back(Seconds(Clock::now() - t3));
  }
  const double c = Median(convert), wr = Median(write), d = Median(direct), ref = Median(reference);
  std::printf("value codec, %d entries of %zu attributes, %d rounds (medians)\n", entries,
              result.Entries.empty() ? size_t{0} : result.Entries[0].Attributes.size(), rounds);
  std::printf("  SearchResultToObjectType : %8.1f ms  %10.0f entries/s\n", c * 1e3, entries / c);
  std::printf("  SearchOutput JSON writing: %8.1f ms  %10.0f entries/s  %7.1f MB/s (%zu bytes)\n", wr * 1e3,
              entries / wr, ourBytes / wr / 1e6, ourBytes);
  std::printf("  ours, both               : %8.1f ms  %10.0f entries/s\n", (c + wr) * 1e3,
              entries / (c + wr));
  std::printf("  written from the result  : %8.1f ms  %10.0f entries/s  %7.1f MB/s\n", d * 1e3, entries / d,
              ourBytes / d / 1e6);
  std::printf("  page hash %016llx, written from the result %s\n", static_cast<unsigned long long>(ourHash),
              directHash == ourHash ? "the same" : "DIFFERENT");
  std::printf("  reference (generic tree) : %8.1f ms  %10.0f entries/s (%zu bytes, values untyped)\n",
              ref * 1e3, entries / ref, refBytes);
  std::printf("  ratio ours / reference (time): %.2f; written from the result / reference: %.2f\n",
              (c + wr) / ref, d / ref);
  return directHash == ourHash ? 0 : 1;
}
