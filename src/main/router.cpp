#include "main/router.hpp"

#include <re2/re2.h>

#include <cstring>
#include <memory>
#include <optional>

namespace quellis::main {
namespace {

struct Token {
  enum Kind { Literal, Segment, Any } kind;
  std::string text;  // literal text, or the variable's name
};

std::vector<Token> CompileTemplate(std::string_view tmpl) {
  std::vector<Token> tokens;
  std::string literal;
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '{') {
      const std::size_t close = tmpl.find('}', i);
      if (close != std::string_view::npos) {
        if (!literal.empty()) tokens.push_back({Token::Literal, std::exchange(literal, {})});
        std::string_view body = tmpl.substr(i + 1, close - i - 1);
        const std::size_t colon = body.find(':');
        if (colon == std::string_view::npos) {
          tokens.push_back({Token::Segment, std::string(body)});
        } else {
          // The table uses one pattern, ".*"; any other stays a one-segment variable.
          const bool any = body.substr(colon + 1) == ".*";
          tokens.push_back({any ? Token::Any : Token::Segment, std::string(body.substr(0, colon))});
        }
        i = close + 1;
        continue;
      }
    }
    literal.push_back(tmpl[i++]);
  }
  if (!literal.empty()) tokens.push_back({Token::Literal, std::move(literal)});
  return tokens;
}

using Vars = std::vector<std::pair<std::string, std::string>>;

// A template as one regular expression: literal text quoted, "{name}" as "([^/]+)", "{name:.*}" as
// "(.*)", matched against the whole path. RE2 runs in time linear in the path whatever the template
// (a backtracking matcher takes time growing with the path's length to the power of the number of
// ".*" variables), and its submatches are those a backtracking matcher would pick: each variable,
// left to right, takes the longest text that lets the rest match. Bytes, not UTF-8, and "." matches
// a line feed too: a decoded path may hold any byte.
//
// Before the expression runs, a cheap test that every match passes: the path starts with the leading
// literal, ends with the trailing one, and holds the literals between them in order, each after the
// text its variables take (a "{name}" at least one byte). A request path fails it for almost every
// route of the table, which then costs a few comparisons instead of an expression run.
struct Pattern {
  std::vector<Token> tokens;
  std::string leadingLiteral;   // "" when the template starts with a variable
  std::string trailingLiteral;  // "" when it ends with a variable (or is one literal, then leading)
  std::unique_ptr<RE2> re;

  explicit Pattern(std::string_view tmpl) : tokens(CompileTemplate(tmpl)) {
    std::string expr;
    for (const Token& t : tokens) {
      switch (t.kind) {
        case Token::Literal:
          expr += RE2::QuoteMeta(t.text);
          break;
        case Token::Segment:
          expr += "([^/]+)";
          break;
        case Token::Any:
          expr += "(.*)";
          break;
      }
    }
    if (!tokens.empty() && tokens.front().kind == Token::Literal) leadingLiteral = tokens.front().text;
    if (tokens.size() > 1 && tokens.back().kind == Token::Literal) trailingLiteral = tokens.back().text;
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_dot_nl(true);
    options.set_log_errors(false);
    re = std::make_unique<RE2>(expr, options);
  }

  // Whether the path can match: false only where the expression could not.
  bool MayMatch(std::string_view path) const {
    if (!path.starts_with(leadingLiteral)) return false;
    if (path.size() - leadingLiteral.size() < trailingLiteral.size() || !path.ends_with(trailingLiteral)) {
      return false;
    }
    // The literals between the leading and trailing ones, in order, within what those leave.
    std::size_t at = leadingLiteral.size();
    const std::size_t end = path.size() - trailingLiteral.size();
    const std::size_t first = leadingLiteral.empty() ? 0 : 1;
    const std::size_t last = trailingLiteral.empty() ? tokens.size() : tokens.size() - 1;
    for (std::size_t i = first; i < last; ++i) {
      const Token& t = tokens[i];
      if (t.kind == Token::Segment) {
        ++at;  // a segment variable takes one byte at least
      } else if (t.kind == Token::Literal) {
        if (at > end) return false;
        // memmem is linear in the path whatever its bytes, as the expression is: a path of a
        // megabyte of near-repeats of a literal costs no more than a plain one.
        const void* found = ::memmem(path.data() + at, end - at, t.text.data(), t.text.size());
        if (found == nullptr) return false;
        at = static_cast<std::size_t>(static_cast<const char*>(found) - path.data()) + t.text.size();
      }
    }
    // The variables after the last literal still need their bytes before the trailing literal.
    return at <= end;
  }

