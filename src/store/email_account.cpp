/*
 * Stores mail accounts and renders them as JSON or as detail records, joining each account row
 * with its settings row, its signature attachments and the domain of its address. Missing settings
 * do not fail a rendering: defaults stand in for them. A process-wide hook, set through
 * SetProviderSetupTextsHook and guarded by a mutex, supplies provider names and setup texts; until
 * it is set, those texts stay empty. GetJson is the one rendering that asks the hook, and it may
 * write a provider it learns back to the settings row.
 */
#include "store/email_account.hpp"

#include <mutex>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "store/email_settings.hpp"

namespace qvx::store {

// Both defaults are JSON kept as text: they go out as string values, not as nested objects, just
// like the stored settings they replace.
const char* const kDefaultComposeFont = R"({"font_family_name":"arial","font_family_value":"arial,helvetica,sans-serif"})";
const char* const kDefaultListFont =
    R"({"font_family_name":"roboto","font_family_value":"roboto","type_face":"regular","size":13})";

namespace {

std::mutex g_hook_mu;  // guards g_provider_hook
ProviderSetupTextsHook g_provider_hook;

// Applied when a row is read out, so the row itself keeps its empty value and follows a later
// change of the default.
std::string OrDefault(const std::string& v, const char* fallback) { return v.empty() ? fallback : v; }

// An address that yields no domain gives an empty string, not an error.
std::string DomainOf(const std::string& address) {
  auto d = base::GetDomainFromEmailAddress(address);
  return d ? *d : std::string();
}

}  // namespace

const Table<EmailAccount>& EmailAccount::Schema() {
  using A = EmailAccount;
  // The index is led by the owner because the account lists and the primary look-up below all
  // filter by user.
  static const Table<A> table("email_account", {
      QVX_FIELD(A, Id).Auto(),
      QVX_FIELD(A, EmailAccountQvxEmailAccountId),
      QVX_FIELD(A, EmailAccountEmail).Size(128),
      QVX_FIELD(A, EmailAccountQvxUserId),
      QVX_FIELD(A, EmailAccountPersonalString).Size(128),
      QVX_FIELD(A, EmailAccountIsPrimary),
      QVX_FIELD(A, EmailAccountEnabled),
      QVX_FIELD(A, Signature).Size(128),
      QVX_FIELD(A, ConversationViewEnabled).Default("true"),
      QVX_FIELD(A, ComposeEmailFontFamily).Size(128),
      QVX_FIELD(A, MessageListFontSettings).Size(128),
      QVX_FIELD(A, MessageViewFontSettings).Size(128),
  }, {Index({"email_account_qvx_user_id"})}, WindowRule::kNoWindowAtMinus1);
  return table;
}

// The digest is taken of the address exactly as stored, so changing even the case of one letter
// there names a different directory.
std::string EmailAccount::GetEmailDir() const { return base::Md5Hex(EmailAccountEmail, /*upper=*/true); }

// Replaces the previous hook for the whole process; an empty one makes AskProvider answer nullopt
// again.
void SetProviderSetupTextsHook(ProviderSetupTextsHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_provider_hook = std::move(hook);
}

// Copies the hook under the lock and calls the copy after releasing it. A slow hook then blocks
// nobody, and one that calls SetProviderSetupTextsHook does not deadlock on the non-recursive
// mutex. A call already under way may still run the old hook after a replacement.
static std::optional<ProviderSetupTexts> AskProvider(const std::string& name, const std::string& address) {
  ProviderSetupTextsHook hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_provider_hook;
  }
  if (!hook) return std::nullopt;
  return hook(name, address);
}

