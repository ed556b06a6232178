// Custom tasks: POST "/{treeName}/rbs/CreateCustomTasks", "/{treeName}/rbs/ModifyCustomTasks/{DN}/modify",
// "/{treeName}/rac/importCustomTasks/{DN}" and "/{treeName}/rac/exportCustomTasks".
//
// A custom task is a task entry (class rbsTask2) whose rbsXMLInfo holds its form description as JSON,
// base64-encoded, inside a module of the collection ("custom" unless the form names one). Making a
// task makes its module on first use and marks the module's own description as custom.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/rbs/custom_shared.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "ldapclient/filter.hpp"
#include "ldapclient/search.hpp"
#include "ldapclient/update.hpp"
#include "utils/base64.hpp"
#include "utils/dn.hpp"

namespace quellis::rbs {

namespace {

constexpr std::string_view kEmptyCollection = "RAC Configuration DN cannot be empty";
constexpr int64_t kPublicReadRights = 1073741826;  // Read + AttrRBS

// The outcome of making one task: a refusal (answered 400), a directory failure, or a failure that is
// no directory failure (a module description that cannot be read).
struct Made {
  std::string message;
  std::optional<ldapclient::Error> error;
  std::string failure;

  bool Failed() const { return !message.empty() || error || !failure.empty(); }
  std::string Text() const {
    if (!message.empty()) return message;
    if (error) return error->Text();
    return failure;
  }
};

Made Refused(std::string message) { return {std::move(message), std::nullopt, {}}; }
Made DirectoryFailure(ldapclient::Error error) { return {{}, std::move(error), {}}; }

std::string ModuleId(const RBSCustomTasks& form) {
  return form.ModuleName.empty() ? "custom" : form.ModuleName;
}

// The stored form of a description: its JSON text in base64, through the value codec.
std::expected<std::vector<std::string>, std::string> encodeJSONFormInfo(const auth::Session& session,
                                                                        const RBSCustomTasks& form) {
  json::Writer w;
  WriteJson(w, form);
  return custom::Convert(session, "rbsXMLInfo", utils::Base64Encode(w.Text()));
}

struct ModuleInfo {
  std::string version, requiredVersion, moduleType, formIcon;
};

// Reads one stored module description over `info` (the elements it holds replace earlier ones); the
// fault's text when it is not base64 or not the module's XML document.
std::expected<void, std::string> ReadModuleInfo(std::string_view stored, ModuleInfo& info) {
  const auto document = utils::Base64Decode(stored);
  if (!document) return std::unexpected("module description is not base64");
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(document->data(), document->size());
  if (!parsed) return std::unexpected(std::string("module description is not XML: ") + parsed.description());
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "rbs-xml-info") {
    return std::unexpected("module description is not an rbs-xml-info document");
  }
  const std::pair<const char*, std::string*> children[] = {{"version", &info.version},
                                                           {"required-version", &info.requiredVersion},
                                                           {"module-type", &info.moduleType},
                                                           {"form-icon", &info.formIcon}};
  for (const auto& [name, target] : children) {
    if (const pugi::xml_node child = root.child(name)) *target = child.text().get();
  }
  return {};
}

// A module made just now becomes a custom module: its description marked "custom" (with the form's
// icon) and readable by everyone.
Made MarkModuleCustom(frame::Caller& c, const std::string& moduleDN, const RBSCustomTasks& form) {
  const auto search = ldapclient::NewSearchRequest(
      moduleDN, ldapclient::ScopeWholeSubtree, ldapclient::DerefAlways, ldapclient::SearchBound::Collected(),
      0, false, "(objectClass=rbsModule2)", {"rbsXMLInfo"}, c.controls);
  auto [result, err] = c.ldap.SearchUsingConnection(c.Conn(), search, "Search");
  if (err) return DirectoryFailure(*err);
  ModuleInfo info;
  for (const auto& entry : result.Entries) {
    for (const auto& attribute : entry.Attributes) {
      if (!custom::EqualsIgnoreCase(attribute.Name, "rbsXMLInfo")) continue;
      for (const auto& value : attribute.Values) {
        if (auto read = ReadModuleInfo(value, info); !read) return {{}, std::nullopt, read.error()};
      }
    }
  }
  info.moduleType = "custom";
  if (!form.FormIcon.empty()) info.formIcon = form.FormIcon;
  auto description = custom::Convert(c.session, "rbsXMLInfo",
                                     utils::Base64Encode(ModuleXMLDocument(info.version, info.requiredVersion,
                                                                           info.moduleType, info.formIcon)));
  if (!description) return Refused(description.error());
  auto acl = custom::Convert(
      c.session, "ACL",
      nlohmann::json::array({custom::Acl(kPublicReadRights, "subtree", "[Public]", "rbsXMLInfo")}));
  if (!acl) return Refused(acl.error());
  auto modify = ldapclient::NewModifyRequest(moduleDN, c.controls);
  modify.Replace("rbsXMLInfo", std::move(*description));
  modify.Add("ACL", std::move(*acl));
  if (auto done = c.ldap.Modify(c.Conn(), modify, "updateRdn"); !done) return DirectoryFailure(done.error());
  return {};
}

// Links the task just made and a role of the collection both ways. The task is named by its full
// form name (a name holding "." is not read as a task id).
Made LinkToRole(frame::Caller& c, const std::string& taskDN, const std::string& roleDN) {
  const std::pair<const std::string*, std::pair<std::string_view, const std::string*>> links[] = {
      {&roleDN, {"rbsContent", &taskDN}}, {&taskDN, {"rbsContentMembership", &roleDN}}};
  for (const auto& [dn, change] : links) {
    auto values =
        custom::Convert(c.session, change.first, nlohmann::json::array({custom::TypedName(*change.second)}));
    if (!values) return Refused(values.error());
    auto modify = ldapclient::NewModifyRequest(*dn, c.controls);
    modify.Add(std::string(change.first), std::move(*values));
    if (auto done = c.ldap.Modify(c.Conn(), modify, "updateRdn"); !done) {
      custom::LogFailure(c, done.error());
      return DirectoryFailure(done.error());
    }
  }
  return {};
}

// Makes one custom task (and its module when that does not exist yet).
Made createCustomModulesAndTasks(frame::Caller& c, RBSCustomTasks form) {
  if (form.RbsCollectionDN.empty()) return Refused(std::string(kEmptyCollection));
  const std::string collectionDN = utils::RestToTarnRdn(form.RbsCollectionDN);
  form.RbsCollectionDN = collectionDN;
  const std::string moduleId = ModuleId(form);
  const std::string moduleDN = ChildDN(moduleId, collectionDN);

  const Target t{c.ldap, c.session, c.controls, collectionDN};
  Module created;
  created.Id = moduleId;
  created.Version = "1.0.0";
  created.RequiredVersion = "1.7.0";
  const StepResult module = CreateModules(t, {created});
  if (!module.message.empty()) return Refused(module.message);
  if (!module.error) {
    if (Made marked = MarkModuleCustom(c, moduleDN, form); marked.Failed()) return marked;
  } else if (!ldapclient::IsErrorWithCode(module.error, ldapclient::LDAPResultAttributeOrValueExists) &&
             !ldapclient::IsErrorWithCode(module.error, ldapclient::LDAPResultEntryAlreadyExists)) {
    return DirectoryFailure(*module.error);
  }

  const std::string taskDN = ChildDN(form.FormName, moduleDN);
  auto add = ldapclient::NewAddRequest(taskDN, c.controls);
  add.Attribute("cn", {form.FormName});
  const std::string parameters =
      "version=1.0;required-version=1.0;ZintVersion=1.7.0;menuType=" + form.TaskType +
      ";defaultDisplayName=;" + form.FormName + ";objectClassType=;" + form.SelectedClass.DispName +
      ";module=;" + moduleId + ";moduleType=custom";
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"objectclass", "rbsTask2"},
                                    {"rbsParameters", parameters}}) {
    auto values = custom::Convert(c.session, name, nlohmann::json::array({value}));
    if (!values) return Refused(values.error());
    add.Attribute(std::string(name), std::move(*values));
  }
  auto info = encodeJSONFormInfo(c.session, form);
  if (!info) return Refused(info.error());
  add.Attribute("rbsXMLInfo", std::move(*info));
  if (auto added = c.ldap.Add(c.Conn(), add, "addRDN"); !added) return DirectoryFailure(added.error());

  if (!form.RoleName.empty()) return LinkToRole(c, taskDN, ChildDN(form.RoleName, collectionDN));
  return {};
}

