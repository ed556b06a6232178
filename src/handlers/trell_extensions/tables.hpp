#pragma once
// The module's tables, built on first use (start-up builds them before the router serves) and never
// changed afterwards, so any thread may read them without a lock.
#include <map>
#include <string>
#include <vector>

namespace quellis::trell_extensions {

// Driver state (0..3) or the result of a state change that ended in no state (negative) -> its text.
const std::map<int, std::string>& ResultCodeMap();
// The text of a code; "" for a code that is not in the table.
std::string ResultCodeText(int code);

// Criteria operation keys by attribute kind.
const std::vector<std::string>& ASDefaultOperations();
const std::vector<std::string>& ASIntegerOperations();
const std::vector<std::string>& ASBooleanOperations();
// Server syntax number -> the criteria operations of its attributes.
const std::map<int, std::vector<std::string>>& AttributeSyntaxToOperationsMap();
// The operations of a syntax; empty for a syntax that is not in the table.
std::vector<std::string> OperationsOfSyntax(int syntax);

// Notification template name -> the default HTML document of that template.
const std::map<std::string, std::string>& DefaultEmailTemplatesMap();

// Builds every table now (start-up, before requests are served).
void BuildTables();

}  // namespace quellis::trell_extensions
