/*
 * Builds the list of HTTP routes and hands it to a new Router. Each entry starts as a handler
 * paired with a log name, made by Bare, Framed or Plain, which also decide what runs before the
 * handler. Api, Trell or Root then puts a base path in front of the route and wraps the result in
 * a Row, whose chained calls adjust the defaults. A Row turns into a RouteSpec as it enters the
 * vector, so the builder types do not outlive the construction of the table. BuildRouter passes
 * the finished table on together with the mode flag and the CORS middleware.
 */
#include "main/route_table.hpp"

#include <string>

#include "config/settings.hpp"
#include "handlers/braskConfig/brask_config.hpp"
#include "handlers/console/console.hpp"
#include "handlers/dn/dn.hpp"
#include "handlers/dn/entry_ops.hpp"
#include "handlers/entitlement/entitlement.hpp"
#include "handlers/frame/frame.hpp"
#include "handlers/ldap_extensions/directory_admin.hpp"
#include "handlers/ldap_extensions/ldap_extensions.hpp"
#include "handlers/ldap_extensions/pki_admin.hpp"
#include "handlers/ldap_extensions/pki_frame.hpp"
#include "handlers/rbs/rbs.hpp"
#include "handlers/schema/schema.hpp"
#include "handlers/session/session.hpp"
#include "handlers/trell_extensions/association.hpp"
#include "handlers/trell_extensions/astats.hpp"
#include "handlers/trell_extensions/commands.hpp"
#include "handlers/trell_extensions/copy_data.hpp"
#include "handlers/trell_extensions/delete_recursive.hpp"
#include "handlers/trell_extensions/driver_config.hpp"
#include "handlers/trell_extensions/driver_control.hpp"
#include "handlers/trell_extensions/driver_inspector.hpp"
#include "handlers/trell_extensions/driver_passwords.hpp"
#include "handlers/trell_extensions/email.hpp"
#include "handlers/trell_extensions/excluded_objects.hpp"
#include "handlers/trell_extensions/gcv.hpp"
#include "handlers/trell_extensions/health.hpp"
#include "handlers/trell_extensions/jobs.hpp"
#include "handlers/trell_extensions/log_events.hpp"
#include "handlers/trell_extensions/migrate_app.hpp"
#include "handlers/trell_extensions/migrate_directory.hpp"
#include "handlers/trell_extensions/object_inspector.hpp"
#include "handlers/trell_extensions/password_status.hpp"
#include "handlers/trell_extensions/password_sync.hpp"
#include "handlers/trell_extensions/policy_sets.hpp"
#include "handlers/trell_extensions/query_values.hpp"
#include "handlers/trell_extensions/search.hpp"
#include "handlers/trell_extensions/server_config.hpp"
#include "handlers/trell_extensions/trace.hpp"
#include "handlers/trell_extensions/vdt.hpp"
#include "handlers/trell_extensions/work_orders.hpp"
#include "handlers/zint_preferences/custom_config.hpp"
#include "main/middleware.hpp"