void AnswerFailure(frame::Caller& c, const Made& made) {
  if (!made.message.empty()) return frame::AnswerString(c.response, 400, made.message);
  if (made.error) return frame::AnswerError(c, *made.error);
  // Not the directory's failure: the connection is fine, the stored description is not.
  logger::LogEventError(made.failure, custom::SessionFields(c.session));
  frame::AnswerString(c.response, 500, made.failure);
}

void AnswerPlainText(http::Response& response, int status, std::string_view text) {
  response.Header().Set("Content-Type", "text/plain; charset=utf-8");
  response.Header().Set("X-Content-Type-Options", "nosniff");
  response.SetStatus(status);
  response.Body() = std::string(text) + "\n";
}

// The most room an export answer takes ahead of what it holds.
constexpr size_t kMaxRoomAhead = size_t{64} << 20;

// The list of an export, written item by item.
class ExportAnswer {
 public:
  // `expected`: how many items the request can find at most, each path naming one entry.
  explicit ExportAnswer(size_t expected) : expected_(expected) { text_.push_back('['); }

  // Appends the item of one stored rbsXMLInfo value; 0, or the status that answers a value that
  // cannot be read: 500 for one that is not base64 (nothing the service writes), 400 for one that is
  // no form description.
  int Append(std::string_view value) {
    const auto stored = utils::Base64Decode(value);
    if (!stored) return 500;
    if (items_ > 0) text_.push_back(',');
    Reserve(stored->size());
    if (!AppendExportItem(*stored, text_)) {
      const json::Parsed parsed = json::Parse(*stored);
      RBSCustomTasks form;
      if (!parsed || !DecodeRBSCustomTasks(*parsed, form)) return 400;
      form.RbsCollectionDN.clear();
      form.RoleName.clear();
      json::Writer w(text_);
      WriteJson(w, form);
    }
    ++items_;
    return 0;
  }

