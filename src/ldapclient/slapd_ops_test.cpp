// The directory operations against a real slapd (tests/peers): bind, search with paging, sort, virtual
// list view and proxied authorization, the streamed search, updates, compare and password modify.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "ldapclient/conn.hpp"
#include "peers/slapd_peer.hpp"

namespace quellis::ldapclient {
namespace {

using testpeers::SlapdInfo;
using testpeers::SlapdPeer;

// Starts one slapd and one TLS context for a whole suite, then runs each test over connections it
// opens itself. Dial and DialAs hand out a connection, usually already bound, and the test puts it
// in a Closer so that it ends with the scope. Requests go out through Conn, and results are
// compared with the fixed directory content that Info() describes, so the expected counts and
// names depend on that data. The server, the context and the startup error are static and shared
// by the tests of a suite. SandboxOps inherits them but forms a suite of its own, with its own
// start and stop.
class SlapdOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto peer = SlapdPeer::Start();
    if (!peer) {
      // A startup failure is kept as text rather than reported here; SetUp then fails each test
      // with it. If only the context fails, slapd_ is already set and ctx_ stays null, which SetUp
      // also catches.
      startError_ = new std::string(peer.error());
      return;
    }
    // Ownership passes from the smart pointer to the static, so TearDownTestSuite has to delete
    // it.
    slapd_ = peer->release();
    auto ctx = NewClientContext({testpeers::ReadTextFile(slapd_->Info().caFile)});
    if (!ctx) {
      startError_ = new std::string(ctx.error());
      return;
    }
    ctx_ = new std::shared_ptr<SSL_CTX>(*ctx);
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also works after a failed start. The pointers go back to
    // null because SandboxOps runs the same setup later on the same statics, and a stale pointer
    // would get past the check in SetUp.
    delete slapd_;
    slapd_ = nullptr;
    delete ctx_;
    ctx_ = nullptr;
    delete startError_;
    startError_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
  // slapd_ and ctx_ without checking them.
  void SetUp() override { ASSERT_TRUE(slapd_ && ctx_) << (startError_ ? *startError_ : "no slapd"); }

  static const SlapdInfo& Info() { return slapd_->Info(); }
  static const testpeers::SlapdUser& User(const std::string& uid) {
    for (const auto& u : Info().users) {
      if (u.uid == uid) return u;
    }
    // An unknown uid yields the first user instead of failing, so a misspelt name shows up as a
    // wrong result and not as a lookup error. The user list must not be empty.
    return Info().users.front();
  }

  // A connection bound as dn (not bound when dn is empty); null after a reported failure.
  static ConnPtr Dial(const std::string& dn = {}, const std::string& password = {}) {
    auto conn = DialTLS("tcp", Info().address, TLSConfig{.ctx = *ctx_, .serverName = ""});
    if (!conn) {
      // ASSERT macros work only in functions returning void, so the failure is recorded without
      // leaving and null is returned. Callers therefore follow each Dial with their own
      // ASSERT_TRUE.
      ADD_FAILURE() << "dial: " << conn.error().Text();
      return nullptr;
    }
    if (!dn.empty()) {
      if (auto r = (*conn)->Bind(dn, password); !r) {
        ADD_FAILURE() << "bind " << dn << ": " << r.error().Text();
        return nullptr;
      }
    }
    return *conn;
  }
  static ConnPtr DialAs(const std::string& uid) { return Dial(User(uid).dn, User(uid).password); }

  // Flattens the values of one attribute over all entries, keeping the order of the result, which
  // lets the sort tests compare sequences. An entry without the attribute adds nothing, so an
  // empty list can mean no entries or no visible values.
  static std::vector<std::string> Values(const SearchResult& r, const std::string& attribute) {
    std::vector<std::string> out;
    for (const auto& e : r.Entries) {
      for (const auto& v : e.GetAttributeValues(attribute)) out.push_back(v);
    }
    return out;
  }