namespace quellis::main {

namespace {

// A row's handler with the name the logs and the route list give it: the symbol's own name where the
// row names a function (SYMBOL), else a name of its own.
struct Handled {
  // This is a view, not a copy, so the text behind it must outlive the Handled. The rows meet this
  // by passing string literals, either written out or produced by SYMBOL, and literals live as
  // long as the program. A name assembled in a local std::string would dangle once that string is
  // gone.
  std::string_view name;
  // Holds both kinds of handler found in the rows: a function named directly, such as
  // session::BaseHandler, and the result of a factory call, such as
  // session::HandleAuthCodeRedirect(AllowedOrigins). In the second case the factory has already
  // run by the time this is filled, during the building of the table and not during a request.
  http::Handler handler;  // empty: not built yet
};

// Expands to two arguments, the function's spelling as a string literal and the function itself,
// so the name cannot drift from the handler when a row is edited.
// Bare(SYMBOL(session::BaseHandler)) becomes Bare("session::BaseHandler", session::BaseHandler).
// It suits only a plain function name: a factory call would put its parentheses and arguments into
// the name, which is why those rows write their name by hand.
#define SYMBOL(fn) #fn, fn

// Strips the namespace from a name by cutting after the last "::". Bare, Framed and Plain all pass
// their name through here, so the rows can use SYMBOL with qualified functions and still get short
// names. The result points into the caller's text and allocates nothing.
std::string_view ShortName(std::string_view qualified) {
  // Searching from the end finds the innermost qualifier, so a name such as a::b::C would give C
  // and not b::C. The index returned is that of the first of the two colons.
  const size_t colons = qualified.rfind("::");
  // The 2 skips both colons. For "ldap_extensions::GetCRLs" the separator is at index 15, so the
  // cut starts at 17 and leaves "GetCRLs". A name without a separator, such as "console files",
  // comes back whole. The npos test has to come first, because npos + 2 wraps round to 1 and would
  // drop the first character. A name ending in "::" gives an empty view, not an out-of-range
  // error, since the start then equals the length.
  return colons == std::string_view::npos ? qualified : qualified.substr(colons + 2);
}

// A route handler as it stands (it runs its own prologue, or needs none).
Handled Bare(std::string_view name, http::Handler handler) { return {ShortName(name), std::move(handler)}; }
// A handler of the caller's session behind the frame's prologue.
Handled Framed(std::string_view name, frame::SessionHandler handler, frame::Prologue prologue = {}) {
  // WithSession takes the prologue first and the handler second, the reverse of this function's
  // own parameters. It turns the frame::SessionHandler into the http::Handler that Handled stores.
  // A row that passes no prologue gets the default member values of frame::Prologue: the schema
  // reads rely on that, while the schema changes pass kTypeAfterChecks.
  return {ShortName(name), frame::WithSession(prologue, std::move(handler))};
}
// A handler that needs no session; the content type is set first.
Handled Plain(std::string_view name, http::Handler handler) {
  // The wrapping says nothing about the anti-CSRF rule, which belongs to the Row. The login mode
  // and configuration rows use Plain and still have to add CsrfExempt themselves.
  return {ShortName(name), frame::WithoutSession(std::move(handler))};
}

// The client-message log answers its early refusals without the JSON content type and every missing
// session with the failure's text.
constexpr frame::Prologue kClientMessages{.contentType = frame::ContentType::AfterChecks,
                                          .noSession = frame::NoSession::String};

// The schema changes set the JSON content type only once the session and the tree name have passed.
constexpr frame::Prologue kTypeAfterChecks{.contentType = frame::ContentType::AfterChecks};
// The certificate resources answer a missing session with {"message": text}; the user-certificate
// create answers it with the text as a JSON string.
constexpr frame::Prologue kPki = ldap_extensions::kPkiPrologue;
// Used by one row only, userCertificates/createCertificate. The similarly named
// createCertificates, which differs by a single letter, takes kPki like the other user-certificate
// rows, so take care not to swap the two. Only noSession is named here, so the content type keeps
// the default of frame::Prologue.
constexpr frame::Prologue kUserCertificateCreate{.noSession = frame::NoSession::DirectoryOrString};

// One row; by default the anti-CSRF check applies, the path is a template and the route exists in
// every mode. The few rows that differ say so.
class Row {
 public:
  // Fills the five values that every row must supply. Prefix, CSRF rule and console flag are left
  // at the defaults of RouteSpec, so changing a default there changes every row that does not call
  // the matching setter below. The path is expected complete, base path included, because nothing
  // is added to it here.
  Row(int number, std::string_view method, std::string path, Handled h) {
    spec_.number = number;
    spec_.method = method;
    // The path arrives by value, usually as a freshly joined temporary, so it can be moved into
    // the spec without a second copy of the text.
    spec_.path = std::move(path);
    spec_.handlerName = h.name;
    // The Handled parameter is this constructor's own object, so emptying its handler affects no
    // caller. Moving avoids duplicating whatever a factory-made handler has captured.
    spec_.handler = std::move(h.handler);
  }
  // The assignment binds tighter than the comma, so the flag is set first and the expression then
  // yields the Row itself. That is what lets the calls be chained. The reference returned points
  // at a temporary when used on Api, Trell or Root, which is fine within the table's own
  // expression; binding it to a named reference would leave that reference dangling after the
  // statement. The three console file rows are the ones that use this.
  Row& Prefix() { return spec_.prefix = true, *this; }
  // Switches the check off for the row whatever the method. This setter and the next two write the
  // same field, so if a chain held two of them the last would win without any warning. Being
  // console-only does not imply an exemption: the logger row is ConsoleOnly but keeps the check.
  Row& CsrfExempt() { return spec_.csrf = CsrfRule::Exempt, *this; }
  // Sets a rule that depends on the request method, unlike the flat exemption above. Only /session
  // uses it, since a single row and a single handler cover several methods there and GET has to be
  // told apart from the rest.
  Row& CsrfExemptUnlessGet() { return spec_.csrf = CsrfRule::ExemptUnlessGet, *this; }
  // Marks the row that hands out the anti-CSRF token, getanticsrftoken. It has a rule of its own,
  // distinct from an exemption, so replacing it with CsrfExempt would lose that distinction.
  Row& TokenIssue() { return spec_.csrf = CsrfRule::TokenIssue, *this; }
  // Only records that the route belongs to console mode. RouteTable returns the row in every mode,
  // and BuildRouter gives the Router the mode flag separately, so the table itself stays the same
  // whichever mode is on. Rows 2 to 8 carry this mark.
  Row& ConsoleOnly() { return spec_.consoleOnly = true, *this; }
  // Left implicit on purpose of use: the braced list in RouteTable holds Row objects and Row
  // references, and this conversion turns each into the RouteSpec the vector needs. Marking it
  // explicit would stop the list from compiling. It returns a copy, so later changes to the Row do
  // not reach a spec already taken from it.
  operator RouteSpec() const { return spec_; }

