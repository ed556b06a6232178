// Helpers of the custom-content handlers.
#include "handlers/rbs/custom_shared.hpp"

#include <cctype>

#include "handlers/frame/answer.hpp"
#include "json/writer.hpp"
#include "models/codec.hpp"
#include "text/text.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::rbs::custom {

std::expected<std::vector<std::string>, std::string> Convert(const auth::Session& session,
                                                             std::string_view attribute,
                                                             const nlohmann::json& value) {
  return models::FormComplexAttributes(session.CacheKey(), attribute, value);
}

nlohmann::json TypedName(std::string_view dn, uint32_t level, uint32_t interval) {
  // Braced pairs that all start with a string make a JSON object, not an array. TypedName("o=x",
  // 0, 1) gives level 0, interval 1 and entryDN "o=x".
  return {{"level", level}, {"interval", interval}, {"entryDN", dn}};
}

nlohmann::json Acl(int64_t rights, std::string_view scope, std::string_view trustee,
                   std::string_view attribute) {
  // The exact, case-sensitive text picks the column of names; "[All Attributes Rights]" therefore
  // takes the attribute names.
  const bool entry = attribute == "[Entry Rights]";
  struct Bit {
    int64_t bit;
    const char* entryName;
    const char* attributeName;
  };
  // One bit means different rights in the two columns: 2 is "create" on an entry but "read" on an
  // attribute. A null name marks a bit without meaning on that side.
  static constexpr Bit kBits[] = {{1, "browse", "compare"},
                                  {2, "create", "read"},
                                  {4, "delete", "write"},
                                  {8, "rename", "self"},
                                  {16, "supervisor", nullptr},
                                  {32, nullptr, "supervisor"},
                                  {int64_t{1} << 30, "entryRBS", "attrRBS"}};
  nlohmann::json privileges = nlohmann::json::object();
  for (const Bit& b : kBits) {
    const char* name = entry ? b.entryName : b.attributeName;
    // Bits without a name are dropped silently. For an entry, 1073741845 (2^30 + 16 + 4 + 1) sets
    // browse, delete, supervisor and entryRBS.
    if (name != nullptr && (rights & b.bit) != 0) privileges[name] = true;
  }
  return {{"privileges", std::move(privileges)},
          {"scope", scope},
          {"trusteeDN", trustee},
          {"attribute", attribute}};
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return text::EqualFoldAscii(a, b); }

logger::Fields SessionFields(const auth::Session& session) {
  return {{"treeName", session.TreeName}, {"ldapServer", session.LDAPServer}};
}

void LogFailure(const frame::Caller& c, const ldapclient::Error& error) {
  logger::LogEventError(error.Text(), SessionFields(c.session));
}

void LogRefusal(const frame::Caller& c, std::string_view message) {
  logger::LogEventError("", {{"errorMessage", std::string(message)},
                             {"treeName", c.session.TreeName},
                             {"ldapServer", c.session.LDAPServer}});
}

std::string TaskDN(std::string_view taskId, std::string_view collectionDN) {
  // Only the first "." separates the module: "base.users.add" gives "base". Without a "." the
  // whole id would become the module, so callers check for one first.
  const std::string_view moduleId = taskId.substr(0, taskId.find('.'));
  // Built from the inside out: the module's DN under the collection, then the task under that
  // module.
  return ChildDN(TaskName(taskId), ChildDN(moduleId, collectionDN));
}

}  // namespace quellis::rbs::custom