  static SlapdPeer* slapd_;
  static std::shared_ptr<SSL_CTX>* ctx_;
  static std::string* startError_;
};

SlapdPeer* SlapdOps::slapd_ = nullptr;
std::shared_ptr<SSL_CTX>* SlapdOps::ctx_ = nullptr;
std::string* SlapdOps::startError_ = nullptr;

// Closes a connection at the end of a test.
struct Closer {
  ConnPtr conn;
  // Being a destructor, this also runs when a failed ASSERT returns early from the test. A null
  // connection is skipped.
  ~Closer() {
    if (conn) conn->Close();
  }
};

TEST_F(SlapdOps, BindChecksThePassword) {
  ConnPtr conn = Dial();
  ASSERT_TRUE(conn);
  Closer closer{conn};
  // The server answers this bind with a result code, so the connection itself stays usable for the
  // binds below.
  auto wrong = conn->Bind(User("adams").dn, "not-the-password");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(IsErrorWithCode(wrong, LDAPResultInvalidCredentials)) << wrong.error().Text();

  // In LDAP a simple bind with a DN and no password is an unauthenticated bind, which a server may
  // answer with success. It has to come back as an error here, or a blank password could pass for
  // a login.
  auto empty = conn->Bind(User("adams").dn, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().ResultCode, ErrorEmptyPassword);

  // Neither failure harmed the connection.
  EXPECT_TRUE(conn->Bind(User("adams").dn, User("adams").password));
  // Reading the entry back shows that requests and replies still pair up after the two failed
  // binds and the good one.
  auto [r, err] =
      conn->Search(NewSearchRequest(User("adams").dn, ScopeBaseObject, NeverDerefAliases,
                                    SearchBound::BaseRead(), 0, false, "(objectClass=*)", {"uid"}, {}));
  EXPECT_FALSE(err);
  EXPECT_EQ(Values(r, "uid"), std::vector<std::string>{"adams"});
}

TEST_F(SlapdOps, FiltersReachTheServerAsWritten) {
  ConnPtr conn = DialAs("adams");
  ASSERT_TRUE(conn);
  Closer closer{conn};
  struct Case {
    const char* filter;
    size_t entries;
  };
  // The C++ literal \\20 sends \20, the filter escape for a space, so the first case looks for
  // "Zoe Adams". In "*oe*dam*" the pieces must occur in that order. An entry without uid passes
  // the negated case, since the inner test is false there. The last two cases differ only in
  // letter case: the named matching rule compares exactly, so ADAMS finds nothing.
  for (const Case& c :
       {Case{"(cn=Zoe\\20Adams)", 2}, Case{"(cn=*ams)", 2}, Case{"(cn=Zoe*)", 2}, Case{"(cn=*oe*dam*)", 2},
        Case{"(|(uid=clark)(uid=davis))",
             2},  // Five people, the contractor and the four accounts of the RBS branch (no uid) are left.
        Case{"(&(objectClass=inetOrgPerson)(!(uid=*adams)))", 9}, Case{"(uid:caseExactMatch:=adams)", 1},
        Case{"(uid:caseExactMatch:=ADAMS)", 0}}) {
    // Names the filter in a failure message; without it the cases of the loop could not be told
    // apart.
    SCOPED_TRACE(c.filter);
    auto [r, err] = conn->Search(NewSearchRequest(Info().baseDn, ScopeWholeSubtree, NeverDerefAliases,
                                                  SearchBound::Collected(), 0, false, c.filter, {"uid"}, {}));
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(r.Entries.size(), c.entries);
  }
}

TEST_F(SlapdOps, EntriesCarryTextAndBinaryValues) {
  ConnPtr conn = DialAs("adams");
  ASSERT_TRUE(conn);
  Closer closer{conn};
  auto [r, err] = conn->Search(NewSearchRequest(User("adams").dn, ScopeBaseObject, NeverDerefAliases,
                                                SearchBound::BaseRead(), 0, false, "(objectClass=*)",
                                                {"qtBlob", "qtNickname"}, {}));
  ASSERT_FALSE(err) << err->Text();
  // Fatal, because the next line indexes the first entry.
  ASSERT_EQ(r.Entries.size(), 1u);
  const Entry& e = r.Entries[0];
  EXPECT_EQ(e.DN, User("adams").dn);
  // Points into r.Entries, which is not changed while the pointer is in use.
  const EntryAttribute* blob = nullptr;
  for (const auto& a : e.Attributes) {
    if (a.Name == "qtBlob") blob = &a;
  }
  ASSERT_TRUE(blob);
  // The explicit length 4 is needed: the value starts with a zero byte, and a string built from
  // the bare literal would be empty. Together with 0xff and 0x80 it shows that bytes survive which
  // are not valid text.
  std::vector<std::string> expected{std::string("\x00\xff\x10\x80", 4), "plain"};
  std::vector<std::string> got = blob->ByteValues();
  // LDAP attribute values form a set without a promised order, so both sides are sorted before the
  // comparison.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(blob->Values.size(), blob->ByteValues().size());
  EXPECT_EQ(e.GetAttributeValues("qtNickname").size(), 2u);
  // The lookup is by exact spelling of the name, although LDAP itself ignores case in attribute
  // names. Callers must use the spelling that the entry carries.
  EXPECT_TRUE(e.GetAttributeValues("QTNICKNAME").empty());
}

TEST_F(SlapdOps, PagedSearchUntilTheCookieIsEmpty) {
  ConnPtr conn = DialAs("adams");
  ASSERT_TRUE(conn);
  Closer closer{conn};
  // The request holds this same control object through a shared pointer, so SetCookie in the loop
  // changes what the next Search sends without rebuilding the request.
  auto paging = NewControlPaging(2);
  SearchRequest req =
      NewSearchRequest(Info().peopleDn, ScopeSingleLevel, NeverDerefAliases, SearchBound::Collected(), 0,
                       false, "(&(objectClass=inetOrgPerson)(!(uid=foster)))", {"uid"}, {paging});
  std::vector<size_t> pages;
  std::set<std::string> dns;
  // The bound of 10 ends the test if the cookie never becomes empty; three rounds are expected.
  for (int i = 0; i < 10; ++i) {
    auto [r, err] = conn->Search(req);
    ASSERT_FALSE(err) << err->Text();
    pages.push_back(r.Entries.size());
    for (const auto& e : r.Entries) dns.insert(e.DN);
    auto back = std::dynamic_pointer_cast<ControlPaging>(FindControl(r.Controls, ControlTypePaging));
    ASSERT_TRUE(back) << "no paging control in the result";
    // An empty cookie marks the last page. The check comes before SetCookie because sending an
    // empty cookie again would start the search from the beginning.
    if (back->Cookie.empty()) break;
    paging->SetCookie(back->Cookie);
  }
  // Six people less foster leaves five, so pages of two come as 2, 2 and 1. The set of DNs then
  // proves that no entry came twice: a repeated page would leave fewer than five.
  EXPECT_EQ(pages, (std::vector<size_t>{2, 2, 1}));
  EXPECT_EQ(dns.size(), 5u);
  EXPECT_EQ(dns.count("uid=foster," + Info().peopleDn), 0u);
}

// The six names in ascending cn order. Their surnames run the other way, from Foster down to
// Adams, so a result ordered by surname would not pass for the ascending one.
std::vector<std::string> SortedCns(bool reverse) {
  std::vector<std::string> cns{"Uma Foster",   "Victor Evans", "Wendy Davis",
                               "Xavier Clark", "Yara Baker",   "Zoe Adams"};
  if (reverse) std::reverse(cns.begin(), cns.end());
  return cns;
}

TEST_F(SlapdOps, ServerSideSort) {
  ConnPtr conn = DialAs("adams");
  ASSERT_TRUE(conn);
  Closer closer{conn};
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse);
    // The ordering rule comes from the server's description, and the reverse flag is the only
    // thing that changes between the two rounds.
    auto sort =
        NewControlServerSideSort({NewControlServerSideSortKey("cn", Info().sortOrderingRule, reverse)}, true);
    auto [r, err] = conn->Search(NewSearchRequest(Info().peopleDn, ScopeSingleLevel, NeverDerefAliases,
                                                  SearchBound::Collected(), 0, false,
                                                  "(objectClass=inetOrgPerson)", {"cn"}, {sort}));
    ASSERT_FALSE(err) << err->Text();
    // Compared without sorting, since the order of the entries is what is being tested.
    EXPECT_EQ(Values(r, "cn"), SortedCns(reverse));
  }
}