 private:
  // Collects the route while the chain runs. It is held by value, so each Row is independent and
  // no setter can affect another row.
  RouteSpec spec_;
};

// Rows under the service's base path, under the synchronization base path, and at the root.
Row Api(int number, std::string_view method, std::string_view path, Handled h) {
  // No slash is inserted between the base path and the rest, so the path given must start with its
  // own "/", as those in the table do. Both parts are made into std::string before joining, and
  // the base path is therefore fixed into the route at the moment the table is built.
  return Row(number, method, std::string(config::InitPath) + std::string(path), std::move(h));
}
// Keeps the second family of routes apart from the Api rows even where the tails are equal.
// "/{treeName}/deleteRecursive" appears in both: under Api it goes to dn::DeleteRecursiveMultiple,
// here to the handler made by trell_extensions::DeleteRecursiveHandler. Choosing the wrong helper
// for a new row compiles and silently changes its address.
Row Trell(int number, std::string_view method, std::string_view path, Handled h) {
  // For example, "/{treeName}/startJob" becomes "/TrellAPI/v1/{treeName}/startJob". As with Api,
  // the leading slash has to come from the row.
  return Row(number, method, "/TrellAPI/v1" + std::string(path), std::move(h));
}
// Serves the base page and the console files, whose paths are used exactly as written. These are
// unaffected by a change to config::InitPath.
Row Root(int number, std::string_view method, std::string_view path, Handled h) {
  // The conversion is written out because a std::string_view does not turn into a std::string
  // implicitly, and the Row constructor takes a string.
  return Row(number, method, std::string(path), std::move(h));
}

}  // namespace

// Patterns overlap, so the order of rows deserves care. The vector keeps the order written, with
// narrow paths ahead of wide ones: "/session" also fits "/{treeName}", and "/{treeName}/move" also
// fits "/{treeName}/{DN:.*}", which is placed last among the Api rows. Likewise "/quoril/login"
// precedes "/quoril/", which precedes "/quoril". Put a new Api row before number 104. Numbers run
// from 1 to 185 without gaps, in step with position, so inserting a row in the middle means
// renumbering those after it. Nothing is cached: each call builds a new table and runs the
// factories again.
std::vector<RouteSpec> RouteTable() {
  // Several rows repeat a value that must agree with their path, and the compiler cannot check it.
  // ConsoleFilesHandler is given its row's path again, and the GCV, log, log-level and trace
  // factories take Driver or DriverSet to match "/driver/" or "/driverset/". Some functions serve
  // a path both with and without {DN:.*}, such as AddReplica and GetPrivList, so they must cope
  // with that variable being absent. Names are not unique: "RdnHandler" labels rows 84, 101 and
  // 104, so use the number to tell rows apart. The vector copies its elements from the braced
  // list, so RouteSpec must stay copyable.
  return {
      Root(1, "", "/", Bare(SYMBOL(session::BaseHandler))).CsrfExempt(),
      Root(2, "", "/quoril/login", Bare("console login files", console::LoginFilesHandler()))
          .Prefix()
          .CsrfExempt()
          .ConsoleOnly(),
      Root(3, "", "/quoril/",
           Bare("console files",
                console::ConsoleFilesHandler("/quoril/", AllowedOrigins, session::GetAuthCode)))
          .Prefix()
          .CsrfExempt()
          .ConsoleOnly(),
      Root(4, "", "/quoril",
           Bare("console files",
                console::ConsoleFilesHandler("/quoril", AllowedOrigins, session::GetAuthCode)))
          .Prefix()
          .CsrfExempt()
          .ConsoleOnly(),
      Api(5, "GET", "/{treeName}/authcode", Bare(SYMBOL(session::GetAuthCode))).CsrfExempt().ConsoleOnly(),
      Api(6, "GET", "/{treeName}/authcoderedirect",
          Bare("HandleAuthCodeRedirect", session::HandleAuthCodeRedirect(AllowedOrigins)))
          .CsrfExempt()
          .ConsoleOnly(),
      Api(7, "GET", "/{treeName}/logoutredirect",
          Bare("HandleLogoutRedirect", session::HandleLogoutRedirect(AllowedOrigins)))
          .CsrfExempt()
          .ConsoleOnly(),
      Api(8, "POST", "/{treeName}/logger", Framed(SYMBOL(session::MsgLoggger), kClientMessages))
          .ConsoleOnly(),
      Api(9, "", "/{treeName}/version", Bare("GetVersion", trell_extensions::GetVersion())).CsrfExempt(),
      Api(10, "GET", "/{treeName}/schema/syntaxes", Framed(SYMBOL(schema::GetAllSyntaxes))),
      Api(11, "GET", "/{treeName}/schema/syntaxes/{id}", Framed(SYMBOL(schema::GetSyntax))),
      Api(12, "GET", "/{treeName}/schema/objectClasses/{name}", Framed(SYMBOL(schema::GetObjectclass))),
      Api(13, "GET", "/{treeName}/schema/objectClasses", Framed(SYMBOL(schema::GetObjectclasses))),
      Api(14, "POST", "/{treeName}/schema/objectClasses",
          Framed(SYMBOL(schema::AddObjectclass), kTypeAfterChecks)),
      Api(15, "PUT", "/{treeName}/schema/objectClasses",
          Framed(SYMBOL(schema::UpdateObjectclass), kTypeAfterChecks)),
      Api(16, "DELETE", "/{treeName}/schema/objectClasses/{name}",
          Framed(SYMBOL(schema::DeleteObjectclass), kTypeAfterChecks)),
      Api(17, "GET", "/{treeName}/schema/attributes/{name}", Framed(SYMBOL(schema::GetAttribute))),
      Api(18, "GET", "/{treeName}/schema/attributes", Framed(SYMBOL(schema::GetAllAttributes))),
      Api(19, "POST", "/{treeName}/schema/attributes",
          Framed(SYMBOL(schema::AddAttribute), kTypeAfterChecks)),
      Api(20, "DELETE", "/{treeName}/schema/attributes/{name}",
          Framed(SYMBOL(schema::DeleteAttribute), kTypeAfterChecks)),
      Api(21, "POST", "/{treeName}/pki/serverCertificates/createCertificate",
          Framed(SYMBOL(ldap_extensions::CreateServerCertificate), kPki)),
      Api(22, "POST", "/{treeName}/pki/serverCertificates/issueCertificate",
          Framed(SYMBOL(ldap_extensions::CreateServerCertificateFromCSR), kPki)),
      Api(23, "POST", "/{treeName}/pki/serverCertificates/decodeCSR",
          Framed(SYMBOL(ldap_extensions::DecodeCSR), kPki)),
      Api(24, "POST", "/{treeName}/pki/serverCertificates/getCSR",
          Framed(SYMBOL(ldap_extensions::CreateServerCertificateUsingExternalCA), kPki)),
      Api(25, "POST", "/{treeName}/pki/serverCertificates/backupCertificate",
          Framed(SYMBOL(ldap_extensions::BackupServerCert), kPki)),
      Api(26, "POST", "/{treeName}/pki/serverCertificates/importCertificate",
          Framed(SYMBOL(ldap_extensions::ImportServerCertificate), kPki)),
      Api(27, "POST", "/{treeName}/pki/serverCertificates/exportCertificate",
          Framed(SYMBOL(ldap_extensions::ExportServerCertificate), kPki)),
      Api(28, "POST", "/{treeName}/pki/serverCertificates/getCertificates",
          Framed(SYMBOL(ldap_extensions::GetServerCertificate), kPki)),
      Api(29, "POST", "/{treeName}/pki/serverCertificates/getChain",
          Framed(SYMBOL(ldap_extensions::GetServerChain), kPki)),
      Api(30, "POST", "/{treeName}/pki/serverCertificates/replaceCertificate",
          Framed(SYMBOL(ldap_extensions::ReplaceServerCertificate), kPki)),
      Api(31, "POST", "/{treeName}/pki/serverCertificates/revokeCertificate",
          Framed(SYMBOL(ldap_extensions::RevokeServerCertificate), kPki)),
      Api(32, "POST", "/{treeName}/pki/serverCertificates/validateCertificate",
          Framed(SYMBOL(ldap_extensions::ValidateServerCertificate), kPki)),
      Api(33, "POST", "/{treeName}/pki/userCertificates/importCertificate",
          Framed(SYMBOL(ldap_extensions::ImportUserCertificate), kPki)),
      Api(34, "POST", "/{treeName}/pki/userCertificates/revokeCertificate",
          Framed(SYMBOL(ldap_extensions::RevokeUserCertificate), kPki)),
      Api(35, "POST", "/{treeName}/pki/createFeldaneServiceObject",
          Framed(SYMBOL(ldap_extensions::CreateFeldaneServiceObject), kPki)),
      Api(36, "POST", "/{treeName}/pki/userCertificates/createCertificate",
          Framed(SYMBOL(ldap_extensions::CreateUserCertificate), kUserCertificateCreate)),
      Api(37, "POST", "/{treeName}/pki/userCertificates/exportCertificate",
          Framed(SYMBOL(ldap_extensions::ExportUserCertificate), kPki)),
      Api(38, "POST", "/{treeName}/pki/userCertificates/getCertificates",
          Framed(SYMBOL(ldap_extensions::GetUserCertificates), kPki)),
      Api(39, "POST", "/{treeName}/pki/userCertificates/backupCertificate",
          Framed(SYMBOL(ldap_extensions::BackupUserCert), kPki)),
      Api(40, "POST", "/{treeName}/pki/certificateAuthority/importCertificate",
          Framed(SYMBOL(ldap_extensions::ImportCACertificate), kPki)),
      Api(41, "POST", "/{treeName}/pki/certificateAuthority/createCertificateAuthority",
          Framed(SYMBOL(ldap_extensions::CreateCertificateAuthority), kPki)),
      Api(42, "POST", "/{treeName}/pki/certificateAuthority/createCRLObject",
          Framed(SYMBOL(ldap_extensions::CreateCRLObject), kPki)),
      Api(43, "POST", "/{treeName}/pki/certificateAuthority/issueCRL",
          Framed(SYMBOL(ldap_extensions::IssueCRL), kPki)),
      Api(44, "POST", "/{treeName}/pki/certificateAuthority/updateCRL",
          Framed(SYMBOL(ldap_extensions::UpdateCRL), kPki)),
      Api(45, "POST", "/{treeName}/pki/certificateAuthority/getCRLs",
          Framed(SYMBOL(ldap_extensions::GetCRLs), kPki)),
      Api(46, "POST", "/{treeName}/pki/certificateAuthority/getCertificates",
          Framed(SYMBOL(ldap_extensions::GetCACertificates), kPki)),
      Api(47, "POST", "/{treeName}/pki/certificateAuthority/getChain",
          Framed(SYMBOL(ldap_extensions::GetCACertChain), kPki)),
      Api(48, "POST", "/{treeName}/pki/certificateAuthority/validateCertificate",
          Framed(SYMBOL(ldap_extensions::ValidateCACertificate), kPki)),
      Api(49, "POST", "/{treeName}/pki/certificateAuthority/updateCAConfiguration",
          Framed(SYMBOL(ldap_extensions::UpdateCAConfiguration), kPki)),
      Api(50, "POST", "/{treeName}/pki/userCertificates/validateCertificate",
          Framed(SYMBOL(ldap_extensions::ValidateUserCertificate), kPki)),
      Api(51, "POST", "/{treeName}/pki/userCertificates/createCertificates",
          Framed(SYMBOL(ldap_extensions::CreateUserCertificates), kPki)),
      Api(52, "POST", "/{treeName}/pki/certificateAuthority/backupCertificate",
          Framed(SYMBOL(ldap_extensions::BackupCACert), kPki)),
      Api(53, "POST", "/{treeName}/pki/certificateAuthority/revokeCertificate",
          Framed(SYMBOL(ldap_extensions::RevokeCACertificate), kPki)),
      Api(54, "POST", "/{treeName}/pki/trustedRootCertificates/getCertificates",
          Framed(SYMBOL(ldap_extensions::GetTrustedRootCertificates), kPki)),
      Api(55, "POST", "/{treeName}/pki/trustedRootCertificates/validateCertificate",
          Framed(SYMBOL(ldap_extensions::ValidateTrustedRootCertificates), kPki)),
      Api(56, "POST", "/{treeName}/pki/certificateAuthority/getCAConfiguration",
          Framed(SYMBOL(ldap_extensions::GetCAConfiguration), kPki)),
      Api(57, "POST", "/{treeName}/tolm/getCorvelCertificates",
          Framed(SYMBOL(ldap_extensions::GetCorvelCertificates), kPki)),
      Api(58, "POST", "/{treeName}/tolm/revokeCorvelCertificate",
          Framed(SYMBOL(ldap_extensions::RevokeCorvelCertificates), kPki)),
      Api(59, "POST", "/{treeName}/tolm/getMirtleCSRCertificate",
          Framed(SYMBOL(ldap_extensions::GetMirtleCSRCertificate), kPki)),
      Api(60, "POST", "/{treeName}/tolm/approveMirtleCSRCertificate",
          Framed(SYMBOL(ldap_extensions::ApproveMirtleCSRCertificate), kPki)),
      Api(61, "POST", "/{treeName}/tolm/getMirtleCACertificate",
          Framed(SYMBOL(ldap_extensions::GetMirtleCACertificate), kPki)),
      Api(62, "POST", "/{treeName}/rbs/createRBSCollection", Framed(SYMBOL(rbs::CreateRBSCollection))),
      Api(63, "POST", "/{treeName}/rbs/editRBSCollection", Framed(SYMBOL(rbs::EditRBSCollection))),
      Api(64, "GET", "/{treeName}/rbs/GetUserAssociatedTasks", Framed(SYMBOL(rbs::GetUserAssociatedTasks))),
      Api(65, "POST", "/{treeName}/rbs/editRoleMemberAssociation",
          Framed(SYMBOL(rbs::EditRoleMemberAssociation))),
      Api(66, "PATCH", "/{treeName}/rbs/editOwnerCollections", Framed(SYMBOL(rbs::EditOwnerCollections))),
      Api(67, "POST", "/{treeName}/rbs/editRoles", Framed(SYMBOL(rbs::EditRoles))),
      Api(68, "POST", "/{treeName}/rbs/deleteRBSCollections", Framed(SYMBOL(dn::DeleteRecursiveMultiple))),
      Api(69, "POST", "/{treeName}/rbs/deleteRoles", Framed(SYMBOL(dn::DeleteRecursiveMultiple))),
      Api(70, "POST", "/{treeName}/rbs/deleteTasks", Framed(SYMBOL(dn::DeleteRecursiveMultiple))),
      Api(71, "POST", "/{treeName}/rbs/addCustomRoles", Framed(SYMBOL(rbs::AddCustomRoles))),
      Api(72, "POST", "/{treeName}/rbs/getUserRolesAssignment", Framed(SYMBOL(rbs::GetUserRolesAssignment))),
      Api(73, "POST", "/{treeName}/rbs/modifyRoleMemberAssociation",
          Framed(SYMBOL(rbs::ModifyRoleMemberAssociation))),
      Api(74, "POST", "/{treeName}/rbs/CreateCustomTasks", Framed(SYMBOL(rbs::CreateCustomTasks))),
      Api(75, "POST", "/{treeName}/rbs/ModifyCustomTasks/{DN:.*}/modify",
          Framed(SYMBOL(rbs::ModifyCustomTasks))),
      Api(76, "POST", "/{treeName}/rac/exportCustomTasks", Framed(SYMBOL(rbs::ExportCustomTasks))),
      Api(77, "POST", "/{treeName}/rac/importCustomTasks/{DN:.*}", Framed(SYMBOL(rbs::ImportCustomTasks))),
      Api(78, "POST", "/{treeName}/plugins/setCustomConfig",
          Framed(SYMBOL(zint_preferences::SetCustomConfig))),
      Api(79, "GET", "/{treeName}/plugins/getCustomConfig",
          Framed(SYMBOL(zint_preferences::GetCustomConfig))),
      Api(80, "GET", "/{treeName}/loginmode", Plain(SYMBOL(braskConfig::GetLoginMode))).CsrfExempt(),
      Api(81, "GET", "/{treeName}/braskconfig", Plain(SYMBOL(braskConfig::GetBraskConfiguration)))
          .CsrfExempt(),
      Api(82, "GET", "/{treeName}/getanticsrftoken", Bare(SYMBOL(session::GetCSRFToken))).TokenIssue(),
      Api(83, "", "/session", Bare(SYMBOL(session::Handler))).CsrfExemptUnlessGet(),
      Api(84, "", "/{treeName}", Bare(SYMBOL(dn::RdnHandler))),
      Api(85, "POST", "/{treeName}/{DN:.*}/privileges", Framed(SYMBOL(ldap_extensions::GetPrivList))),
      Api(86, "POST", "/{treeName}/privileges", Framed(SYMBOL(ldap_extensions::GetPrivList))),
      Api(87, "POST", "/{treeName}/{DN:.*}/splitPartition", Framed(SYMBOL(ldap_extensions::SplitPartition))),
      Api(88, "POST", "/{treeName}/addReplica", Framed(SYMBOL(ldap_extensions::AddReplica))),
      Api(89, "POST", "/{treeName}/{DN:.*}/addReplica", Framed(SYMBOL(ldap_extensions::AddReplica))),
      Api(90, "POST", "/{treeName}/{DN:.*}/removeReplica", Framed(SYMBOL(ldap_extensions::RemoveReplica))),
      Api(91, "POST", "/{treeName}/removeReplica", Framed(SYMBOL(ldap_extensions::RemoveReplica))),
      Api(92, "POST", "/{treeName}/{DN:.*}/getReplicaInfo", Framed(SYMBOL(ldap_extensions::GetReplicaInfo))),
      Api(93, "POST", "/{treeName}/getReplicaInfo", Framed(SYMBOL(ldap_extensions::GetReplicaInfo))),
      Api(94, "POST", "/{treeName}/{DN:.*}/mergePartitions",
          Framed(SYMBOL(ldap_extensions::MergePartitions))),
      Api(95, "POST", "/{treeName}/{DN:.*}/changeReplica", Framed(SYMBOL(ldap_extensions::ChangeReplica))),
      Api(96, "POST", "/{treeName}/changeReplica", Framed(SYMBOL(ldap_extensions::ChangeReplica))),
      Api(97, "GET", "/{treeName}/{DN:.*}/listReplicas", Framed(SYMBOL(ldap_extensions::ListReplicas))),
      Api(98, "GET", "/{treeName}/{DN:.*}/getReplicaFilter",
          Framed(SYMBOL(ldap_extensions::GetReplicaFilter))),
      Api(99, "POST", "/{treeName}/{DN:.*}/setReplicaFilter",
          Framed(SYMBOL(ldap_extensions::SetReplicaFilter))),
      Api(100, "POST", "/{treeName}/move", Framed(SYMBOL(dn::Rename))),
      Api(101, "POST", "/{treeName}/{DN:.*}/compare", Bare(SYMBOL(dn::RdnHandler))),
      Api(102, "POST", "/{treeName}/deleteRecursive", Framed(SYMBOL(dn::DeleteRecursiveMultiple))),
      Api(103, "POST", "/{treeName}/{DN:.*}/triggerQuandle", Framed(SYMBOL(ldap_extensions::TriggerQuandle))),
      Api(104, "", "/{treeName}/{DN:.*}", Bare("RdnHandler", dn::RdnHandlerFor(AllowedOrigins))),
      Trell(105, "", "/{treeName}/driver/{DN:.*}/driverState",
            Bare("DriverActionHandler", trell_extensions::DriverActionHandler())),
      Trell(106, "", "/{treeName}/server/{DN:.*}/driverSetAssociation",
            Bare("DriverSetAssociationHandler", trell_extensions::DriverSetAssociationHandler())),
      Trell(107, "", "/{treeName}/driverset/{DN:.*}/driverSetState",
            Bare("DriverSetActionHandler", trell_extensions::DriverSetActionHandler())),
      Trell(108, "", "/{treeName}/driver/{DN:.*}/driverStartOption",
            Bare("DriverStartOptionHandler", trell_extensions::DriverStartOptionHandler())),
      Trell(109, "", "/{treeName}/driver/{DN:.*}/driverStats",
            Bare("DriverStatsHandler", trell_extensions::DriverStatsHandler())),
      Trell(110, "", "/{treeName}/driverset/{DN:.*}/dashboard",
            Bare("DriverStatsHandler", trell_extensions::DriverStatsHandler())),
      Trell(111, "", "/{treeName}/driver/{DN:.*}/appPassword",
            Bare("PasswordHandler", trell_extensions::PasswordHandler())),
      Trell(112, "", "/{treeName}/driver/{DN:.*}/rlPassword",
            Bare("PasswordHandler", trell_extensions::PasswordHandler())),
      Trell(113, "", "/{treeName}/driver/{DN:.*}/keyPassword",
            Bare("PasswordHandler", trell_extensions::PasswordHandler())),
      Trell(114, "", "/{treeName}/driver/{DN:.*}/keystorePassword",
            Bare("PasswordHandler", trell_extensions::PasswordHandler())),
      Trell(115, "", "/{treeName}/driver/{DN:.*}/checkObjectPassword",
            Bare("ObjectPasswordHandler", trell_extensions::ObjectPasswordHandler())),
      Trell(116, "", "/{treeName}/driver/{DN:.*}/passwordState",
            Bare("PasswordStateHandler", trell_extensions::PasswordStateHandler())),
      Trell(117, "", "/{treeName}/driver/{DN:.*}/namedPassword",
            Bare("NamedPasswordHandler", trell_extensions::NamedPasswordHandler())),
      Trell(118, "", "/{treeName}/driver/{DN:.*}/namedPasswordAll",
            Bare("NamedPasswordAllHandler", trell_extensions::NamedPasswordAllHandler())),
      Trell(119, "", "/{treeName}/driverset/{DN:.*}/namedPassword",
            Bare("NamedPasswordHandler", trell_extensions::NamedPasswordHandler())),
      Trell(120, "", "/{treeName}/driverset/{DN:.*}/namedPasswordAll",
            Bare("NamedPasswordAllHandler", trell_extensions::NamedPasswordAllHandler())),
      Trell(121, "", "/{treeName}/driver/{DN:.*}/submitEvent",
            Bare("CommandEventHandler", trell_extensions::CommandEventHandler())),
      Trell(122, "", "/{treeName}/driver/{DN:.*}/queueEvent",
            Bare("CommandEventHandler", trell_extensions::CommandEventHandler())),
      Trell(123, "", "/{treeName}/driver/{DN:.*}/submitCommand",
            Bare("CommandEventHandler", trell_extensions::CommandEventHandler())),
      Trell(124, "", "/{treeName}/driver/{DN:.*}/GCV",
            Bare("GCVHandler", trell_extensions::GCVHandler(trell_extensions::GCVOwner::Driver))),
      Trell(125, "", "/{treeName}/driverset/{DN:.*}/GCV",
            Bare("GCVHandler", trell_extensions::GCVHandler(trell_extensions::GCVOwner::DriverSet))),
      Trell(126, "", "/{treeName}/driver/{DN:.*}/logEvents",
            Bare("LogEventsHandler",
                 trell_extensions::LogEventsHandler(trell_extensions::RouteObject::Driver))),
      Trell(127, "", "/{treeName}/driverset/{DN:.*}/logEvents",
            Bare("LogEventsHandler",
                 trell_extensions::LogEventsHandler(trell_extensions::RouteObject::DriverSet))),
      Trell(128, "", "/{treeName}/driver/{DN:.*}/driverConfig",
            Bare("DriverConfigHandler", trell_extensions::DriverConfigHandler())),
      Trell(129, "", "/{treeName}/{DN:.*}/serverSpecificAttrs",
            Bare("ServerSpecificAttrsHandler", trell_extensions::ServerSpecificAttrsHandler())),
      Trell(130, "", "/{treeName}/driver/{DN:.*}/copyData",
            Bare("CopyDataHandler", trell_extensions::CopyDataHandler())),
      Trell(131, "", "/{treeName}/driverset/{DN:.*}/VDT", Bare("VDTHandler", trell_extensions::VDTHandler())),
      Trell(132, "", "/{treeName}/driver/{DN:.*}/logLevelPage",
            Bare("LogLevelPageHandler",
                 trell_extensions::LogLevelPageHandler(trell_extensions::RouteObject::Driver))),
      Trell(133, "", "/{treeName}/driverset/{DN:.*}/logLevelPage",
            Bare("LogLevelPageHandler",
                 trell_extensions::LogLevelPageHandler(trell_extensions::RouteObject::DriverSet))),
      Trell(134, "", "/{treeName}/driver/{DN:.*}/driverCache",
            Bare("DriverCacheHandler", trell_extensions::DriverCacheHandler())),
      Trell(135, "", "/{treeName}/driver/{DN:.*}/driverInspector",
            Bare("DriverInspectorHandler", trell_extensions::DriverInspectorHandler())),
      Trell(136, "", "/{treeName}/driver/{DN:.*}/excludeObjects",
            Bare("ExcludeObjectsHandler", trell_extensions::ExcludeObjectsHandler())),
      Trell(137, "", "/{treeName}/driver/{DN:.*}/objectInspectorDriverInfo",
            Bare("ObjectInspectorHandler", trell_extensions::ObjectInspectorHandler())),
      Trell(138, "", "/{treeName}/driver/{DN:.*}/queryValues",
            Bare("QueryValuesHandler", trell_extensions::QueryValuesHandler())),
      Trell(139, "", "/{treeName}/driver/{DN:.*}/entryInfo",
            Bare("EntryInfoHandler", trell_extensions::EntryInfoHandler())),
      Trell(140, "", "/{treeName}/driverset/{DN:.*}/velkorScriptTrace",
            Bare("VelkorScriptTraceHandler",
                 trell_extensions::VelkorScriptTraceHandler(trell_extensions::RouteObject::DriverSet))),
      Trell(141, "", "/{treeName}/driver/{DN:.*}/velkorScriptTrace",
            Bare("VelkorScriptTraceHandler",
                 trell_extensions::VelkorScriptTraceHandler(trell_extensions::RouteObject::Driver))),
      Trell(142, "", "/{treeName}/driver/{DN:.*}/migrateFromApp",
            Bare("MigrateFromAppHandler", trell_extensions::MigrateFromAppHandler())),
      Trell(143, "", "/{treeName}/driver/{DN:.*}/driverResync",
            Bare("DriverResyncHandler", trell_extensions::DriverResyncHandler())),
      Trell(144, "", "/{treeName}/driver/{DN:.*}/migrateFromSkarn",
            Bare("MigrateFromSkarnHandler", trell_extensions::MigrateFromSkarnHandler())),
      Trell(145, "", "/{treeName}/driver/{DN:.*}/migrateStatus",
            Bare("MigrateFromSkarnHandler", trell_extensions::MigrateFromSkarnHandler())),
      Trell(146, "", "/{treeName}/getJobStatus", Bare("JobsHandler", trell_extensions::JobsHandler())),
      Trell(147, "", "/{treeName}/startJob", Bare("JobsHandler", trell_extensions::JobsHandler())),
      Trell(148, "", "/{treeName}/abortJob", Bare("JobsHandler", trell_extensions::JobsHandler())),
      Trell(149, "", "/{treeName}/notifyJobUpdate", Bare("JobsHandler", trell_extensions::JobsHandler())),
      Trell(150, "", "/{treeName}/configJob", Bare("JobsHandler", trell_extensions::JobsHandler())),
      Trell(151, "", "/{treeName}/editJob", Bare("JobsHandler", trell_extensions::JobsHandler())),
      Trell(152, "", "/{treeName}/createJob", Bare("JobsHandler", trell_extensions::JobsHandler())),
      Trell(153, "", "/{treeName}/grantRights", Bare("JobsHandler", trell_extensions::JobsHandler())),
      Trell(154, "", "/{treeName}/discoverJobs", Bare("JobsHandler", trell_extensions::JobsHandler())),
      Trell(155, "", "/{treeName}/readJobs", Bare("JobsHandler", trell_extensions::JobsHandler())),
      Trell(156, "", "/{treeName}/driver/{DN:.*}/exportAStats",
            Bare("ChunkedResultHandler", trell_extensions::ChunkedResultHandler())),
      Trell(157, "", "/{treeName}/{DN:.*}/serverSpecificSearch",
            Bare("ServerSpecificSearchHandler", trell_extensions::ServerSpecificSearchHandler())),
      Trell(158, "", "/{treeName}/{DN:.*}/workOrder",
            Bare("WorkOrderManagementHandler", trell_extensions::WorkOrderManagementHandler())),
      Trell(159, "POST", "/{treeName}/driver/{DN:.*}/policySet",
            Bare("PolicySetHandler", trell_extensions::PolicySetHandler())),
      Trell(160, "GET", "/{treeName}/driver/{DN:.*}/policySet/{PolicySetID:.*}",
            Bare("PolicySetHandler", trell_extensions::PolicySetHandler())),
      Trell(161, "", "/{treeName}/driverset/{DN:.*}/passwordSync",
            Bare("PasswordSyncResultHandler", trell_extensions::PasswordSyncResultHandler())),
      Trell(162, "", "/{treeName}/driverset/{DN:.*}/checkPasswordStatus",
            Bare("PasswordStatusResultHandler", trell_extensions::PasswordStatusResultHandler())),
      Trell(163, "", "/{treeName}/{DN:.*}/policyUsage",
            Bare("PolicyUsageHandler", trell_extensions::PolicyUsageHandler())),
      Trell(164, "", "/{treeName}/deleteRecursive",
            Bare("DeleteRecursiveHandler", trell_extensions::DeleteRecursiveHandler())),
      Trell(165, "", "/{treeName}/driver/{DN:.*}/filterSchemaMap",
            Bare("FilterSchemaMapHandler", trell_extensions::FilterSchemaMapHandler())),
      Trell(166, "", "/{treeName}/driver/{DN:.*}/healthStartWorkflowAction",
            Bare("DriverHealthActionHandler", trell_extensions::DriverHealthActionHandler())),
      Trell(167, "", "/{treeName}/driver/{DN:.*}/clearDriverHealthStatus",
            Bare("DriverHealthActionHandler", trell_extensions::DriverHealthActionHandler())),
      Trell(168, "", "/{treeName}/emailServerOptions",
            Bare("EmailServerOptionsHandler", trell_extensions::EmailServerOptionsHandler())),
      Trell(169, "", "/{treeName}/testEmailServerOptions",
            Bare("EmailServerOptionsHandler", trell_extensions::EmailServerOptionsHandler())),
      Trell(170, "", "/{treeName}/emailTemplates",
            Bare("EmailTemplatesHandler", trell_extensions::EmailTemplatesHandler())),
      Trell(171, "GET", "/{treeName}/rbe/{DN:.*}/entitlementPolicies",
            Bare("EntitlementPoliciesHandler", entitlement::EntitlementPoliciesHandler())),
      Trell(172, "", "/{treeName}/rbe/entitlementPolicies",
            Bare("EntitlementPoliciesHandler", entitlement::EntitlementPoliciesHandler())),
      Trell(173, "", "/{treeName}/rbe/dynamicFilterPage",
            Bare("EntitlementPoliciesHandler", entitlement::EntitlementPoliciesHandler())),
      Trell(174, "", "/{treeName}/rbe/testDynamicFilterPage",
            Bare("EntitlementPoliciesHandler", entitlement::EntitlementPoliciesHandler())),
      Trell(175, "", "/{treeName}/rbe/writePriorities",
            Bare("EntitlementPoliciesHandler", entitlement::EntitlementPoliciesHandler())),
      Trell(176, "", "/{treeName}/rbe/entitlementPolicyMembers",
            Bare("EntitlementPoliciesHandler", entitlement::EntitlementPoliciesHandler())),
      Trell(177, "", "/{treeName}/rbe/entitlementsPage",
            Bare("EntitlementPoliciesHandler", entitlement::EntitlementPoliciesHandler())),
      Trell(178, "", "/{treeName}/rbe/entitlementsPage/getEntitlementList",
            Bare("EntitlementPoliciesHandler", entitlement::EntitlementPoliciesHandler())),
      Trell(179, "", "/{treeName}/rbe/entitlementsPage/queryForEntitlements",
            Bare("EntitlementPoliciesHandler", entitlement::EntitlementPoliciesHandler())),
      Trell(180, "", "/{treeName}/rbe/entitlementsPage/queryForEntitlementsCached",
            Bare("EntitlementPoliciesHandler", entitlement::EntitlementPoliciesHandler())),
      Trell(181, "", "/{treeName}/rbe/{DN:.*}/rightsPage/getTrustedObjects",
            Bare("EntitlementPoliciesHandler", entitlement::EntitlementPoliciesHandler())),
      Trell(182, "", "/{treeName}/rbe/stopRBEDriver",
            Bare("EntitlementPoliciesHandler", entitlement::EntitlementPoliciesHandler())),
      Trell(183, "", "/{treeName}/rbe/saveEntitlementPolicy",
            Bare("EntitlementPoliciesHandler", entitlement::EntitlementPoliciesHandler())),
      Trell(184, "", "/{treeName}/rbe/getStaticMembers",
            Bare("EntitlementPoliciesHandler", entitlement::EntitlementPoliciesHandler())),
      Trell(185, "", "/{treeName}/rbe/restartRBEDriver",
            Bare("EntitlementPoliciesHandler", entitlement::EntitlementPoliciesHandler())),
  };
}

// Gives the caller sole ownership of a new Router. Each call starts from a freshly built table, so
// two routers made here do not share a route vector.
std::unique_ptr<Router> BuildRouter() {
  // The whole table goes in, console-only rows included, with the mode flag beside it.
  // QuorilModeOn is called once per build, at this point, so the configuration has to be loaded
  // before this function runs. C++ does not fix the order in which the arguments are evaluated, so
  // neither RouteTable nor QuorilModeOn may depend on the other having run first. CORSMiddleware
  // is passed along without being called here.
  return std::make_unique<Router>(RouteTable(), config::QuorilModeOn(), CORSMiddleware);
}

}  // namespace quellis::main
