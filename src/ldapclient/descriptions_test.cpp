/*
 * Checks the labels that addLDAPDescriptions puts on messages and their controls, and the errors
 * it gives for misshapen ones. Each test builds a message as a tree of packets, passes it through
 * Received, labels the decoded copy in place and reads the descriptions by child index: 0 is the
 * message ID, 1 the operation, 2 the controls. The paging and password-policy tests also run
 * DecodeControl on the labelled tree, because labelling changes the shape that function has to
 * read.
 */
#include "ldapclient/descriptions.hpp"

#include <gtest/gtest.h>

#include "ldapclient/control.hpp"

namespace quellis::ldapclient {
namespace {

using ber::Class;
using ber::Packet;

// A message as it arrives: encoded and decoded again, so that nothing is labelled yet.
Packet Received(const Packet& message) {
  // A decoding failure is reported here but does not stop the test, so the labelling checks that
  // follow would then run on whatever packet came back.
  ber::DecodeResult d = ber::Decode(message.Encode());
  EXPECT_TRUE(d.ok()) << d.error;
  return d.packet;
}

// Builds the message ID 3 and an operation with the three fields common to LDAP results, in wire
// order: code, matched DN, error text. Controls that a test appends to the returned message
// therefore land at child index 2.
Packet Result(uint32_t tag, int64_t code, std::string matched, std::string message) {
  Packet msg = Packet::Sequence();
  msg.Append(Packet::Integer(3));
  Packet& op = msg.Append(Packet::Make(Class::Application, true, tag));
  op.Append(Packet::Enumerated(code));
  op.Append(Packet::OctetString(matched));
  op.Append(Packet::OctetString(message));
  return msg;
}

TEST(Descriptions, ResultsAreLabelledWithCodeTextAndMatchedDN) {
  Packet done = Received(Result(ApplicationSearchResultDone, 32, "ou=people,o=org", "no such entry"));
  EXPECT_FALSE(addLDAPDescriptions(done).has_value());
  EXPECT_EQ(done.description, "LDAP Response");
  EXPECT_EQ(done.children[0].description, "Message ID");
  const Packet& op = done.children[1];
  EXPECT_EQ(op.description, "Search Result Done");
  EXPECT_EQ(op.children[0].description, "Result Code (No Such Object)");
  EXPECT_EQ(op.children[1].description, "Matched DN (ou=people,o=org)");
  EXPECT_EQ(op.children[2].description, "Error Message");

  // Success with an empty matched DN is the ordinary bind answer; the two empty strings are still
  // sent, so the operation keeps its three children.
  Packet bind = Received(Result(ApplicationBindResponse, 0, "", ""));
  EXPECT_FALSE(addLDAPDescriptions(bind).has_value());
  EXPECT_EQ(bind.children[1].description, "Bind Response");
  EXPECT_EQ(bind.children[1].children[0].description, "Result Code (Success)");
}

TEST(Descriptions, EntriesRequestsAndOtherOperations) {
  Packet entry = Packet::Sequence();
  entry.Append(Packet::Integer(2));
  Packet& op = entry.Append(Packet::Make(Class::Application, true, ApplicationSearchResultEntry));
  op.Append(Packet::OctetString("cn=a,o=org"));
  Packet& attrs = op.Append(Packet::Sequence());
  Packet& attr = attrs.Append(Packet::Sequence());
  attr.Append(Packet::OctetString("cn"));
  attr.Append(Packet::Make(Class::Universal, true, ber::TagSet)).Append(Packet::OctetString("a"));
  Packet e = Received(entry);
  EXPECT_FALSE(addLDAPDescriptions(e).has_value());
  const Packet& eop = e.children[1];
  EXPECT_EQ(eop.description, "Search Result Entry");
  EXPECT_EQ(eop.children[0].description, "Object Name");
  EXPECT_EQ(eop.children[1].description, "Attributes");
  EXPECT_EQ(eop.children[1].children[0].description, "Attribute");
  EXPECT_EQ(eop.children[1].children[0].children[0].description, "Attribute Name");
  EXPECT_EQ(eop.children[1].children[0].children[1].description, "Attribute Values");
  EXPECT_EQ(eop.children[1].children[0].children[1].children[0].description, "Attribute Value");

  Packet del = Packet::Sequence();
  del.Append(Packet::Integer(4));
  // A delete request is primitive: the DN is the content of the application-tagged element itself,
  // so there are no children to label below it.
  del.Append(Packet::OctetString("cn=a", "", Class::Application, ApplicationDelRequest));
  Packet d = Received(del);
  EXPECT_FALSE(addLDAPDescriptions(d).has_value());
  EXPECT_EQ(d.description, "LDAP Request");
  EXPECT_EQ(d.children[1].description, "Del Request");

  // An extended response (an unsolicited notice) gets its name and nothing more; an unknown tag no name.
  Packet notice = Received(Result(ApplicationExtendedResponse, 52, "", "shutting down"));
  // Result gives every message ID 3; ID 0 is the one LDAP reserves for unsolicited notifications.
  notice.children[0] = Packet::Integer(0);
  EXPECT_FALSE(addLDAPDescriptions(notice).has_value());
  EXPECT_EQ(notice.children[1].description, "Extended Response");
  EXPECT_EQ(notice.children[1].children[0].description, "");
  // Tag 30 is not among the application tags of the header, so the lookup finds no name. It is
  // also the highest tag number that fits in a single identifier octet.
  Packet odd = Received(Result(30, 0, "", ""));
  EXPECT_FALSE(addLDAPDescriptions(odd).has_value());
  EXPECT_EQ(odd.children[1].description, "");
}

TEST(Descriptions, ShapeErrorsAreCode203AndKeepEarlierLabels) {
  Packet onlyId = Packet::Sequence();
  onlyId.Append(Packet::Integer(1));
  Packet shortResult = Packet::Sequence();
  shortResult.Append(Packet::Integer(1));
  // The operation gets one of the three result fields, while onlyId above has no operation at all;
  // both shapes must end in the same error.
  shortResult.Append(Packet::Make(Class::Application, true, ApplicationBindResponse))
      .Append(Packet::Enumerated(0));
  for (Packet* p : {&onlyId, &shortResult}) {
    Packet m = Received(*p);
    auto err = addLDAPDescriptions(m);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(),
              R"(LDAP Result Code 203 "Debugging Error": ldap: cannot process packet to add descriptions)");
    // The label of the outermost element is set before the shape is found wanting, and the error
    // does not take it back.
    EXPECT_EQ(m.description, "LDAP Response");
  }
}

TEST(Descriptions, ControlsAreLabelledAndPagingExpanded) {
  Packet msg = Result(ApplicationSearchResultDone, 0, "", "");
  auto paging = NewControlPaging(50);
  // The length is given explicitly because the first cookie octet is NUL, at which a plain C
  // string would end and leave the cookie empty.
  paging->SetCookie(std::string("\x00\xff", 2));
  ControlList controls = {paging, NewControlManageDsaIT(true)};
  msg.Append(encodeControls(controls));
  Packet m = Received(msg);
  // An assertion rather than an expectation, since the lines below index into children that a
  // failed labelling may not have produced.
  ASSERT_FALSE(addLDAPDescriptions(m).has_value());

  Packet& list = m.children[2];
  EXPECT_EQ(list.description, "Controls");
  Packet& pc = list.children[0];
  EXPECT_EQ(pc.description, "Control");
  EXPECT_EQ(pc.children[0].description, "Control Type (Paging)");
  EXPECT_EQ(pc.children[1].description, "Control Value (Paging)");
  // The value arrives as plain octets; labelling parses them and hangs the resulting sequence
  // below the value as its one child.
  ASSERT_EQ(pc.children[1].children.size(), 1u);
  const Packet& real = pc.children[1].children[0];
  EXPECT_EQ(real.description, "Real Search Control Value");
  EXPECT_EQ(real.children[0].description, "Paging Size");
  EXPECT_EQ(real.children[1].description, "Cookie");
  // For this control the second child is the criticality, while for the paging control above it is
  // the value: the optional criticality was not sent there, so position alone does not tell the
  // two apart.
  EXPECT_EQ(list.children[1].children[1].description, "Criticality");
  // Expansion changes nothing on the wire.
  EXPECT_EQ(m.Encode(), msg.Encode());

  // The expanded value decodes as the raw one does.
  auto expanded = DecodeControl(pc);
  // Copied out by value, because the message it belongs to is a temporary that is gone at the end
  // of the statement.
  Packet raw = Received(msg).children[2].children[0];
  auto fromRaw = DecodeControl(raw);
  ASSERT_TRUE(expanded.has_value() && fromRaw.has_value());
  for (const auto& c : {*expanded, *fromRaw}) {
    auto p = std::dynamic_pointer_cast<ControlPaging>(c);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->PagingSize, 50u);
    EXPECT_EQ(p->Cookie, std::string("\x00\xff", 2));
  }
}