TEST_F(SlapdOps, VirtualListView) {
  ConnPtr conn = DialAs("adams");
  ASSERT_TRUE(conn);
  Closer closer{conn};
  // A list view addresses entries by position, which has a meaning only in a sorted list, so the
  // sort control travels in the same request.
  auto sort =
      NewControlServerSideSort({NewControlServerSideSortKey("cn", Info().sortOrderingRule, false)}, true);
  // The second entry in sort order and the one after it.
  auto vlv = NewControlVLV(0, 1, 2, 0, "", "");
  auto [r, err] = conn->Search(NewSearchRequest(Info().peopleDn, ScopeSingleLevel, NeverDerefAliases,
                                                SearchBound::Collected(), 0, false,
                                                "(objectClass=inetOrgPerson)", {"cn"}, {sort, vlv}));
  ASSERT_FALSE(err) << err->Text();
  // With no entries before the target and one after it, position 2 of the six sorted names gives
  // Victor Evans and then Wendy Davis.
  EXPECT_EQ(Values(r, "cn"), (std::vector<std::string>{"Victor Evans", "Wendy Davis"}));
  auto response =
      std::dynamic_pointer_cast<ControlVLVResponse>(FindControl(r.Controls, ControlTypeVLVResponse));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->TargetPosition, 2);
  // The count covers the whole sorted list of six people, not the two entries returned.
  EXPECT_EQ(response->ContentCount, 6);
  EXPECT_EQ(response->ResponseCode, 0);
}

