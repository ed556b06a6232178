// The utilities and tables that need no directory, and the dispatcher's own refusals.
#include "handlers/trell_extensions/utilities.hpp"

#include <gtest/gtest.h>

#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/search.hpp"
#include "handlers/trell_extensions/tables.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "logger/logger.hpp"
#include "support/process_state.hpp"

namespace quellis::trell_extensions {
namespace {

// The fn text picks the converter, and any text other than "typed" or "dotted" runs GetParentDN.
// The tree matters only to the typed rows. A doubled backslash in a literal is one character, so
// "cn=a\\,b" holds an escaped comma: the typed form keeps it in one RDN, while the other two split
// there.
TEST(TrellUtilitiesTest, NameConversions) {
  struct Case {
    std::string fn, tree, in, out;
  } cases[] = {
      {"typed", "mytree", "cn=Driver1,cn=DriverSet,o=system", ".cn=Driver1.cn=DriverSet.o=system.T=mytree."},
      {"typed", "mytree", "", "..T=mytree."},
      {"typed", "t", "cn=a\\,b,o=system", ".cn=a,b.o=system.T=t."},
      {"typed", "t", "cn=a,o=b\\", ".cn=a.o=b.T=t."},
      {"dotted", "", "cn=Driver1,cn=DriverSet,o=system", "Driver1.DriverSet.system"},
      {"dotted", "", "cn=a\\,b,o=system", "a\\.b.system"},
      {"parent", "", "o=system", ""},
      {"parent", "", "cn=a\\,b,o=system", "b,o=system"},
      {"parent", "", "cn=Drv,cn=Set,o=system", "cn=Set,o=system"},
  };
  for (const auto& c : cases) {
    std::string got = c.fn == "typed"    ? TarnToTarnSkarn(c.tree, c.in)
                      : c.fn == "dotted" ? TarnToDotSkarn(c.in)
                                         : GetParentDN(c.in);
    // Function and input are added to the message because all rows share this one check.
    EXPECT_EQ(got, c.out) << c.fn << " of " << c.in;
  }
}

TEST(TrellUtilitiesTest, ALoneTrailingBackslashIsLogged) {
  testsupport::ResetProcessState();
  std::string log;
  // The sink appends to a local string by reference, so it has to be taken out again before the
  // test ends; a later log line would otherwise write to a dead object.
  logger::SetStderrForTest([&](std::string_view line) { log += line; });
  // The conversion goes on after logging: the backslash is dropped and the name is still
  // completed.
  EXPECT_EQ(TarnToTarnSkarn("t", "cn=x\\"), ".cn=x.T=t.");
  EXPECT_NE(log.find("error scanning value: invalid terminal escape"), std::string::npos) << log;
  logger::SetStderrForTest(nullptr);
  testsupport::ResetProcessState();
}

// State texts are looked up by number, negative ones included, and a number without a text gives
// an empty one. The operation lists are compared as vectors, so their order counts as well as
// their content.
TEST(TrellTablesTest, StateTextsAndOperationsBySyntax) {
  EXPECT_EQ(ResultCodeText(4), "");
  EXPECT_EQ(ResultCodeText(-2), "The driver does not have a Publisher or a Subscriber object");
  EXPECT_EQ(ResultCodeText(3), "Shutdown Pending");
  EXPECT_EQ(OperationsOfSyntax(27),
            (std::vector<std::string>{"AS.Op.isEqual", "AS.Op.isNotEqual", "AS.Op.isLessEqual",
                                      "AS.Op.isGreaterEqual", "AS.Op.isNear", "U::AS.Op.isPresent",
                                      "U::AS.Op.isNotPresent"}));
  EXPECT_EQ(OperationsOfSyntax(7), (std::vector<std::string>{"AS.Op.is", "AS.Op.isNot", "U::AS.Op.isPresent",
                                                             "U::AS.Op.isNotPresent"}));
  EXPECT_EQ(OperationsOfSyntax(20).size(), 6u);
  // A syntax without operations gives an empty list, not a failure.
  EXPECT_TRUE(OperationsOfSyntax(6).empty());
  EXPECT_EQ(AttributeSyntaxToOperationsMap().size(), 10u);
}

TEST(TrellTablesTest, EmailTemplatesDeclareTheirPlaceholders) {
  const auto& m = DefaultEmailTemplatesMap();
  // A fatal check, as the lookups below use at(), which throws for a missing name.
  ASSERT_EQ(m.size(), 4u);
  // Checks both halves of a placeholder: its declaration as an item name and its use between
  // dollar signs in the text.
  const std::string& expiry = m.at("Password Expiration Notification");
  EXPECT_NE(expiry.find("item-name=\"ExpDays\""), std::string::npos);
  EXPECT_NE(expiry.find("$ExpDays$ days"), std::string::npos);
  EXPECT_NE(expiry.find("- Automated Security -"), std::string::npos);
  const std::string& sync = m.at("Password Sync Fail");
  EXPECT_NE(sync.find("<title>Notice of Password Synchronization Failure</title>"), std::string::npos);
  // Matched letter by letter, spelling included, so a change to the template's wording has to be
  // made here too.
  EXPECT_NE(sync.find("description=\"The external applicaton name\""), std::string::npos);
  EXPECT_NE(sync.find("Reason: $FailureReason$"), std::string::npos);
}

TEST(TrellRecordsTest, EmptyListsAndTextsAreLeftOut) {
  ResponseStatusJson status;
  // A fresh record counts as a success, and its two empty lists do not appear as keys.
  EXPECT_EQ(AnswerText(status), "{\"success\":true}\n");
  status.success = false;
  status.succeeded = {"a"};
  status.failed = {{"b", utils::SchemaError{80, "bad", "", ""}}};
  // Compared as raw text, which also fixes the key order and the closing newline. The two empty
  // texts of the error are left out.
  EXPECT_EQ(AnswerText(status),
            "{\"success\":false,\"succeeded\":[\"a\"],\"failed\":[{\"key\":\"b\",\"error\":{\"code\":80,"
            "\"message\":\"bad\"}}]}\n");
  // The empty third member is left out, while the state is written as a number.
  EXPECT_EQ(AnswerText(DriverActionResponse{2, "Running", ""}), "{\"state\":2,\"message\":\"Running\"}\n");
}

// The rows differ in a trailing slash, the method GET and a lower-case "post", so the path is
// matched to its end and the method with its letter case.
TEST(TrellDispatchTest, APathOrMethodTheDispatcherDoesNotTakeIs400WithNoBody) {
  testsupport::ResetProcessState();
  const http::Handler dispatcher = ServerSpecificSearchHandler();
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/TrellAPI/v1/t/o=system/serverSpecificSearch/"},
           {"GET", "/TrellAPI/v1/t/o=system/serverSpecificSearch"},
           {"post", "/TrellAPI/v1/t/o=system/serverSpecificSearch"},
       }) {
    http::Request request;
    request.SetMethod(method);
    ASSERT_TRUE(request.SetTarget(target));
    // Every request carries a body, so a missing one cannot be the reason for the 400.
    request.SetBody("{}");
    http::Response response;
    dispatcher(request, response);
    EXPECT_EQ(response.Status(), 400) << method << " " << target;
    EXPECT_EQ(response.Body(), "") << method << " " << target;
    // The content type is set even though the body is empty.
    EXPECT_EQ(response.Header().Get("Content-Type").value_or(""), "application/json")
        << method << " " << target;
  }
}

}  // namespace
}  // namespace quellis::trell_extensions