TEST(Descriptions, PasswordPolicyValueIsExpanded) {
  Packet msg = Result(ApplicationBindResponse, 49, "", "");
  Packet& list = msg.Append(Packet::Make(Class::Context, true, 0));
  Packet& control = list.Append(Packet::Sequence());
  control.Append(Packet::OctetString(ControlTypeBeheraPasswordPolicy));
  // The value's elements are hung below an OCTET STRING with no content of its own, which gives
  // the octets of a control value once the message is encoded.
  Packet& value = control.Append(Packet::OctetString(""));
  Packet& seq = value.Append(Packet::Sequence());
  // The warning is a choice inside context tag 0: tag 1 within it means grace logins remaining,
  // here 3.
  seq.Append(Packet::Make(Class::Context, true, 0)).Append(Packet::Integer(3, "", Class::Context, 1));
  // Append returns the stored element, so the ENUMERATED is retagged in place; the next line
  // completes the change to context tag 1, the policy error field, where 1 means account locked.
  seq.Append(Packet::Enumerated(1)).tag = 1;
  seq.children[1].cls = Class::Context;

  Packet m = Received(msg);
  ASSERT_FALSE(addLDAPDescriptions(m).has_value());
  Packet& v = m.children[2].children[0].children[1];
  // The label names the warning that was found, so a dump shows the choice without its tag being
  // looked up.
  EXPECT_EQ(v.description, "Control Value (Password Policy - Behera Draft) (GraceAuthNsRemaining)");
  EXPECT_EQ(v.children[0].children[1].description, "Error");
  auto decoded = DecodeControl(m.children[2].children[0]);
  ASSERT_TRUE(decoded.has_value());
  auto policy = std::dynamic_pointer_cast<ControlBeheraPasswordPolicy>(*decoded);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->Grace, 3);
  // The warning holds either the time left or the grace logins, so with Grace at 3 the expiry
  // keeps its unset value of -1.
  EXPECT_EQ(policy->Expire, -1);
  EXPECT_EQ(policy->Error, BeheraAccountLocked);
  EXPECT_EQ(policy->ErrorString, "Account locked");
}