TEST_F(SlapdOps, SizeLimitComesWithTheEntriesReceived) {
  ConnPtr conn = DialAs("adams");
  ASSERT_TRUE(conn);
  Closer closer{conn};
  auto [r, err] = conn->Search(NewSearchRequest(Info().peopleDn, ScopeSingleLevel, NeverDerefAliases,
                                                SearchBound::UpTo(2), 0, false, "(objectClass=inetOrgPerson)",
                                                {"uid"}, {}));
  // The error and the entries come back together: two of the six people arrive before the server
  // reports the limit. A caller that drops the result on error loses them.
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsErrorWithCode(err, LDAPResultSizeLimitExceeded)) << err->Text();
  EXPECT_EQ(r.Entries.size(), 2u);

  // A search that matches nothing is a success with an empty result, unlike a missing base, which
  // fails with LDAPResultNoSuchObject.
  auto [none, noErr] =
      conn->Search(NewSearchRequest(Info().baseDn, ScopeWholeSubtree, NeverDerefAliases,
                                    SearchBound::Collected(), 0, false, "(uid=nobody-has-this)", {}, {}));
  EXPECT_FALSE(noErr);
  EXPECT_TRUE(none.Entries.empty() && none.Referrals.empty() && none.Controls.empty());
}

TEST_F(SlapdOps, StreamedSearchDeliversAsItGoesAndStopsCleanly) {
  ConnPtr conn = Dial(Info().adminDn, Info().adminPassword);
  ASSERT_TRUE(conn);
  Closer closer{conn};
  SearchRequest all =
      NewSearchRequest(Info().baseDn, ScopeWholeSubtree, NeverDerefAliases, SearchBound::Collected(), 0,
                       false, "(objectClass=*)", {"objectClass"}, {});
  auto [everything, err] = conn->Search(all);
  ASSERT_FALSE(err);
  // Enough entries that a stream stopped after two still has results outstanding.
  ASSERT_GT(everything.Entries.size(), 10u);

  // Drained to the end: one result per entry, then the queue closes.
  {
    // The channel and streamErr are declared before the thread, so they outlive it: the jthread
    // destructor joins before either is destroyed.
    auto ch = std::make_shared<SearchChannel>();
    std::expected<void, Error> streamErr;
    std::jthread search([&] { streamErr = conn->SearchWithChannel(all, ch); });
    auto first = ch->Receive();
    ASSERT_TRUE(first);
    // The search waits for this consumer: it has not finished while results are still to be taken.
    EXPECT_FALSE(ch->Closed());
    // Starts at one for the entry already taken above. The loop ends when Receive yields nothing,
    // which happens once the search has finished and the queue is drained.
    size_t count = 1;
    while (auto r = ch->Receive()) count += r->Entries.size();
    // The search thread writes streamErr, so it may be read only after the join.
    search.join();
    EXPECT_TRUE(streamErr);
    EXPECT_EQ(count, everything.Entries.size());
  }

  // Stopped after two entries: the search ends, the queue closes, and the connection goes on.
  for (int round = 0; round < 3; ++round) {
    auto ch = std::make_shared<SearchChannel>();
    std::expected<void, Error> streamErr;
    std::jthread search([&] { streamErr = conn->SearchWithChannel(all, ch); });
    ASSERT_TRUE(ch->Receive());
    ASSERT_TRUE(ch->Receive());
    // Stop has to come before the join: the search waits for its consumer, and nobody takes
    // further results here.
    ch->Stop();
    search.join();
    // Stopping early counts as a normal end for the search, not as an error.
    EXPECT_TRUE(streamErr);
    EXPECT_TRUE(ch->Closed());

    // A full search straight after the stop shows that entries left over from the abandoned one
    // are neither mixed into this result nor holding up the connection.
    auto [again, againErr] = conn->Search(all);
    EXPECT_FALSE(againErr);
    EXPECT_EQ(again.Entries.size(), everything.Entries.size());
  }
  auto same = conn->Compare(NewCompareRequest(User("adams").dn, "uid", "adams", std::nullopt));
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
}

