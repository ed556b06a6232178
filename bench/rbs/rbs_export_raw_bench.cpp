// The directory side of the custom-task export benchmark (export_run.sh).
//
//   setup: adds the collection <collection dn>, its module "custom" and <count> custom tasks Form<i>,
//          each holding a form description of 20 form fields, written as the service stores it.
//   search: sends <rounds> times the search an export of all <count> tasks sends (base "", whole
//          subtree, attribute rbsXMLInfo, one entryDN term per task) and prints the milliseconds of each.
//
// Usage: rbs_export_raw_bench <setup|search> <host:port> <ca.pem> <user dn> <password file>
//        <collection dn> <count> [rounds]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/raw_conn.hpp"
#include "handlers/rbs/rbs.hpp"
#include "json/writer.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/filter.hpp"
#include "utils/base64.hpp"

namespace {

using namespace quellis;
using namespace quellis::ldapclient;
using Clock = std::chrono::steady_clock;

constexpr int kFields = 20;

std::string TaskDN(int i, const std::string& collection) {
  return "cn=Form" + std::to_string(i) + ",cn=custom," + collection;
}

// A form of 20 fields with the values a console fills in.
std::string StoredForm(int i, const std::string& collection) {
  rbs::RBSCustomTasks form;
  form.FormName = "Form" + std::to_string(i);
  form.TaskType = "T";
  form.Description = "Benchmark form " + std::to_string(i);
  form.Version = "1.0";
  form.RbsCollectionDN = collection;
  form.FormIcon = "icon" + std::to_string(i % 7);
  form.SelectedClass = {"inetOrgPerson", "User"};
  form.FormAttributes.emplace();
  for (int f = 0; f < kFields; ++f) {
    rbs::FormField field;
    field.Field = "attribute" + std::to_string(f);
    field.DisplayFlag = true;
    field.IsMand = f % 3 == 0;
    field.IsSingleValued = f % 2 == 0;
    field.Type = f % 4 == 0 ? "select" : "text";
    field.Value = "\"default value " + std::to_string(f) + "\"";
    field.PreDefinedValues =
        std::vector<std::string>{R"({"key":"a","value":"Alpha"})", R"({"key":"b","value":"Beta"})"};
    field.CssStyleProperties = R"({"width":"120px"})";
    field.RegexExpression = "^[a-z0-9]*$";
    field.RegexExpressionErrorMessage = "letters and digits only";
    field.DisplayFieldName = "Attribute " + std::to_string(f);
    field.Localization = std::vector<rbs::FormLocalization>{{"de", "Attribut " + std::to_string(f)}};
    field.InputFieldSize = "40";
    field.Lowerbound = "0";
    field.Upperbound = "64";
    form.FormAttributes->push_back(std::move(field));
  }
  json::Writer w;
  rbs::WriteJson(w, form);
  return utils::Base64Encode(w.Text());
}

bool Check(const std::expected<void, Error>& r, const std::string& what) {
  if (r || IsErrorWithCode(r, LDAPResultEntryAlreadyExists)) return true;
  std::fprintf(stderr, "%s: %s\n", what.c_str(), r.error().Text().c_str());
  return false;
}

bool Setup(Conn& conn, const std::string& collection, int count) {
  auto c = NewAddRequest(collection, {});
  c.Attribute("rbsParameters", {"ZintVersion=1.6.0"});
  c.Attribute("objectclass", {"RBSCollection2"});
  if (!Check(conn.Add(c), "add " + collection)) return false;
  auto m = NewAddRequest("cn=custom," + collection, {});
  m.Attribute("cn", {"custom"});
  m.Attribute("objectclass", {"RBSModule2"});
  if (!Check(conn.Add(m), "add module")) return false;
  for (int i = 0; i < count; ++i) {
    auto t = NewAddRequest(TaskDN(i, collection), {});
    t.Attribute("cn", {"Form" + std::to_string(i)});
    t.Attribute("objectclass", {"rbsTask2"});
    t.Attribute("rbsParameters", {"version=1.0;required-version=1.0;ZintVersion=1.7.0;menuType=T"});
    t.Attribute("rbsXMLInfo", {StoredForm(i, collection)});
    if (!Check(conn.Add(t), "add task")) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr,
                 "usage: %s setup|search host:port ca.pem user-dn password-file collection count [rounds]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1], address = argv[2], user = argv[4], collection = argv[6];
  const int count = std::stoi(argv[7]), rounds = argc > 8 ? std::stoi(argv[8]) : 1;
  const ConnPtr conn = bench::DialAndBind(address, argv[3], user, bench::ReadFile(argv[5]));
  if (mode == "setup") return Setup(*conn, collection, count) ? 0 : 1;

  std::string filter = "(|";
  for (int i = 0; i < count; ++i) filter += "(entryDN=" + EscapeFilter(TaskDN(i, collection)) + ")";
  filter += ")";
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    auto [result, err] = conn->Search(NewSearchRequest(
        "", ScopeWholeSubtree, DerefAlways, SearchBound::Collected(), 0, false, filter, {"rbsXMLInfo"}, {}));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (err || static_cast<int>(result.Entries.size()) != count) {
      std::fprintf(stderr, "search: %s, %zu entries\n", err ? err->Text().c_str() : "ok",
                   result.Entries.size());
      return 1;
    }
    std::printf("%.2f\n", ms);
  }
  return 0;
}
