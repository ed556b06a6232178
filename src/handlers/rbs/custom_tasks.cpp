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
#include <thread>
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
  const auto search =
      ldapclient::NewSearchRequest(moduleDN, ldapclient::ScopeWholeSubtree, ldapclient::DerefAlways, 0, 0,
                                   false, "(objectClass=rbsModule2)", {"rbsXMLInfo"}, c.controls);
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

// Up to this many threads turn one export's stored descriptions into its answer, each taking at least
// kExportValuesPerWorker of them.
constexpr size_t kMaxExportWorkers = 4;
constexpr size_t kExportValuesPerWorker = 64;

// One stored description as an export item, appended to `out`; else the status that refuses the
// export: 500 for a value that is not base64, 400 for one that is not a form description.
int AppendExportItem(std::string_view stored, std::string& out) {
  const auto text = utils::Base64Decode(stored);
  if (!text) return 500;
  const json::Parsed parsed = json::Parse(*text);
  RBSCustomTasks form;
  if (!parsed || !DecodeRBSCustomTasks(*parsed, form)) return 400;
  // What an export gives belongs to no collection and no role.
  form.RbsCollectionDN.clear();
  form.RoleName.clear();
  json::Writer w(out);
  WriteJson(w, form);
  return 0;
}

void AnswerPlainText(http::Response& response, int status, std::string_view text) {
  response.Header().Set("Content-Type", "text/plain; charset=utf-8");
  response.Header().Set("X-Content-Type-Options", "nosniff");
  response.SetStatus(status);
  response.Body() = std::string(text) + "\n";
}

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
  custom::AnswerCreationSuccess(c);
}

void ModifyCustomTasks(frame::Caller& c) {
  RBSCustomTasks form;
  const json::Parsed body = frame::ParseBody(c.request);
  if (!body || !DecodeRBSCustomTasks(*body, form)) return frame::AnswerEmpty(c.response, 400);
  const std::string taskDN = utils::RestToTarnRdn(c.request.RouteVar("DN"));

  const auto search = ldapclient::NewSearchRequest(
      taskDN, ldapclient::ScopeWholeSubtree, ldapclient::DerefAlways, 0, 0, false,
      "(&(objectClass=rbsTask2)(cn=" + ldapclient::EscapeFilter(form.FormName) + "))", {"dn"}, c.controls);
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
  if (failed.empty()) return custom::AnswerCreationSuccess(c);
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
  const auto search =
      ldapclient::NewSearchRequest("", ldapclient::ScopeWholeSubtree, ldapclient::DerefAlways, 0, 0, false,
                                   std::move(filter), {"rbsXMLInfo"}, c.controls);
  auto [result, err] = c.ldap.SearchUsingConnection(c.Conn(), search, "Search");
  if (err) return frame::AnswerFromTable(c.response, *err);

  std::vector<const std::string*> values;
  for (const auto& entry : result.Entries) {
    for (const auto& attribute : entry.Attributes) {
      if (!custom::EqualsIgnoreCase(attribute.Name, "rbsXMLInfo")) continue;
      for (const auto& value : attribute.Values) values.push_back(&value);
    }
  }
  if (values.empty()) return frame::AnswerJson(c.response, 200, "null");

  // Each description is read and written on its own, so a long list is shared out among a few workers in
  // contiguous parts; the first failing value in list order decides the answer, as if read one by one.
  struct Part {
    size_t begin = 0, end = 0;
    std::string items;  // the part's items, joined by ","
    int failure = 0;
  };
  const size_t workers = std::clamp<size_t>(
      (values.size() + kExportValuesPerWorker - 1) / kExportValuesPerWorker, 1,
      std::max<size_t>(1, std::min<size_t>(kMaxExportWorkers, std::thread::hardware_concurrency())));
  std::vector<Part> parts(workers);
  for (size_t k = 0; k < workers; ++k) {
    parts[k].begin = values.size() * k / workers;
    parts[k].end = values.size() * (k + 1) / workers;
  }
  auto run = [&values](Part& part) {
    size_t stored = 0;
    for (size_t i = part.begin; i < part.end; ++i) stored += values[i]->size() / 4 * 3 + 2;
    part.items.reserve(stored + stored / 16 + 64);
    for (size_t i = part.begin; i < part.end && part.failure == 0; ++i) {
      if (i > part.begin) part.items += ',';
      part.failure = AppendExportItem(*values[i], part.items);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t k = 1; k < workers; ++k) helpers.emplace_back([&run, &part = parts[k]] { run(part); });
    run(parts[0]);
  }
  size_t size = 2;
  for (const Part& part : parts) {
    if (part.failure != 0) return frame::AnswerEmpty(c.response, part.failure);
    size += part.items.size() + 1;
  }
  std::string answer;
  answer.reserve(size + 1);
  answer += '[';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) answer += ',';
    answer += parts[k].items;
  }
  answer += ']';
  frame::AnswerJson(c.response, 200, std::move(answer));
}

}  // namespace quellis::rbs
