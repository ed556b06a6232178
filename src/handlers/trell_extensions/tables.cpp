/*
 * Holds the module's constant tables and the lookups on them: texts for driver codes, criteria
 * operations by attribute syntax, and default notification mails. Each table is a local static
 * that its accessor fills on the first call and then returns by reference, and C++ lets just one
 * thread do the filling. The lookups return copies and give an empty result for an unknown key.
 * The mail documents are put together by Page from a title, a token list and a body.
 */
#include "handlers/trell_extensions/tables.hpp"

#include <utility>

namespace quellis::trell_extensions {

namespace {

// The notification templates' parts. The form namespace, the logo and the help-desk contact are
// sample values that administrators replace with their own.
constexpr const char* kFormNamespace = "http://www.vestrane.example/trell/workflow/form";
// Ready-made markup that goes into the three failure mails; the expiration mail does not have it.
constexpr const char* kHelpDesk =
    "<p>If you need help, call the help desk at 555-0100 or write to "
    "<a href=\"mailto:helpdesk@example.com\">helpdesk@example.com</a>.</p>\n";

using Tokens = std::vector<std::pair<std::string, std::string>>;

// Puts one HTML mail together. All parts are inserted without escaping, so they must already be
// valid markup, and a double quote in a token's name or description would end the attribute early.
// A $Name$ placeholder in the body needs a token whose item-name is Name.
std::string Page(const std::string& title, const Tokens& tokens, const std::string& body,
                 const std::string& signature) {
  std::string html = "<html xmlns:form=\"" + std::string(kFormNamespace) + "\">\n";
  html += "<form:token-descriptions>\n";
  for (const auto& [name, description] : tokens) {
    html += "<form:token-description item-name=\"" + name + "\" description=\"" + description + "\"/>\n";
  }
  html += "</form:token-descriptions>\n";
  html += "<head>\n<title>" + title + "</title>\n";
  html += "<style>\nbody { font-family: \"Trebuchet MS\"; background-color: #ffffff; }\n</style>\n</head>\n";
  html += "<body>\n" + body;
  html += "<p>" + signature + "</p>\n";
  // A cid: address points to a part of the mail itself, so the picture shows only if the mail
  // carries a part with that content ID.
  html += "<p><img src=\"cid:logo.gif\" alt=\"Automated Security\" width=\"80\" height=\"29\"/></p>\n";
  html += "</body>\n</html>\n";
  return html;
}

// Shared by the three failure mails. It also declares UserGivenName and UserLastName, which the
// default bodies do not use, so that edited templates can.
const Tokens& FailureTokens() {
  static const Tokens t = {
      {"UserFullName", "The user's full name"}, {"UserGivenName", "The user's given name"},
      {"UserLastName", "The user's last name"}, {"ConnectedSystemName", "The external applicaton name"},
      {"FailureReason", "The failure reason"},
  };
  return t;
}

// The map key is the template's name, which need not be its title: "Password Reset Fail" has the
// title "Notice of Password Reset Failure".
std::map<std::string, std::string> BuildTemplates() {
  std::map<std::string, std::string> m;
  m["Password Expiration Notification"] =
      Page("Password Expiration Notification",
           {{"UserFullName", "Full name by which to address user"},
            {"ExpDays", "Number of days until password expires"}},
           "<p>Dear $UserFullName$,</p>\n"
           "<p>Your password will expire in $ExpDays$ days. Please change it before it expires.</p>\n",
           "- Automated Security -");
  // The help-desk text is wrapped in std::string because two C strings cannot be joined with "+".
  m["Password Reset Fail"] =
      Page("Notice of Password Reset Failure", FailureTokens(),
           "<p>Dear $UserFullName$,</p>\n"
           "<p>Your password could not be reset in the $ConnectedSystemName$ system.</p>\n"
           "<p>Reason: $FailureReason$</p>\n" +
               std::string(kHelpDesk),
           "- Automated Security");
  m["Password Set Fail"] = Page("Notice of Password Set Failure", FailureTokens(),
                                "<p>Dear $UserFullName$,</p>\n"
                                "<p>Your password could not be set in the $ConnectedSystemName$ system.</p>\n"
                                "<p>Reason: $FailureReason$</p>\n" +
                                    std::string(kHelpDesk),
                                "- Automated Security");
  m["Password Sync Fail"] =
      Page("Notice of Password Synchronization Failure", FailureTokens(),
           "<p>Dear $UserFullName$,</p>\n"
           "<p>Your password from the $ConnectedSystemName$ was unable to synchronize to other connected "
           "systems.</p>\n"
           "<p>Reason: $FailureReason$</p>\n" +
               std::string(kHelpDesk),
           "- Automated Security");
  return m;
}

}  // namespace

const std::map<int, std::string>& ResultCodeMap() {
  static const std::map<int, std::string> m = {
      {0, "Stopped"},
      {1, "Starting"},
      {2, "Running"},
      {3, "Shutdown Pending"},
      {-1, "The request to start the driver failed"},
      {-2, "The driver does not have a Publisher or a Subscriber object"},
      {-3, "The driver is disabled"},
  };
  return m;
}

// Code 2 gives "Running" and code 4, which has no row, gives "". No row has an empty text, so ""
// does mean an unknown code.
std::string ResultCodeText(int code) {
  auto it = ResultCodeMap().find(code);
  return it == ResultCodeMap().end() ? std::string() : it->second;
}

const std::vector<std::string>& ASDefaultOperations() {
  static const std::vector<std::string> v = {"AS.Op.isEqual", "AS.Op.isNotEqual",   "AS.Op.isBefore",
                                             "AS.Op.isAfter", "U::AS.Op.isPresent", "U::AS.Op.isNotPresent"};
  return v;
}

// Differs from the default list in having isLessEqual, isGreaterEqual and isNear where that one
// has isBefore and isAfter.
const std::vector<std::string>& ASIntegerOperations() {
  static const std::vector<std::string> v = {"AS.Op.isEqual",        "AS.Op.isNotEqual", "AS.Op.isLessEqual",
                                             "AS.Op.isGreaterEqual", "AS.Op.isNear",     "U::AS.Op.isPresent",
                                             "U::AS.Op.isNotPresent"};
  return v;
}

// Uses the keys "is" and "isNot" in place of isEqual and isNotEqual, and has no ordering
// operations.
const std::vector<std::string>& ASBooleanOperations() {
  static const std::vector<std::string> v = {"AS.Op.is", "AS.Op.isNot", "U::AS.Op.isPresent",
                                             "U::AS.Op.isNotPresent"};
  return v;
}

// The rows hold copies of the three lists, made when the map is built. An attribute syntax gets
// operations only through a row here; 21, for instance, has none, so OperationsOfSyntax(21) is
// empty.
const std::map<int, std::vector<std::string>>& AttributeSyntaxToOperationsMap() {
  static const std::map<int, std::vector<std::string>> m = {
      {1, ASDefaultOperations()}, {2, ASDefaultOperations()},  {3, ASDefaultOperations()},
      {4, ASDefaultOperations()}, {5, ASDefaultOperations()},  {20, ASDefaultOperations()},
      {8, ASIntegerOperations()}, {22, ASIntegerOperations()}, {27, ASIntegerOperations()},
      {7, ASBooleanOperations()},
  };
  return m;
}

std::vector<std::string> OperationsOfSyntax(int syntax) {
  auto it = AttributeSyntaxToOperationsMap().find(syntax);
  return it == AttributeSyntaxToOperationsMap().end() ? std::vector<std::string>{} : it->second;
}

const std::map<std::string, std::string>& DefaultEmailTemplatesMap() {
  static const std::map<std::string, std::string> m = BuildTemplates();
  return m;
}

// Calls the accessors just for their effect of filling the tables; the operation lists are built
// on the way, by the syntax map. A new table must be called here too, or it is first built while a
// request waits.
void BuildTables() {
  (void)ResultCodeMap();
  (void)AttributeSyntaxToOperationsMap();
  (void)DefaultEmailTemplatesMap();
}

}  // namespace quellis::trell_extensions
