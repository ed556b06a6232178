/*
 * Turns a certificate request body into the payload of a directory operation, and the operation's
 * reply text into the HTTP answer. A field kind pairs a decoder with an encoder, both pointing at
 * the same variable of the request struct, so DecodeRecord fills that struct and Payload reads it
 * back later. The struct must therefore outlive its PkiRecord and stay in place, and a value
 * changed between the two calls reaches the payload. AnswerReply handles an empty or malformed
 * reply itself and hands any other to errorhandler, which picks the status.
 */
#include "handlers/ldap_extensions/pki_frame.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "handlers/frame/answer.hpp"
#include "logger/logger.hpp"

namespace quellis::ldap_extensions {

namespace {

using Result = std::expected<void, json::DecodeError>;

// A whole number within [lo, hi]: JSON integers only (no fraction, no exponent, no string).
std::optional<int64_t> WholeNumber(const nlohmann::json& v, int64_t lo, int64_t hi) {
  // Unsigned comes first because is_number_integer is also true for unsigned values. Comparing as
  // uint64_t keeps 18446744073709551615 from wrapping to -1 and passing. `lo` is not tested here,
  // so callers must pass lo <= 0 <= hi.
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n <= static_cast<uint64_t>(hi)) return static_cast<int64_t>(n);
  } else if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n >= lo && n <= hi) return n;
  }
  return std::nullopt;
}

}  // namespace

PkiField PkiField::Text(std::string_view key, std::string* out) {
  // The closure owns a copy of the key, since the string_view may be gone by the time the payload
  // is written.
  return PkiField(frame::Field(key, out), [key = std::string(key), out](json::Writer& w) {
    if (!out->empty()) w.StringField(key, *out);
  });
}

PkiField PkiField::Integer(std::string_view key, std::optional<int64_t>* out, bool alwaysSent) {
  return PkiField(frame::Field(key, out), [key = std::string(key), out, alwaysSent](json::Writer& w) {
    // Testing for a value rather than for zero keeps a 0 from the body in the payload.
    if (out->has_value()) {
      w.IntField(key, **out);
    } else if (alwaysSent) {
      w.NullField(key);
    }
  });
}

PkiField PkiField::Short(std::string_view key, int16_t* out) {
  frame::Field decoder(key, [key = std::string(key), out](const nlohmann::json& v, frame::Keys) -> Result {
    // The 16-bit limits make the narrowing cast below lossless: 40000 is refused, not wrapped to a
    // negative number.
    auto n = WholeNumber(v, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max());
    if (!n) return std::unexpected(frame::WrongKind(key, "whole number"));
    *out = static_cast<int16_t>(*n);
    return {};
  });
  return PkiField(std::move(decoder), [key = std::string(key), out](json::Writer& w) {
    // A plain int16_t cannot tell an absent key from a sent 0, so both are left out.
    if (*out != 0) w.IntField(key, *out);
  });
}

PkiField PkiField::Single(std::string_view key, float* out) {
  frame::Field decoder(key, [key = std::string(key), out](const nlohmann::json& v, frame::Keys) -> Result {
    if (!v.is_number()) return std::unexpected(frame::WrongKind(key, "number"));
    const double d = v.get<double>();
    // The range is checked before the cast because converting an out-of-range double to float is
    // undefined. 1e39 is a finite double but exceeds the float maximum of about 3.4e38.
    if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) {
      return std::unexpected(frame::WrongKind(key, "single-precision number"));
    }
    *out = static_cast<float>(d);
    return {};
  });
  return PkiField(std::move(decoder), [key = std::string(key), out](json::Writer& w) {
    // The test is on the stored float, so a number too small for single precision, such as 1e-50,
    // has become 0 and is left out.
    if (*out != 0) w.RawField(key, SingleText(*out));
  });
}

