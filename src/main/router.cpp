#include "main/router.hpp"

#include <memory>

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

// Backtracking match; variables take the longest text that lets the rest match, as a greedy regular
// expression would.
bool MatchFrom(const std::vector<Token>& tokens, std::size_t ti, std::string_view path, std::size_t pi,
               Vars& vars) {
  if (ti == tokens.size()) return pi == path.size();
  const Token& tok = tokens[ti];
  if (tok.kind == Token::Literal) {
    if (path.substr(pi).starts_with(tok.text))
      return MatchFrom(tokens, ti + 1, path, pi + tok.text.size(), vars);
    return false;
  }
  std::size_t maxEnd = path.size();
  std::size_t minEnd = pi;
  if (tok.kind == Token::Segment) {
    const std::size_t slash = path.find('/', pi);
    maxEnd = slash == std::string_view::npos ? path.size() : slash;
    minEnd = pi + 1;
    if (maxEnd < minEnd) return false;
  }
  for (std::size_t end = maxEnd + 1; end-- > minEnd;) {
    vars.emplace_back(tok.text, std::string(path.substr(pi, end - pi)));
    if (MatchFrom(tokens, ti + 1, path, end, vars)) return true;
    vars.pop_back();
  }
  return false;
}

void NotFound(http::Response& res) {
  res.SetStatus(404);
  res.Header().Set("Content-Type", "text/plain; charset=utf-8");
  res.Header().Set("X-Content-Type-Options", "nosniff");
  res.Body() = "404 page not found\n";
}

}  // namespace

struct Router::Compiled {
  RouteSpec spec;
  std::vector<Token> tokens;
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
    if (!c->spec.prefix) c->tokens = CompileTemplate(c->spec.path);
    c->wrapped = middleware ? middleware(c->spec, c->spec.handler) : c->spec.handler;
    routes_.push_back(std::move(c));
  }
}

const Router::Compiled* Router::FindCompiled(std::string_view method, std::string_view path, Match& m) const {
  for (const auto& c : routes_) {
    Vars vars;
    const bool pathMatches =
        c->spec.prefix ? path.starts_with(c->spec.path) : MatchFrom(c->tokens, 0, path, 0, vars);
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
