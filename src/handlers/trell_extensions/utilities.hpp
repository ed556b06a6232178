#pragma once
// The directory utilities of the synchronization resources. Those that touch the directory work on the
// session's own connection and send the proxied-authorization control "dn:" + the session's DN, left
// out for a session that came from a simple bind (its connection is bound as the user already).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/session.hpp"
#include "http/response.hpp"
#include "ldapclient/engine/engine.hpp"
#include "ldapclient/error.hpp"
#include "ldapclient/search.hpp"
#include "models/rdn_patch.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::trell_extensions {

using ldapclient::Error;

// The size-limit answer (code 4) of a search that brought `count` entries where at most `limit` (not 0)
// were asked for: a server that ignores the limit is refused as if it had kept it. None otherwise.
std::optional<Error> EntriesBeyondLimit(size_t count, uint64_t limit);

// The bounds of a chunked engine fetch made for `response`'s client: at most ENGINEFETCHLIMIT bytes, done
// within ENGINEFETCHTIMEOUT from now, stopped once the client has gone. `response` must outlive them.
ldapclient::engine::FetchBounds EngineFetchBounds(const http::Response& response);

// The result the engine holds under `handle` on `server`, announced as `total` octets, read with
// HandleChunkedResult in pieces of at most ChunkSize within `bounds`.
ldapclient::engine::ChunkedFetch FetchEngineResult(ldapclient::Conn& conn, int64_t handle, int64_t total,
                                                   const std::string& server,
                                                   const ldapclient::engine::FetchBounds& bounds);

// One search below `baseDN`: scope 0, 1 or 2 as given, any other value (negative ones too) the whole
// subtree; aliases never dereferenced; a base read asks for one entry and ends at a second, a search of
// another scope asks for no size limit and keeps at most the connection's search caps (beyond them
// code 4). A failure is logged ("Error while performing LDAP
// Search: " + its text, with the request under "request ") and returned unchanged.
std::expected<ldapclient::SearchResult, Error> LDAPSearchGeneric(std::string_view baseDN, int scope,
                                                                 std::string_view filter,
                                                                 const std::vector<std::string>& attributes,
                                                                 const auth::Session& session);

// Whether one of the entry's "objectClass" values is `className` exactly (letter case included); a
// failed read gives false.
bool IsObjectOfType(std::string_view dn, std::string_view className, const auth::Session& session);

// Whether `serverDN` is not empty and names a server entry (class "corvelServer"); a failed read gives
// false.
bool IsServer(std::string_view serverDN, const auth::Session& session);

// One modify request of the changes in order. A value that does not convert, or an op other than
// "add", "delete" or "replace" (exact), stops before anything is sent: no error and a `SchemaError` of
// code 80 with the reason. A failed modify gives its error and its `SchemaError`; success none and
// code 0. Callers test the code as well as the error.
std::pair<std::optional<Error>, utils::SchemaError> LDAPModifyGeneric(
    std::string_view dn, const std::vector<models::RdnPatchRequest>& modifications,
    const auth::Session& session);

// The text after the first "," (escapes not considered); "" when there is none or the DN is shorter
// than two characters.
std::string GetParentDN(std::string_view dn);

// The engine's typed dotted name: "." + the RDNs leaf first joined by "." + ".T=" + tree + ".". A
// backslash makes the next character ordinary and is dropped; a lone one at the end is dropped and
// logged.
std::string TarnToTarnSkarn(std::string_view treeName, std::string_view dn);

// The RDN values joined by "." (split at every comma, escapes not considered; of each part the text
// after its first "=", or the whole part).
std::string TarnToDotSkarn(std::string_view dn);

// The DN named by a path of RDN values (top first), walked one level at a time from the tree root
// (`fromRoot`) or from `baseDN`; the first entry whose first RDN value matches exactly is followed.
// "" when nothing matches or a search fails (logged).
std::string getTarnDNFromSlashDN(const std::vector<std::string>& names, bool fromRoot,
                                 std::string_view baseDN, const auth::Session& session);

// Replaces the entry's "XmlData" with `xml`; the directory error unchanged.
std::optional<Error> UpdateXmlAttribute(std::string_view dn, std::string_view xml,
                                        const auth::Session& session);

// The error the synchronization resources raise themselves: result code 80 (or 32) and a text.
Error OwnError(std::string text, uint16_t code = ldapclient::LDAPResultOther);

}  // namespace quellis::trell_extensions
