#pragma once
// For the entitlement tests against slapd: people (class person) one level below the suite's
// sandbox, and the dynamic members page that finds them by cn.
#include <gtest/gtest.h>

#include <string>

#include "handlers/entitlement/criteria.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/update.hpp"
#include "support/slapd_suite.hpp"

namespace quellis::entitlement::testing {

class SandboxPeopleSuite : public testsupport::SlapdSuite {
 protected:
  std::string Dn(const std::string& cn) const { return "cn=" + cn + "," + slapd_->Info().sandboxDn; }

  void AddPerson(const ldapclient::ConnPtr& conn, const std::string& cn) const {
    auto add = ldapclient::NewAddRequest(Dn(cn), {});
    add.Attribute("objectClass", {"person"});
    add.Attribute("cn", {cn});
    add.Attribute("sn", {"x"});
    auto added = conn->Add(add);
    ASSERT_TRUE(added) << cn << ": " << added.error().Text();
  }

  // The page finding the people whose cn matches `value` one level below the sandbox.
  SPDynamicPageInfo Page(const std::string& value) const {
    SPDynamicPageInfo page;
    page.searchBase = slapd_->Info().sandboxDn;
    page.searchScope = 1;
    SPCriteriaGroup group;
    group.groupOperation = "or";
    group.rows.push_back(SPCriteriaRow{"cn", "AS.Op.isEqual", value, "and", {}});
    page.selectionCriteria.groups = std::vector<SPCriteriaGroup>{group};
    return page;
  }
};

}  // namespace quellis::entitlement::testing