  bool Empty() const { return items_ == 0; }

  // The answer body, closed.
  std::string Take() {
    text_.append("]\n");
    return std::move(text_);
  }

 private:
  // An item takes about as many bytes as its stored text. Growing the answer by doubling copies it
  // again and again and touches twice its pages, which costs more than writing it: room for every item
  // the request can still find, at the mean size so far and an eighth more, is taken at once (reserved,
  // not touched).
  // Room taken on that guess is bounded (a request may name many more paths than there are tasks);
  // past the bound the answer grows by doubling.
  void Reserve(size_t next) {
    if (text_.capacity() - text_.size() >= next + 2) return;
    const size_t mean = std::max(next, items_ == 0 ? next : text_.size() / items_);
    const size_t left = expected_ > items_ ? expected_ - items_ : 1;
    const size_t room = std::min((mean + mean / 8) * left, std::max(kMaxRoomAhead, 2 * next));
    text_.reserve(text_.size() + room + 2);
  }

  std::string text_;
  size_t expected_;
  size_t items_ = 0;
};

}  // namespace

void CreateCustomTasks(frame::Caller& c) {
  RBSCustomTasks form;
  const json::Parsed body = frame::ParseBody(c.request);
  if (!body) return frame::AnswerString(c.response, 400, "JSON Schema mismatch: " + body.error().message);
  if (auto decoded = DecodeRBSCustomTasks(*body, form); !decoded) {
    return frame::AnswerString(c.response, 400, "JSON Schema mismatch: " + decoded.error());
  }
  if (Made made = createCustomModulesAndTasks(c, std::move(form)); made.Failed())
    return AnswerFailure(c, made);
  AnswerCreated(c);
}