PkiField PkiField::IntegerList(std::string_view key, std::vector<int64_t>* out) {
  frame::Field decoder(key, [key = std::string(key), out](const nlohmann::json& v, frame::Keys) -> Result {
    if (!v.is_array()) return std::unexpected(frame::WrongKind(key, "list of whole numbers"));
    // Elements gather in a local list, so one bad element leaves `*out` as it was.
    std::vector<int64_t> list;
    for (const auto& e : v) {
      auto n = WholeNumber(e, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      if (!n) return std::unexpected(frame::WrongKind(key, "list of whole numbers"));
      list.push_back(*n);
    }
    *out = std::move(list);
    return {};
  });
  return PkiField(std::move(decoder), [key = std::string(key), out](json::Writer& w) {
    if (out->empty()) return;
    w.Key(key).BeginArray();
    for (int64_t n : *out) w.Int(n);
    w.EndArray();
  });
}

PkiField PkiField::TextList(std::string_view key, std::vector<std::string>* out) {
  return PkiField(frame::Field(key, out), [key = std::string(key), out](json::Writer& w) {
    if (out->empty()) return;
    w.Key(key).BeginArray();
    for (const auto& s : *out) w.String(s);
    w.EndArray();
  });
}

std::string SingleText(float v) {
  // The shortest digits that read back as this float, written the way doubles are written (fixed
  // notation from 1e-6 up to 1e21): the double nearest those digits prints them unchanged.
  char buf[64];
  // Without a precision argument, to_chars gives the shortest text that reads back as the same
  // float, which fits easily in 64 bytes. It writes no terminating zero, hence the string built
  // for strtod.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // Widening 0.1f directly would print 0.10000000149011612; going through the text "0.1" yields
  // the double that prints as 0.1.
  const double nearest = std::strtod(std::string(buf, end).c_str(), nullptr);
  std::string out;
  json::AppendDouble(out, nearest);
  return out;
}

std::string Payload(const PkiRecord& record) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // Encoders read the struct at this moment, so decoding and any override must be done before the
  // call.
  for (const auto& f : record) f.Encode(w);
  w.EndObject();
  return out;
}

PkiRecord SubjectAltNameFields(SubjectAltName& r) {
  return {PkiField::Integer("type", &r.type), PkiField::Text("value", &r.value)};
}

PkiRecord ExtensionFields(Extension& r) {
  return {PkiField::Integer("flags", &r.flags), PkiField::Text("value", &r.value)};
}

bool DecodeRecord(frame::Caller& caller, const PkiRecord& record, frame::Keys keys, DecodeFailure how) {
  std::vector<frame::Field> table;
  table.reserve(record.size());
  for (const auto& f : record) table.push_back(f.Decoder());
  auto decoded = frame::DecodeBody(caller.request, table, keys);
  // On true nothing has been answered yet; on false the answer is already given and the caller
  // must just return.
  if (decoded) return true;
  switch (how) {
    case DecodeFailure::String:
      frame::AnswerString(caller.response, 400, errorMessage);
      break;
    case DecodeFailure::MessageLogged:
      // The decoder's text names the fault's kind and place, never the body: bodies carry passwords
      // and key files.
      logger::LogEventError(
          "Decode error:" + decoded.error().message,
          {{"treeName", caller.session.TreeName}, {"ldapServer", caller.session.LDAPServer}});
      [[fallthrough]];
    case DecodeFailure::Message:
      frame::AnswerMessage(caller.response, 400, errorMessage);
      break;
  }
  return false;
}

void AnswerReply(frame::Caller& caller, const PkiRoute& route, std::string reply) {
  if (reply.empty()) {
    if (route.empty.message.empty()) return frame::AnswerEmpty(caller.response, route.empty.status);
    std::string body;
    json::Writer w(body);
    w.BeginObject().IntField("code", PKI_SUCCESS).StringField("message", route.empty.message).EndObject();
    return frame::AnswerJson(caller.response, route.empty.status, std::move(body));
  }
  // The rewrite works on raw text, so it has to run before parsing.
  if (route.rewriteReply) route.rewriteReply(reply);
  // One JSON object (or null) and nothing after it but blanks.
  json::Parsed parsed =
      nlohmann::json::accept(reply) ? json::Parse(reply) : json::Parsed(std::unexpected(json::DecodeError{}));
  // `!parsed` is tested first because the other tests dereference it. A null reply passes and ends
  // as status 200; an array or a bare number does not.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    if (route.stringBadReply) return frame::AnswerString(caller.response, 500, errorMessage);
    return frame::AnswerMessage(caller.response, 500, errorMessage);
  }
  errorhandler(*parsed, caller.response);
}

void errorhandler(const nlohmann::json& reply, http::Response& response) {
  int status = 200;
  if (reply.is_object()) {
    if (auto code = reply.find("code"); code != reply.end()) {
      // The mere presence of "code" means 400 unless a case below matches, so even {"code":0}
      // gives 400.
      status = 400;
      // The integer part counts: -601.7 reads as -601. Positive numbers map to nothing.
      std::optional<double> n;
      if (code->is_number_float()) n = std::trunc(code->get<double>());
      if (code->is_number_integer() && !code->is_number_unsigned())
        n = static_cast<double>(code->get<int64_t>());
      // An empty optional equals none of these constants, so a string or a positive code keeps
      // 400.
      if (n == SKARN_NO_SUCH_ENTRY || n == SKARN_NO_SUCH_VALUE || n == SKARN_ATTRIBUTE_NOT_FOUND) {
        status = 404;
      } else if (n == SKARN_DUPLICATE_ATTRIBUTE || n == SKARN_DUPLICATE_VALUE) {
        status = 409;
      }
    }
  }
  response.SetStatus(status);
  response.Body() = json::Serialize(reply);
}

}  // namespace quellis::ldap_extensions