TEST_F(SlapdOps, ProxiedAuthorizationActsAsTheUser) {
  ConnPtr service = Dial(Info().serviceDn, Info().servicePassword);
  ASSERT_TRUE(service);
  Closer closeService{service};
  // The "dn:" prefix is the LDAP authorization identity form that names a user by DN.
  auto asAdams = NewControlProxiedAuth("dn:" + User("adams").dn);
  SearchRequest baker =
      NewSearchRequest(User("baker").dn, ScopeBaseObject, NeverDerefAliases, SearchBound::BaseRead(), 0,
                       false, "(objectClass=*)", {"employeeNumber", "uid"}, {});

  // The service account itself reads employeeNumber; acting for adams it sees what adams sees.
  auto [own, ownErr] = service->Search(baker);
  ASSERT_FALSE(ownErr) << ownErr->Text();
  EXPECT_EQ(Values(own, "employeeNumber").size(), 1u);

  // The control stays in this request from here on, so the later search by the account without
  // authzTo sends it too.
  baker.Controls = {asAdams};
  auto [proxied, proxiedErr] = service->Search(baker);
  ASSERT_FALSE(proxiedErr) << proxiedErr->Text();
  // The entry must still be there; otherwise the check for a missing employeeNumber would pass for
  // the wrong reason.
  ASSERT_EQ(proxied.Entries.size(), 1u);
  EXPECT_EQ(Values(proxied, "uid"), std::vector<std::string>{"baker"});
  EXPECT_TRUE(Values(proxied, "employeeNumber").empty());

  // The empty attribute list asks for all user attributes. The first search runs as the service
  // account and fixes the count of three, so the empty result for adams below comes from access
  // control and not from an empty branch.
  SearchRequest restricted = NewSearchRequest(Info().restrictedDn, ScopeWholeSubtree, NeverDerefAliases,
                                              SearchBound::Collected(), 0, false, "(objectClass=*)", {}, {});
  auto [secrets, secretsErr] = service->Search(restricted);
  EXPECT_FALSE(secretsErr);
  EXPECT_EQ(secrets.Entries.size(), 3u);
  restricted.Controls = {asAdams};
  // adams may not even learn that the branch exists.
  auto [hidden, hiddenErr] = service->Search(restricted);
  EXPECT_TRUE(hidden.Entries.empty());
  EXPECT_TRUE(IsErrorWithCode(hiddenErr, LDAPResultNoSuchObject));

  // An account without authzTo may not act for anyone.
  ConnPtr plain = Dial(Info().noAuthzDn, Info().noAuthzPassword);
  ASSERT_TRUE(plain);
  Closer closePlain{plain};
  auto [refused, refusedErr] = plain->Search(baker);
  ASSERT_TRUE(refusedErr);
  EXPECT_TRUE(IsErrorWithCode(refusedErr, LDAPResultAuthorizationDenied)) << refusedErr->Text();
  EXPECT_TRUE(refused.Entries.empty());
}