TEST(Descriptions, EmptyControlsAndBadControls) {
  Packet msg = Result(ApplicationSearchResultDone, 0, "", "");
  // A controls element without any control in it is valid and still gets its label.
  msg.Append(Packet::Make(Class::Context, true, 0));
  Packet m = Received(msg);
  EXPECT_FALSE(addLDAPDescriptions(m).has_value());
  EXPECT_EQ(m.children[2].description, "Controls");

  // One control with no children lacks even its type. The error text has no result code in front,
  // unlike the 203 shape error.
  Packet bad = Result(ApplicationSearchResultDone, 0, "", "");
  bad.Append(Packet::Make(Class::Context, true, 0)).Append(Packet::Sequence());
  Packet b = Received(bad);
  auto err = addLDAPDescriptions(b);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "at least one child is required for control type");

  Packet many = Result(ApplicationSearchResultDone, 0, "", "");
  Packet& c = many.Append(Packet::Make(Class::Context, true, 0)).Append(Packet::Sequence());
  // A control has at most a type, a criticality and a value, so the fourth child is the first one
  // too many.
  for (int i = 0; i < 4; ++i) c.Append(Packet::OctetString("x"));
  Packet mm = Received(many);
  err = addLDAPDescriptions(mm);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "more than 3 children for control packet found");
}

}  // namespace
}  // namespace quellis::ldapclient