void ModifyCustomTasks(frame::Caller& c) {
  RBSCustomTasks form;
  const json::Parsed body = frame::ParseBody(c.request);
  if (!body || !DecodeRBSCustomTasks(*body, form)) return frame::AnswerEmpty(c.response, 400);
  const std::string taskDN = utils::RestToTarnRdn(c.request.RouteVar("DN"));

  const auto search = ldapclient::NewSearchRequest(
      taskDN, ldapclient::ScopeWholeSubtree, ldapclient::DerefAlways, ldapclient::SearchBound::Collected(), 0,
      false, "(&(objectClass=rbsTask2)(cn=" + ldapclient::EscapeFilter(form.FormName) + "))", {"dn"},
      c.controls);
  if (auto [result, err] = c.ldap.SearchUsingConnection(c.Conn(), search, "Search"); err) {
    return frame::AnswerFromTable(c.response, *err);
  }
  auto info = encodeJSONFormInfo(c.session, form);
  if (!info) return frame::AnswerString(c.response, 400, info.error());
  auto modify = ldapclient::NewModifyRequest(taskDN, c.controls);
  modify.Replace("rbsXMLInfo", std::move(*info));
  if (auto done = c.ldap.Modify(c.Conn(), modify, "updateRdn"); !done) {
    return frame::AnswerFromTable(c.response, done.error());
  }
  frame::AnswerEmpty(c.response, 204);
}

void ImportCustomTasks(frame::Caller& c) {
  const json::Parsed body = frame::ParseBody(c.request);
  if (!body || !(body->is_array() || body->is_null())) return frame::AnswerEmpty(c.response, 400);
  std::vector<RBSCustomTasks> forms(body->is_array() ? body->size() : 0);
  for (size_t i = 0; i < forms.size(); ++i) {
    if (!DecodeRBSCustomTasks((*body)[i], forms[i])) return frame::AnswerEmpty(c.response, 400);
  }
  const std::string_view path = c.request.RouteVar("DN");
  if (path.empty()) return AnswerPlainText(c.response, 400, "Missing RAC DN");
  const std::string collectionDN = utils::RestToTarnRdn(path);

  std::map<std::string, std::string> failed;
  for (RBSCustomTasks& form : forms) {
    // What an export gives carries no role; an import links nothing.
    form.RoleName.clear();
    form.RbsCollectionDN = collectionDN;
    std::string key = ChildDN(form.FormName, ChildDN(ModuleId(form), collectionDN));
    if (Made made = createCustomModulesAndTasks(c, std::move(form)); made.Failed()) {
      failed[std::move(key)] = made.Text();
    }
  }
  if (failed.empty()) return AnswerCreated(c);
  json::Writer w;
  w.BeginObject().Key("failedDN").BeginObject();
  for (const auto& [key, text] : failed) w.StringField(key, text);
  w.EndObject().EndObject().Finish();
  frame::AnswerJson(c.response, 202, w.Take());
}

void ExportCustomTasks(frame::Caller& c) {
  std::vector<std::string> dns;
  if (!frame::DecodeBody(c.request, {{"dns", &dns}})) return frame::AnswerEmpty(c.response, 400);
  // An empty OR matches nothing: no need to ask.
  if (dns.empty()) return frame::AnswerJson(c.response, 200, "null");

  std::string filter = "(|";
  for (const std::string& dn : dns)
    filter += "(entryDN=" + ldapclient::EscapeFilter(utils::RestToTarnRdn(dn)) + ")";
  filter += ")";
  const auto search = ldapclient::NewSearchRequest("", ldapclient::ScopeWholeSubtree, ldapclient::DerefAlways,
                                                   ldapclient::SearchBound::Streamed(), 0, false,
                                                   std::move(filter), {"rbsXMLInfo"}, c.controls);

  // Each entry is written into the answer as it arrives, while the directory still looks for the
  // next ones; the search is never held whole.
  ExportAnswer answer(dns.size());
  int fault = 0;  // the status that answers the first value that cannot be read
  auto searched = c.ldap.SearchWithCallbackUsingConnection(
      c.Conn(), search, "Search", [&](ldapclient::SearchResult&& result) {
        // After a fault the search is still read to its end: its own failure is answered first.
        if (fault != 0) return true;
        for (const auto& entry : result.Entries) {
          for (const auto& attribute : entry.Attributes) {
            if (!custom::EqualsIgnoreCase(attribute.Name, "rbsXMLInfo")) continue;
            for (const auto& value : attribute.Values) {
              fault = answer.Append(value);
              if (fault != 0) return true;
            }
          }
        }
        return true;
      });
  if (!searched) return frame::AnswerFromTable(c.response, searched.error());
  if (fault != 0) return frame::AnswerEmpty(c.response, fault);
  if (answer.Empty()) return frame::AnswerJson(c.response, 200, "null");
  frame::AnswerJson(c.response, 200, answer.Take());
}

}  // namespace quellis::rbs