// Adds helpers for tests that write. Each test works in a branch with its own name and deletes it
// at the end, so the fixed data that other tests count stays as it was.
class SandboxOps : public SlapdOps {
 protected:
  // A fresh subtree of the sandbox for one test, made by adams.
  std::string MakeBranch(Conn& conn, const std::string& name) {
    std::string dn = "ou=" + name + "," + Info().sandboxDn;
    AddRequest add = NewAddRequest(dn, {});
    add.Attribute("objectClass", {"organizationalUnit"});
    add.Attribute("ou", {name});
    auto err = conn.Add(add);
    // The value is an expected, so true means that the add succeeded. The error text is evaluated
    // only on failure, when an error exists. The DN is returned either way.
    EXPECT_TRUE(err) << err.error().Text();
    return dn;
  }
  SearchResult Read(Conn& conn, const std::string& dn, std::vector<std::string> attributes = {}) {
    auto [r, err] =
        conn.Search(NewSearchRequest(dn, ScopeBaseObject, NeverDerefAliases, SearchBound::BaseRead(), 0,
                                     false, "(objectClass=*)", std::move(attributes), {}));
    // Overwritten by each Read and empty after a successful one, so a test must check it before
    // the next call.
    lastReadError = err;
    return r;
  }
  std::optional<Error> lastReadError;
};