  bool Match(std::string_view path, Vars& vars) const {
    if (!re->ok() || !MayMatch(path)) return false;
    // Whether it matches at all is the quick question (RE2's DFA); most routes stop there.
    const re2::StringPiece text(path.data(), path.size());
    if (!re->Match(text, 0, path.size(), RE2::ANCHOR_BOTH, nullptr, 0)) return false;
    const int groups = re->NumberOfCapturingGroups();
    std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups) + 1);
    if (!re->Match(text, 0, path.size(), RE2::ANCHOR_BOTH, found.data(), groups + 1)) {
      return false;
    }
    std::size_t group = 1;
    for (const Token& t : tokens) {
      if (t.kind == Token::Literal) continue;
      const re2::StringPiece& text = found[group++];
      vars.emplace_back(t.text, std::string(text.data(), text.size()));
    }
    return true;
  }
};

void NotFound(http::Response& res) {
  res.SetStatus(404);
  res.Header().Set("Content-Type", "text/plain; charset=utf-8");
  res.Header().Set("X-Content-Type-Options", "nosniff");
  res.Body() = "404 page not found\n";
}

}  // namespace

struct Router::Compiled {
  RouteSpec spec;
  std::optional<Pattern> pattern;  // none for a prefix route
  http::Handler wrapped;
};

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') {
    rooted = "/";
    rooted.append(p);
    p = rooted;
  }
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    std::string_view seg = p.substr(start, i - start);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  out.reserve(p.size());
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Router::Router(std::vector<RouteSpec> routes, bool consoleMode, Middleware middleware) {
  for (auto& spec : routes) {
    if (!spec.handler || (spec.consoleOnly && !consoleMode)) continue;
    auto c = std::make_shared<Compiled>();
    c->spec = std::move(spec);
    if (!c->spec.prefix) c->pattern.emplace(c->spec.path);
    c->wrapped = middleware ? middleware(c->spec, c->spec.handler) : c->spec.handler;
    routes_.push_back(std::move(c));
  }
}

const Router::Compiled* Router::FindCompiled(std::string_view method, std::string_view path, Match& m) const {
  for (const auto& c : routes_) {
    Vars vars;
    const bool pathMatches = c->spec.prefix ? path.starts_with(c->spec.path) : c->pattern->Match(path, vars);
    if (!pathMatches) continue;
    if (!c->spec.method.empty() && c->spec.method != method) {
      m.methodMismatch = true;
      continue;
    }
    m.route = &c->spec;
    m.vars = std::move(vars);
    return c.get();
  }
  return nullptr;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  FindCompiled(method, path, m);
  return m;
}

std::vector<int> Router::RouteNumbers() const {
  std::vector<int> out;
  for (const auto& c : routes_) out.push_back(c->spec.number);
  return out;
}

void Router::Serve(http::Request& request, http::Response& response) const {
  const std::string_view path = request.Path();
  if (path != "*") {
    std::string clean = CleanPath(path);
    if (clean != path) {
      std::string location = EscapePath(clean);
      if (request.HasQuery()) location.append("?").append(request.RawQuery());
      response.SetStatus(301);
      response.Header().Set("Location", location);
      return;
    }
  }
  Match m;
  const Compiled* compiled = FindCompiled(request.Method(), path, m);
  if (!compiled) {
    if (m.methodMismatch) {
      response.SetStatus(405);
    } else {
      NotFound(response);
    }
    return;
  }
  request.SetRouteVars(std::move(m.vars));
  compiled->wrapped(request, response);
}

}  // namespace quellis::main