// Although const, this can update the settings row in the database, through the provider search
// near its end. The conversation view flag goes out as 1 or 0 here, while GetSimpleJson passes the
// field on unchanged.
nlohmann::json EmailAccount::GetJson() const {
  nlohmann::json j = {
      {"id", Id},
      {"email_account_qvx_email_account_id", EmailAccountQvxEmailAccountId},
      {"email_account_email", EmailAccountEmail},
      {"email_account_qvx_user_id", EmailAccountQvxUserId},
      {"email_account_personal_string", EmailAccountPersonalString},
      {"signature", Signature},
      {"compose_email_font_family", OrDefault(ComposeEmailFontFamily, kDefaultComposeFont)},
      {"message_list_font_settings", OrDefault(MessageListFontSettings, kDefaultListFont)},
      {"message_view_font_settings", OrDefault(MessageViewFontSettings, kDefaultListFont)},
      {"email_account_is_primary", EmailAccountIsPrimary},
      {"email_account_enabled", EmailAccountEnabled},
      {"conversation_view_enabled", ConversationViewEnabled ? 1 : 0},
      {"domain", DomainOf(EmailAccountEmail)},
  };
  // Placeholders first, so that readers find the same keys whether or not the account has a
  // settings row.
  nlohmann::json settings = {{"id", "0"}, {"use_oauth", 0}, {"is_authenticated", 0}, {"same_incoming_outgoing_password", 0}};
  for (const char* key : {"incoming_username", "incoming_server_type", "incoming_server_host", "incoming_server_port",
                          "incoming_security_type", "outgoing_username", "outgoing_server_type",
                          "outgoing_server_host", "outgoing_server_port", "outgoing_security_type",
                          "oauth_service_provider", "email_provider", "incoming_server_type_info",
                          "outgoing_server_type_info"}) {
    settings[key] = "";
  }
  if (auto row = GetEmailSettingsByEmailAccountId(Id)) {
    // A copy that can be changed, since a provider found below is set on it and the whole row is
    // then saved.
    EmailSettings s = *row;
    settings["incoming_username"] = s.IncomingUsername;
    settings["incoming_server_type"] = s.IncomingServerType;
    settings["incoming_server_host"] = s.IncomingServerHost;
    settings["incoming_server_port"] = s.IncomingServerPort;
    settings["incoming_security_type"] = s.IncomingSecurityType;
    settings["outgoing_username"] = s.OutgoingUsername;
    settings["outgoing_server_type"] = s.OutgoingServerType;
    settings["outgoing_server_host"] = s.OutgoingServerHost;
    settings["outgoing_server_port"] = s.OutgoingServerPort;
    settings["outgoing_security_type"] = s.OutgoingSecurityType;
    settings["use_oauth"] = s.UseOauth;
    settings["is_authenticated"] = s.IsAuthenticated;
    settings["same_incoming_outgoing_password"] = s.SameIncomingOutgoingPassword;
    settings["oauth_service_provider"] = s.OauthServiceProvider;
    settings["email_provider"] = s.EmailProvider;
    // With a provider already stored, the hook is asked by name for its texts alone; no answer
    // leaves both texts empty.
    if (!s.EmailProvider.empty()) {
      if (auto texts = AskProvider(s.EmailProvider, EmailAccountEmail)) {
        settings["incoming_server_type_info"] = texts->incoming_info;
        settings["outgoing_server_type_info"] = texts->outgoing_info;
      }
    } else if (EmailAccountEmail.find('@') != std::string::npos) {
      // Without a stored provider the hook gets an empty name and must go by the address. An
      // answer counts only if it carries a name; that name is saved, so the next call takes the
      // branch above.
      if (auto texts = AskProvider("", EmailAccountEmail); texts && !texts->name.empty()) {
        s.EmailProvider = texts->name;
        // A failed save is only logged: this answer still shows the provider, and a later call
        // searches again because the row is still without one.
        if (auto u = UpdateEmailSettingsById(s); !u) base::log::Error("UpdateEmailSettingsById error", u.error().message);
        settings["email_provider"] = texts->name;
        settings["incoming_server_type_info"] = texts->incoming_info;
        settings["outgoing_server_type_info"] = texts->outgoing_info;
      }
    }
  }
  j["settings"] = settings;
  return j;
}

// Lighter than GetJson: it neither asks the hook nor writes, and leaves out the fonts and server
// details. The email_provider key appears only when a settings row is found, whereas the other two
// settings keys have defaults.
nlohmann::json EmailAccount::GetSimpleJson() const {
  nlohmann::json j = {
      {"id", Id},
      {"email_account_qvx_email_account_id", EmailAccountQvxEmailAccountId},
      {"email_account_email", EmailAccountEmail},
      {"email_account_qvx_user_id", EmailAccountQvxUserId},
      {"email_account_personal_string", EmailAccountPersonalString},
      {"signature", Signature},
      {"email_account_is_primary", EmailAccountIsPrimary},
      {"email_account_enabled", EmailAccountEnabled},
      {"conversation_view_enabled", ConversationViewEnabled},
      {"domain", DomainOf(EmailAccountEmail)},
      {"is_authenticated", 0},
      {"oauth_service_provider", ""},
  };
  if (auto s = GetEmailSettingsByEmailAccountId(Id)) {
    j["is_authenticated"] = s->IsAuthenticated;
    j["oauth_service_provider"] = s->OauthServiceProvider;
    j["email_provider"] = s->EmailProvider;
  }
  return j;
}

// Uses ordered_json, which keeps keys in the order written here instead of sorting them, so moving
// a line changes the output.
nlohmann::ordered_json EmailAccountWithDetails::ToJson() const {
  nlohmann::ordered_json atts = nlohmann::ordered_json::array();
  // The store:: prefix is needed because inside this member the plain name ToJson would find the
  // member itself.
  for (const auto& a : SignatureAttachments) atts.push_back(store::ToJson(a));
  return {
      {"id", Id},
      {"email_account_qvx_email_account_id", EmailAccountQvxEmailAccountId},
      {"email_account_email", EmailAccountEmail},
      {"email_account_qvx_user_id", EmailAccountQvxUserId},
      {"email_account_personal_string", EmailAccountPersonalString},
      {"email_account_is_primary", EmailAccountIsPrimary},
      {"email_account_enabled", EmailAccountEnabled},
      {"domain", Domain},
      {"is_authenticated", IsAuthenticated},
      {"oauth_service_provider", OauthServiceProvider},
      {"email_provider", EmailProvider},
      {"signature", Signature},
      {"conversation_view_enabled", ConversationViewEnabled},
      {"signature_attachments", atts},
      {"compose_email_font_family", ComposeEmailFontFamily},
      {"message_list_font_settings", MessageListFontSettings},
      {"message_view_font_settings", MessageViewFontSettings},
  };
}