TEST_F(SandboxOps, AddModifyRenameMoveCompareDelete) {
  ConnPtr conn = DialAs("adams");
  ASSERT_TRUE(conn);
  Closer closer{conn};
  std::string branch = MakeBranch(*conn, "updates");
  std::string other = "ou=other," + branch;
  AddRequest addOther = NewAddRequest(other, {});
  addOther.Attribute("objectClass", {"organizationalUnit"});
  addOther.Attribute("ou", {"other"});
  ASSERT_TRUE(conn->Add(addOther));

  std::string item = "cn=item," + branch;
  AddRequest add = NewAddRequest(item, {});
  add.Attribute("objectClass", {"organizationalRole"});
  add.Attribute("cn", {"item"});
  add.Attribute("description", {"old"});
  ASSERT_TRUE(conn->Add(add));
  // The identical request is sent again; a request record is not used up by Add.
  auto again = conn->Add(add);
  EXPECT_TRUE(IsErrorWithCode(again, LDAPResultEntryAlreadyExists));

  // Applied in order: the value added first is the one deleted last.
  ModifyRequest mod = NewModifyRequest(item, {});
  // The description goes from {old} to {old, one, two} and then to {two}. Deleting "one" works
  // only because the add before it has already been applied. Replace creates telephoneNumber,
  // which the entry did not have.
  mod.Add("description", {"one", "two"});
  mod.Replace("telephoneNumber", {"+1 555 0199"});
  mod.Delete("description", {"old", "one"});
  ASSERT_TRUE(conn->Modify(mod));
  SearchResult r = Read(*conn, item, {"description", "telephoneNumber"});
  EXPECT_EQ(Values(r, "description"), std::vector<std::string>{"two"});
  EXPECT_EQ(Values(r, "telephoneNumber"), std::vector<std::string>{"+1 555 0199"});

  // Deleting a value that is not there fails as a whole.
  ModifyRequest bad = NewModifyRequest(item, {});
  bad.Delete("description", {"absent"});
  EXPECT_TRUE(IsErrorWithCode(conn->Modify(bad), LDAPResultNoSuchAttribute));

  // Rename in place, dropping the old RDN value.
  std::string renamed = "cn=renamed," + branch;
  ASSERT_TRUE(conn->ModifyDN(NewModifyDNRequest(item, "cn=renamed", true, "", std::nullopt)));
  r = Read(*conn, renamed, {"cn"});
  // Only the new value is left because the rename asked for the old RDN value to be deleted;
  // otherwise cn would also hold "item".
  EXPECT_EQ(Values(r, "cn"), std::vector<std::string>{"renamed"});
  // Called for its effect on lastReadError; the old name must be gone.
  Read(*conn, item);
  EXPECT_TRUE(IsErrorWithCode(lastReadError, LDAPResultNoSuchObject));

  // Move under a new superior, keeping the RDN; an empty control list is sent and accepted.
  std::string moved = "cn=renamed," + other;
  ASSERT_TRUE(conn->ModifyDN(NewModifyDNRequest(renamed, "cn=renamed", false, other, ControlList{})));
  r = Read(*conn, moved, {"description"});
  EXPECT_FALSE(lastReadError);
  EXPECT_EQ(Values(r, "description"), std::vector<std::string>{"two"});

  // Compare has three outcomes: true, false, and an error when the entry lacks the attribute, as
  // with title below. A missing attribute is not reported as false.
  auto yes = conn->Compare(NewCompareRequest(moved, "description", "two", std::nullopt));
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);
  auto no = conn->Compare(NewCompareRequest(moved, "description", "three", ControlList{}));
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
  auto missing = conn->Compare(NewCompareRequest(moved, "title", "x", std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrorWithCode(&missing.error(), LDAPResultNoSuchAttribute)) << missing.error().Text();

  // Deletes: a parent with children is refused, leaves go.
  EXPECT_TRUE(IsErrorWithCode(conn->Del(NewDelRequest(other, {})), LDAPResultNotAllowedOnNonLeaf));
  // LDAP deletes leaves only, so the order runs from the innermost entry outwards: moved, other,
  // branch.
  EXPECT_TRUE(conn->Del(NewDelRequest(moved, {})));
  EXPECT_TRUE(conn->Del(NewDelRequest(other, {})));
  EXPECT_TRUE(conn->Del(NewDelRequest(branch, {})));
  auto gone = conn->Del(NewDelRequest(branch, {}));
  EXPECT_TRUE(IsErrorWithCode(gone, LDAPResultNoSuchObject));
}

TEST_F(SandboxOps, EmptyChangeList) {
  ConnPtr conn = DialAs("adams");
  ASSERT_TRUE(conn);
  Closer closer{conn};
  std::string branch = MakeBranch(*conn, "empty");
  // slapd takes an empty modification list as a no-op.
  auto err = conn->Modify(NewModifyRequest(branch, {}));
  EXPECT_TRUE(err) << err.error().Text();
  EXPECT_TRUE(conn->Del(NewDelRequest(branch, {})));
}

