#pragma once
// Conversions between the two ways the service names a directory entry, and the entry links that
// every resource writes into its answers.
//
// REST path form: the RDNs from the root down, separated by "/" (o=org/cn=admin).
// Comma form: the directory DN, entry first, RDNs separated by "," (cn=admin,o=org); a "\" escapes
// the next character.
//
// Escapes survive both directions, so a DN converted to a path and back names the same entry:
// cn=a\,b,o=org <-> /o=org/cn=a\,b. A "/" inside an RDN value would read as a separator in the path,
// so the path form writes it as the DN hex escape "\2F", which the directory reads as "/".
//
// Every function here is pure and safe on any thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellis::utils {

// Comma form of a REST path: the non-empty "/"-separated pieces from last to first, joined by ",".
// o=org/cn=admin and /o=org/cn=admin/ give cn=admin,o=org; "" gives "". Nothing is escaped or
// unescaped.
std::string RestToTarnRdn(std::string_view path);

// The same with "." as the separator: cn=admin.o=org.
std::string RestToTarnSkarn(std::string_view path);

// REST path form of a comma-form DN, with a leading "/" when not empty: cn=admin,o=org gives
// /o=org/cn=admin. An escaped character (also "\," and "\\") stays escaped inside its RDN; blanks
// after a comma stay part of the next RDN. A "\" at the very end is dropped and logged as
// "error scanning value: invalid terminal escape"; the rest is still converted.
std::string TarnToRestRdn(std::string_view dn);
// The same appended to `out`.
void AppendRestPath(std::string& out, std::string_view dn);

// The RDN values of a DN joined by ",": every ","-separated piece that holds "=" contributes the text
// between its first "=" and the next "=" (or its end). cn=admin,o=org gives admin,org. No trimming,
// no case change. This is the secret-store name of an account's password.
std::string CommaToDotRdn(std::string_view dn);

// Percent-decoding of one path segment ("+" stays "+"). A malformed "%" sequence gives the text
// back unchanged.
std::string UrlPathDecode(std::string_view text);

// The part of UrlPathDecode(text) after its last "/" (all of it when there is none).
std::string GetNameFromUrl(std::string_view text);

// Percent-encoding as one path segment: ASCII letters and digits and @ - _ . ~ $ & + : = stay, every
// other byte becomes "%" and two upper-case hex digits ("/" -> "%2F", " " -> "%20").
std::string PathSegmentEscape(std::string_view text);
// The same appended to `out`.
void AppendPathSegmentEscaped(std::string& out, std::string_view text);

// A link: the first byte of `path` as it is, the rest PathSegmentEscape'd, so every later "/" goes out
// as "%2F". /Quellis/v1/t1/o=org/cn=admin gives /Quellis%2Fv1%2Ft1%2Fo=org%2Fcn=admin. "" gives "".
std::string EncodeLink(std::string_view path);

// The link prefix of a tree: the REST base path, "/" and the tree name (/Quellis/v1/t1).
std::string LinkPrefix(std::string_view treeName);

// The link of an entry of a tree: EncodeLink(LinkPrefix(treeName) + TarnToRestRdn(dn)).
std::string EntryLink(std::string_view treeName, std::string_view dn);

// The DN a client names with a link, a REST path or a plain DN: the text percent-decoded as a path
// segment (used as it stands when it does not decode), `linkPrefix` (LinkPrefix of the tree) dropped
// when it leads, and the rest read by RestToTarnRdn. /Quellis%2Fv1%2Ft1%2Fo=org%2Fcn=a, o=org/cn=a and
// cn=a,o=org all give cn=a,o=org.
std::string LinkToDN(std::string_view link, std::string_view linkPrefix);

// One attribute type and value of an RDN, as a DN spells it.
struct DNAva {
  std::string type;     // as written (letter case kept), without its options
  std::string options;  // ";lang-en" as written after the type, or ""
  std::string value;    // the value without its escapes and quotes, or the hex digits in lower case
  bool hex = false;     // written in the hex form ("#04024869")
};
// One RDN: its attribute types and values, and the RDN's text as written, blanks around it dropped.
struct DNRdn {
  std::vector<DNAva> avas;
  std::string_view text;
};

// A comma-form DN read by its grammar (RFC 4514, with the ";" separators and type options that
// directories still read), leaf first, in one pass. No schema: nothing is folded or compared here.
// Fails, with what is wrong, for text a directory refuses as a DN whatever its schema: an RDN without
// "=", an empty or malformed type, "OID." before a numeric type, an escape of a character that needs
// none ("\s"), a hex form of odd length, an unclosed quote, text after a quoted or hex value, a
// separator with no RDN after it. "" (and blanks) is the empty DN: no RDN. The views point into `dn`.
std::expected<std::vector<DNRdn>, std::string> ReadDN(std::string_view dn);

// The RDNs of a comma-form DN as written, leaf first (the texts ReadDN gives): escapes, letter case and
// the inside of each RDN are kept; blanks around an RDN go, an escaped one stays. "cn=Help\, Desk,
// cn=C2,o=org" gives "cn=Help\, Desk", "cn=C2" and "o=org"; "" gives no RDN. None for text that does not
// read as a DN.
std::optional<std::vector<std::string>> SplitRDNs(std::string_view dn);

}  // namespace quellis::utils