Result<std::int64_t> AddEmailAccount(EmailAccount& a) { return Add(a); }
Result<EmailAccount> GetEmailAccountById(std::int64_t id) { return GetById<EmailAccount>(id); }
Result<std::vector<EmailAccount>> GetAllEmailAccount(const ListQuery& q) { return List<EmailAccount>(q); }
Status UpdateEmailAccountById(const EmailAccount& a) { return UpdateById(a); }

// The account row goes first, and a failure there leaves the settings untouched. Settings are
// looked up by account id but deleted by their own id; finding none counts as success.
Status DeleteEmailAccount(std::int64_t id) {
  if (auto s = DeleteById<EmailAccount>(id); !s) return s;
  if (auto settings = GetEmailSettingsByEmailAccountId(id)) return DeleteEmailSettings(settings->Id);
  return {};
}

Result<EmailAccount> GetPrimaryEmailAccount(std::int64_t qvx_user_id) {
  return GetBy<EmailAccount>({{"EmailAccountQvxUserId", qvx_user_id}, {"EmailAccountIsPrimary", 1}});
}

// An empty address means all accounts of the user. A failed query gives an empty list, which the
// caller cannot tell from a user without accounts. Each account costs two further look-ups,
// settings and attachments: three accounts take the first query and six look-ups.
std::vector<EmailAccountWithDetails> GetAllEmailAccountWithDetails(std::int64_t qvx_user_id,
                                                                   const std::string& address) {
  std::string sql = "SELECT * FROM email_account WHERE email_account_qvx_user_id = ?";
  Values args{qvx_user_id};
  if (!address.empty()) {
    sql += " AND email_account_email = ?";
    args.emplace_back(address);
  }
  // Descending puts flag 1 before 0, so the primary account leads; the order of the others is not
  // fixed.
  sql += " ORDER BY email_account_is_primary DESC";
  auto rows = QueryRows<EmailAccount>(sql, args);
  std::vector<EmailAccountWithDetails> out;
  if (!rows) return out;
  for (const auto& a : *rows) {
    EmailAccountWithDetails d;
    d.Id = a.Id;
    d.EmailAccountQvxEmailAccountId = a.EmailAccountQvxEmailAccountId;
    d.EmailAccountEmail = a.EmailAccountEmail;
    d.EmailAccountQvxUserId = a.EmailAccountQvxUserId;
    d.EmailAccountPersonalString = a.EmailAccountPersonalString;
    d.EmailAccountIsPrimary = a.EmailAccountIsPrimary;
    d.EmailAccountEnabled = a.EmailAccountEnabled;
    d.Domain = DomainOf(a.EmailAccountEmail);
    // Without settings these three fields keep the values the record was created with.
    if (auto s = GetEmailSettingsByEmailAccountId(a.Id)) {
      d.IsAuthenticated = s->IsAuthenticated;
      d.OauthServiceProvider = s->OauthServiceProvider;
      d.EmailProvider = s->EmailProvider;
    }
    d.Signature = a.Signature;
    d.ConversationViewEnabled = a.ConversationViewEnabled;
    ListQuery q;
    q.query = {{"EmailAccountId", std::to_string(a.Id)}, {"QvxUserId", std::to_string(qvx_user_id)}};
    q.limit = -1;
    // A failed look-up leaves the attachments empty, and the account is still listed.
    if (auto atts = GetAllSignatureAttachment(q)) d.SignatureAttachments = std::move(*atts);
    d.ComposeEmailFontFamily = OrDefault(a.ComposeEmailFontFamily, kDefaultComposeFont);
    d.MessageListFontSettings = OrDefault(a.MessageListFontSettings, kDefaultListFont);
    d.MessageViewFontSettings = OrDefault(a.MessageViewFontSettings, kDefaultListFont);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::map<std::string, std::string>> GetAllEmailAccountAddressesByQvxId(
    std::int64_t qvx_user_id, const std::optional<std::string>& primary_address) {
  std::vector<std::map<std::string, std::string>> out;
  if (!primary_address) return out;
  if (!primary_address->empty()) {
    out.push_back({{"email_address", *primary_address}, {"domain", DomainOf(*primary_address)}});
  }
  auto rows = QueryRows<EmailAccount>(
      "SELECT * FROM email_account WHERE email_account_qvx_user_id = ? AND email_account_email != ?",
      {qvx_user_id, *primary_address});
  // If the query fails, the list keeps just the primary entry, if one was added.
  if (rows) {
    for (const auto& a : *rows) {
      out.push_back({{"email_address", a.EmailAccountEmail}, {"domain", DomainOf(a.EmailAccountEmail)}});
    }
  }
  return out;
}

}  // namespace qvx::store