TEST_F(SandboxOps, PasswordModify) {
  ConnPtr admin = DialAs("adams");
  ASSERT_TRUE(admin);
  Closer closeAdmin{admin};
  std::string branch = MakeBranch(*admin, "passwords");
  std::string dn = "uid=pw," + branch;
  AddRequest add = NewAddRequest(dn, {});
  add.Attribute("objectClass", {"inetOrgPerson"});
  add.Attribute("uid", {"pw"});
  add.Attribute("cn", {"Pass Word"});
  add.Attribute("sn", {"Word"});
  add.Attribute("userPassword", {"first-secret"});
  ASSERT_TRUE(admin->Add(add));

  // This connection stays bound as the new user for the password changes below, apart from the
  // admin connection that created the entry.
  ConnPtr user = Dial(dn, "first-secret");
  ASSERT_TRUE(user);
  Closer closeUser{user};

  // With the old and the new password.
  auto [changed, changeErr] =
      user->PasswordModify(NewPasswordModifyRequest(dn, "first-secret", "second-secret", std::nullopt));
  ASSERT_FALSE(changeErr) << changeErr->Text();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->GeneratedPassword, "");
  {
    // Passwords are tried on a connection of their own, because a bind replaces the identity of
    // its connection and a failed one leaves it anonymous. The user connection has to stay bound.
    ConnPtr probe = Dial();
    ASSERT_TRUE(probe);
    Closer c{probe};
    EXPECT_TRUE(IsErrorWithCode(probe->Bind(dn, "first-secret"), LDAPResultInvalidCredentials));
    EXPECT_TRUE(probe->Bind(dn, "second-secret"));
  }

  // A wrong old password is refused by the server, with the result record beside the error.
  auto [refused, refusedErr] =
      user->PasswordModify(NewPasswordModifyRequest(dn, "wrong", "third", std::nullopt));
  ASSERT_TRUE(refusedErr);
  EXPECT_TRUE(IsErrorWithCode(refusedErr, LDAPResultUnwillingToPerform)) << refusedErr->Text();
  // The server's own diagnostic text arrives unchanged in Err.
  EXPECT_EQ(refusedErr->Err, "unwilling to verify old password");
  EXPECT_TRUE(refused);

  // No new password: the server makes one and returns it; no identity: the bound user.
  auto [generated, genErr] =
      user->PasswordModify(NewPasswordModifyRequest("", "second-secret", "", ControlList{}));
  // That "second-secret" is still accepted as the old password also shows that the refused change
  // above altered nothing.
  ASSERT_FALSE(genErr) << genErr->Text();
  ASSERT_TRUE(generated);
  EXPECT_FALSE(generated->GeneratedPassword.empty());
  {
    ConnPtr probe = Dial();
    ASSERT_TRUE(probe);
    Closer c{probe};
    EXPECT_TRUE(probe->Bind(dn, generated->GeneratedPassword));
  }

  // Someone else's password outside the sandbox: the server's access control says no.
  ConnPtr baker = DialAs("baker");
  ASSERT_TRUE(baker);
  Closer closeBaker{baker};
  auto [denied, deniedErr] =
      baker->PasswordModify(NewPasswordModifyRequest(User("adams").dn, "", "hijacked", std::nullopt));
  // The change must really be refused, as other tests bind as adams with the original password.
  ASSERT_TRUE(deniedErr);
  EXPECT_TRUE(IsErrorWithCode(deniedErr, LDAPResultInsufficientAccessRights)) << deniedErr->Text();
  EXPECT_TRUE(denied);

  // The account goes before its branch, which cannot be deleted while it has a child.
  EXPECT_TRUE(admin->Del(NewDelRequest(dn, {})));
  EXPECT_TRUE(admin->Del(NewDelRequest(branch, {})));
}

TEST_F(SlapdOps, ManyRequestsAtOnceOnOneConnection) {
  ConnPtr conn = DialAs("adams");
  ASSERT_TRUE(conn);
  Closer closer{conn};
  // The threads count mismatches in an atomic, and the test asserts once at the end.
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // The loop variable t is captured by value because it changes while the threads run; the
      // rest is shared by reference. The eight threads together send 320 requests over the one
      // connection.
      threads.emplace_back([&, t] {
        // Threads 6 and 7 wrap round to users 0 and 1, so the list needs at least six users.
        const auto& u = Info().users[static_cast<size_t>(t) % 6];
        for (int i = 0; i < 20; ++i) {
          auto [r, err] =
              conn->Search(NewSearchRequest(u.dn, ScopeBaseObject, NeverDerefAliases, SearchBound::BaseRead(),
                                            0, false, "(objectClass=*)", {"uid"}, {}));
          // Each thread checks for its own user's uid, so a reply handed to the wrong waiting
          // request counts as a failure even though the search succeeded.
          if (err || Values(r, "uid") != std::vector<std::string>{u.uid}) ++failures;
          auto same = conn->Compare(NewCompareRequest(u.dn, "uid", u.uid, std::nullopt));
          if (!same || !*same) ++failures;
        }
      });
    }
  }
  // The vector of jthreads ended with the block above, which joined them all, so the count is
  // final here.
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quellis::ldapclient
