#pragma once
// The Quorvex service's records: what the client sends and what it reads back. Each record
// lists its members once, in declaration order, through Fields(); the JSON encoder and the
// lenient decoder (service/json_codec.hpp) are derived from that list.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace qvx::service {

// An RFC 3339 time in an answer; an absent, null or unreadable member leaves the zero time.
struct ServiceTime {
  std::int64_t Unix = 0;
  bool Set = false;
  bool IsZero() const { return !Set; }
};

// A member kept in whatever JSON form it came, as its JSON text ("" when absent or null).
struct RawJson {
  std::string Text;
};

// ---- transport and token grants ----

// The service's answer to a token grant (password or refresh grant).
struct AccessToken {
  std::string AccessToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;
  std::string RefreshToken;
  std::int64_t CreatedAt = 0;
  template <class F> void Fields(F& f) {
    f("access_token", AccessToken);
    f("token_type", TokenType);
    f("expires_in", ExpiresIn);
    f("refresh_token", RefreshToken);
    f("created_at", CreatedAt);
  }
};

// The service's error body and the error value of most endpoints.
struct CommonError {
  std::string Error;
  std::string ErrorDescription;
  template <class F> void Fields(F& f) {
    f("error", Error);
    f("error_description", ErrorDescription);
  }
};

// The one-time-code answers of the password grant.
inline constexpr const char* kOtpCodeRequired = "otp_code_required";
inline constexpr const char* kInvalidOtpCode = "invalid_otp_code";

// The error body of the token grants.
struct AccessTokenError {
  std::string Error;
  std::string ErrorDescription;
  bool IsOtpError() const;
  template <class F> void Fields(F& f) {
    f("error", Error);
    f("error_description", ErrorDescription);
  }
};

// ---- account, users ----

struct Avatar {
  std::string Default;
  std::string Thumb;
  std::int64_t Small = 0;  // a number, unlike the other sizes
  std::string Medium;
  std::string Original;
  template <class F> void Fields(F& f) {
    f("default", Default);
    f("thumb", Thumb);
    f("small", Small);
    f("medium", Medium);
    f("original", Original);
  }
};

struct TrustStats {
  std::int64_t FullyTrustedBy = 0;
  std::int64_t PartiallyTrusts = 0;
  std::int64_t FullyTrusts = 0;
  template <class F> void Fields(F& f) {
    f("fully_trusted_by", FullyTrustedBy);
    f("partially_trusts", PartiallyTrusts);
    f("fully_trusts", FullyTrusts);
  }
};

// One incoming or outgoing server setting of an address, kept on the service.
struct EmailServer {
  std::int64_t Id = 0;
  std::string Email;
  std::string ServerType;
  std::string Hostname;
  std::string SslLevel;
  std::int64_t Port = 0;
  std::string Username;
  template <class F> void Fields(F& f) {
    f("id", Id);
    f("email", Email);
    f("server_type", ServerType);
    f("hostname", Hostname);
    f("ssl_level", SslLevel);
    f("port", Port);
    f("username", Username);
  }
};

// One mail address registered with a service account.
struct EmailAccount {
  std::int64_t Id = 0;
  bool Primary = false;
  std::string Address;
  std::string Personal;
  std::vector<EmailServer> Email_servers;
  template <class F> void Fields(F& f) {
    f("id", Id);
    f("primary", Primary);
    f("address", Address);
    f("personal", Personal);
    f("email_servers", Email_servers);
  }
};

// One OpenPGP key kept on the service.
struct PgpKey {
  std::int64_t Id = 0;
  bool Active = false;
  std::string KeyType;  // "public" or "private"
  std::string Purpose;  // "email" or "password"
  std::string KeyId;
  std::string Content;  // the armored key
  std::int64_t TimeToLive = 0;
  std::string UploadedAt;
  template <class F> void Fields(F& f) {
    f("id", Id);
    f("active", Active);
    f("key_type", KeyType);
    f("purpose", Purpose);
    f("key_id", KeyId);
    f("content", Content);
    f("time_to_live", TimeToLive);
    f("uploaded_at", UploadedAt);
  }
};

struct SocialMediaSite {
  std::int64_t Id = 0;
  std::string SiteType;  // "linkedin", "twitter"
  std::string ProfileUrl;
  template <class F> void Fields(F& f) {
    f("id", Id);
    f("site_type", SiteType);
    f("profile_url", ProfileUrl);
  }
};

struct SocialMediaSiteRequest {
  std::string SiteType;
  std::string ProfileUrl;
  template <class F> void Fields(F& f) {
    f("site_type", SiteType);
    f("profile_url", ProfileUrl);
  }
};

// A user of the service: the signed-in user or another person known to the service.
struct QvxUser {
  std::int64_t Id = 0;
  bool IsQvxUser = false;  // the "qvx_user" flag
  std::string ServiceId;
  Avatar AvatarUrls;
  std::string FirstName;
  std::string LastName;
  std::string CompanyName;
  std::string Status;
  std::string PrimaryEmailAddress;
  std::vector<EmailAccount> Emails;
  std::string InvitedAt;
  std::string ExpiresAt;
  std::string AcceptedAt;
  std::string BlockedAt;
  std::string RequestedAt;
  std::vector<PgpKey> PgpKeys;
  std::vector<std::vector<QvxUser>> Invites;
  TrustStats Trusted;
  std::string TrustLevel;
  std::vector<QvxUser> MutualContacts;
  std::vector<SocialMediaSite> VerificationLinks;
  bool Otp = false;
  // Not a member of the answer: whether "emails" came as a JSON array (GetAccountInfo sets
  // it), so that a missing or null list is never taken for "no addresses".
  bool EmailsListed = false;

  // "First Last" when either name is set (a missing one leaves its blank), else the
  // primary address.
  std::string FullName() const;

  template <class F> void Fields(F& f) {
    f("id", Id);
    f("qvx_user", IsQvxUser);
    f("service_id", ServiceId);
    f("avatar_urls", AvatarUrls);
    f("first_name", FirstName);
    f("last_name", LastName);
    f("company_name", CompanyName);
    f("status", Status);
    f("primary_email_address", PrimaryEmailAddress);
    f("emails", Emails);
    f("invited_at", InvitedAt);
    f("expires_at", ExpiresAt);
    f("accepted_at", AcceptedAt);
    f("blocked_at", BlockedAt);
    f("requested_at", RequestedAt);
    f("keys", PgpKeys);
    f("invites", Invites);
    f("trusted", Trusted);
    f("trust_level", TrustLevel);
    f("mutual_contacts", MutualContacts);
    f("verification_links", VerificationLinks);
    f("otp", Otp);
  }
};

struct OneTimeToken {
  std::int64_t Id = 0;
  std::string Token;
  template <class F> void Fields(F& f) {
    f("id", Id);
    f("token", Token);
  }
};

struct TwoFAEnableResponse {
  bool OtpEnabled = false;
  template <class F> void Fields(F& f) { f("otp_enabled", OtpEnabled); }
};

struct TwoFAEnableError {
  std::vector<std::string> Errors;
  template <class F> void Fields(F& f) { f("errors", Errors); }
};

struct EmailCheckResponse {
  bool Free = false;  // the address is not taken by a service account
  template <class F> void Fields(F& f) { f("free", Free); }
};

// ---- contacts, invitations, keys ----

// A contact as the service lists it.
struct GenericContact {
  std::int64_t Id = 0;
  bool IsQvxUser = false;
  std::string ServiceId;
  Avatar AvatarUrls;
  std::string FirstName;
  std::string LastName;
  std::string CompanyName;
  std::string Status;  // the relation to the user; "friend" for a confirmed contact
  std::string Email;
  std::vector<EmailAccount> Emails;
  std::string InvitedAt;
  std::string ExpiresAt;
  std::string RequestedAt;
  std::string BlockedAt;
  std::string AcceptedAt;
  std::vector<PgpKey> PgpKeys;
  TrustStats Trusted;
  std::string TrustLevel;
  std::vector<QvxUser> MutualContacts;
  std::vector<SocialMediaSite> VerificationLinks;
  template <class F> void Fields(F& f) {
    f("id", Id);
    f("qvx_user", IsQvxUser);
    f("service_id", ServiceId);
    f("avatar_urls", AvatarUrls);
    f("first_name", FirstName);
    f("last_name", LastName);
    f("company_name", CompanyName);
    f("status", Status);
    f("email", Email);
    f("emails", Emails);
    f("invited_at", InvitedAt);
    f("expires_at", ExpiresAt);
    f("requested_at", RequestedAt);
    f("blocked_at", BlockedAt);
    f("accepted_at", AcceptedAt);
    f("keys", PgpKeys);
    f("trusted", Trusted);
    f("trust_level", TrustLevel);
    f("mutual_contacts", MutualContacts);
    f("verification_links", VerificationLinks);
  }
};

// A person to submit or to invite.
struct Contact {
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string CompanyName;
  template <class F> void Fields(F& f) {
    f("email", Email);
    f("first_name", FirstName);
    f("last_name", LastName);
    f("company_name", CompanyName);
  }
};

struct Contacts {
  std::vector<Contact> Contacts_;
  template <class F> void Fields(F& f) { f("contacts", Contacts_); }
};

struct Invites {
  std::vector<Contact> Invites_;
  template <class F> void Fields(F& f) { f("invites", Invites_); }
};

struct ContactSubmit {
  std::int64_t Submitted = 0;
  template <class F> void Fields(F& f) { f("submitted", Submitted); }
};

struct UpdatePgpKeyRequest {
  std::string Content;
  std::int64_t TimeToLive = 0;
  template <class F> void Fields(F& f) {
    f("content", Content);
    f("time_to_live", TimeToLive);
  }
};

struct UploadPgpKeyRequest {
  std::string KeyType;
  std::string KeyId;
  std::string Content;
  std::string Purpose;
  std::int64_t TimeToLive = 0;
  std::string DeviceId;
  template <class F> void Fields(F& f) {
    f("key_type", KeyType);
    f("key_id", KeyId);
    f("content", Content);
    f("purpose", Purpose);
    f("time_to_live", TimeToLive);
    f("device_id", DeviceId);
  }
};

struct PgpKeyExists {
  bool Exists = false;
  template <class F> void Fields(F& f) { f("exists", Exists); }
};

// ---- provider catalogue ----

struct EmailProviderInstruction {
  std::int64_t Id = 0;
  std::int64_t EmailProviderProviderId = 0;
  std::string DeviceType;
  std::string ServerType;
  std::string Content;
  ServiceTime CreatedAt;
  ServiceTime UpdatedAt;
  template <class F> void Fields(F& f) {
    f("id", Id);
    f("email_provider_provider_id", EmailProviderProviderId);
    f("device_type", DeviceType);
    f("server_type", ServerType);
    f("content", Content);
    f("created_at", CreatedAt);
    f("updated_at", UpdatedAt);
  }
};

struct EmailProviderProvider {
  std::int64_t Id = 0;
  std::string Name;
  bool Popular = false;
  ServiceTime CreatedAt;
  ServiceTime UpdatedAt;
  std::vector<EmailProviderInstruction> Instructions;
  template <class F> void Fields(F& f) {
    f("id", Id);
    f("name", Name);
    f("popular", Popular);
    f("created_at", CreatedAt);
    f("updated_at", UpdatedAt);
    f("instructions", Instructions);
  }
};

struct EmailProviderDomain {
  std::int64_t Id = 0;
  std::int64_t EmailProviderProviderId = 0;
  std::string Name;  // a mail domain
  ServiceTime CreatedAt;
  ServiceTime UpdatedAt;
  template <class F> void Fields(F& f) {
    f("id", Id);
    f("email_provider_provider_id", EmailProviderProviderId);
    f("name", Name);
    f("created_at", CreatedAt);
    f("updated_at", UpdatedAt);
  }
};

struct EmailProviderServer {
  std::int64_t Id = 0;
  std::int64_t EmailProviderProviderId = 0;
  std::string ServerType;
  std::string Host;
  std::int64_t Port = 0;
  std::string SocketType;
  std::string Authentications;
  std::string Usernames;
  ServiceTime CreatedAt;
  ServiceTime UpdatedAt;
  template <class F> void Fields(F& f) {
    f("id", Id);
    f("email_provider_provider_id", EmailProviderProviderId);
    f("server_type", ServerType);
    f("host", Host);
    f("port", Port);
    f("socket_type", SocketType);
    f("authentications", Authentications);
    f("usernames", Usernames);
    f("created_at", CreatedAt);
    f("updated_at", UpdatedAt);
  }
};

struct EmailProvider {
  EmailProviderProvider Provider;
  std::vector<EmailProviderDomain> Domains;
  std::vector<EmailProviderServer> Servers;
  template <class F> void Fields(F& f) {
    f("provider", Provider);
    f("domains", Domains);
    f("servers", Servers);
  }
};

// ---- server records ----

// The service's EmailServer record without its id, as sent.
struct EmailServerRequest {
  std::string Email;
  std::string ServerType;
  std::string Hostname;
  std::string SslLevel;
  std::int64_t Port = 0;
  std::string Username;
  template <class F> void Fields(F& f) {
    f("email", Email);
    f("server_type", ServerType);
    f("hostname", Hostname);
    f("ssl_level", SslLevel);
    f("port", Port);
    f("username", Username);
  }
};

// ---- relayed mail (requests) ----

struct EncryptedEmailRecipient {
  std::string Email;
  std::string Name;
  template <class F> void Fields(F& f) {
    f("email", Email);
    f("name", Name);
  }
};

// The addresses, per role, that the sender counts as verified.
struct EncryptedEmailVerifiedRecipients {
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::vector<std::string> Bcc;
  template <class F> void Fields(F& f) {
    f("to", To);
    f("cc", Cc);
    f("bcc", Bcc);
  }
};

struct EncryptedEmailRecipients {
  std::vector<EncryptedEmailRecipient> To;
  std::vector<EncryptedEmailRecipient> Cc;
  std::vector<EncryptedEmailRecipient> Bcc;
  EncryptedEmailVerifiedRecipients Verified;
  template <class F> void Fields(F& f) {
    f("to", To);
    f("cc", Cc);
    f("bcc", Bcc);
    f("verified", Verified);
  }
};

struct EncryptedEmailAttachment {
  std::string Filename;
  std::string Content;  // the bytes in standard Base64
  std::string Identifier;
  // The attachment's bytes; an error when Content is not valid Base64 (an attachment is
  // never silently emptied).
  base::Result<std::string> Base64DecodedContent() const;
  template <class F> void Fields(F& f) {
    f("filename", Filename);
    f("content", Content);
    f("identifier", Identifier);
  }
};

struct EncryptedEmailMessage {
  std::string Subject;
  std::string Body;
  std::vector<EncryptedEmailAttachment> Attachments;
  template <class F> void Fields(F& f) {
    f("subject", Subject);
    f("body", Body);
    f("attachments", Attachments);
  }
};

// One message for the service to relay.
struct EncryptedEmail {
  std::string From;
  EncryptedEmailRecipients Recipients;
  EncryptedEmailMessage Message;
  std::string Passphrase;
  std::string PassphraseHint;
  std::string ExpirationTime;
  std::string MessageType;  // "passwordless", "encrypted_plus", "symmetric"
  bool HasVerifiedRecipient() const;
  template <class F> void Fields(F& f) {
    f("from", From);
    f("recipients", Recipients);
    f("message", Message);
    f("passphrase", Passphrase);
    f("passphrase_hint", PassphraseHint);
    f("expiration_time", ExpirationTime);
    f("message_type", MessageType);
  }
};

struct EncryptedEmailReplyMessage {
  std::string Subject;
  std::string EncryptedBody;
  std::vector<EncryptedEmailAttachment> EncryptedAttachments;
  template <class F> void Fields(F& f) {
    f("subject", Subject);
    f("encrypted-body", EncryptedBody);
    f("encrypted-attachments", EncryptedAttachments);
  }
};

struct EncryptedEmailReplyToData {
  std::string Type;       // "encrypted-emails"
  std::string SerialNum;  // the service's serial number of the message answered
  template <class F> void Fields(F& f) {
    f("type", Type);
    f("serial_num", SerialNum);
  }
};

struct EncryptedEmailReplyTo {
  EncryptedEmailReplyToData Data;
  template <class F> void Fields(F& f) { f("data", Data); }
};

struct EncryptedEmailRelationShip {
  EncryptedEmailReplyTo ReplyTo;
  template <class F> void Fields(F& f) { f("reply-to", ReplyTo); }
};

// A reply to a relayed message.
struct EncryptedEmailReply {
  std::string From;
  EncryptedEmailRecipients Recipients;
  EncryptedEmailReplyMessage Message;
  EncryptedEmailRelationShip Relationships;
  bool HasVerifiedRecipient() const;
  template <class F> void Fields(F& f) {
    f("from", From);
    f("recipients", Recipients);
    f("message", Message);
    f("relationships", Relationships);
  }
};

// ---- relayed mail (answers) ----

// The answer to an upload.
struct EncryptedEmailSend {
  std::string Subject;
  std::string SerialNum;
  std::int64_t Recipients = 0;  // a count
  std::string Status;
  std::string ExpirationTime;
  bool HasAttachment = false;
  template <class F> void Fields(F& f) {
    f("subject", Subject);
    f("serial_num", SerialNum);
    f("recipients", Recipients);
    f("status", Status);
    f("expiration_time", ExpirationTime);
    f("has_attachment", HasAttachment);
  }
};

struct Mailbox {
  std::string Email;  // the user's address the message is for
  template <class F> void Fields(F& f) { f("email", Email); }
};

struct EncryptedEmailSender {
  std::string Name;
  std::string Email;
  std::string PublicKey;
  template <class F> void Fields(F& f) {
    f("name", Name);
    f("email", Email);
    f("public-key", PublicKey);
  }
};

struct EncryptedEmailRecipientAnswer {
  std::string Name;
  std::string Email;
  std::string Status;
  std::string PublicKey;
  template <class F> void Fields(F& f) {
    f("name", Name);
    f("email", Email);
    f("status", Status);
    f("public-key", PublicKey);
  }
};

struct EncryptedEmailRecipientsAnswer {
  std::vector<EncryptedEmailRecipientAnswer> To;
  std::vector<EncryptedEmailRecipientAnswer> Cc;
  std::vector<EncryptedEmailRecipientAnswer> Bcc;
  template <class F> void Fields(F& f) {
    f("to", To);
    f("cc", Cc);
    f("bcc", Bcc);
  }
};

struct EncryptedEmailListItem {
  std::int64_t Id = 0;
  std::string Subject;
  std::string Status;
  std::string SerialNum;
  std::string TimeSent;
  std::string ExpirationTime;
  bool HasAttachment = false;
  qvx::service::Mailbox Mailbox;
  std::int64_t ImapSynchId = 0;
  EncryptedEmailSender Sender;
  EncryptedEmailRecipientsAnswer Recipients;
  template <class F> void Fields(F& f) {
    f("id", Id);
    f("subject", Subject);
    f("status", Status);
    f("serial_num", SerialNum);
    f("time_sent", TimeSent);
    f("expiration_time", ExpirationTime);
    f("has_attachment", HasAttachment);
    f("mailbox", Mailbox);
    f("imap_synch_id", ImapSynchId);
    f("sender", Sender);
    f("recipients", Recipients);
  }
};

struct EncryptedEmailMessageAnswer {
  std::string Body;
  RawJson Attachment;  // any JSON value, kept as it came
  std::vector<std::string> Attachments;
  std::string PasswordAttachment;
  template <class F> void Fields(F& f) {
    f("body", Body);
    f("attachment", Attachment);
    f("attachments", Attachments);
    f("password_attachment", PasswordAttachment);
  }
};

struct EncryptedEmailDetails {
  std::int64_t Id = 0;
  std::string Subject;
  std::string Status;
  std::string SerialNum;
  ServiceTime TimeSent;
  ServiceTime ExpirationTime;
  bool HasAttachment = false;
  qvx::service::Mailbox Mailbox;
  std::int64_t ImapSynchId = 0;
  EncryptedEmailSender Sender;
  EncryptedEmailRecipientsAnswer Recipients;
  EncryptedEmailMessageAnswer Message;
  template <class F> void Fields(F& f) {
    f("id", Id);
    f("subject", Subject);
    f("status", Status);
    f("serial_num", SerialNum);
    f("time_sent", TimeSent);
    f("expiration_time", ExpirationTime);
    f("has_attachment", HasAttachment);
    f("mailbox", Mailbox);
    f("imap_synch_id", ImapSynchId);
    f("sender", Sender);
    f("recipients", Recipients);
    f("message", Message);
  }
};

// ---- device registration and notification feed ----

// What the device registration sends; "user_id" only when UserId > 0.
struct InstallationRequest {
  std::string DeviceId;
  std::string AppIdentifier;
  std::string AppName;
  std::string AppVersion;
  std::string DeviceType;
  std::string DeviceToken;
  std::string LocaleIdentifier;
  std::string ApiVersion;
  std::string TimeZone;
  std::string Os;
  std::string OsVersion;
  std::int64_t UserId = 0;
};

// The service's record of a device registration.
struct Installation {
  std::int64_t Id = 0;
  std::string DeviceId;
  std::string AppIdentifier;
  std::string AppName;
  std::string AppVersion;
  std::string DeviceType;
  std::string DeviceToken;
  std::string LocaleIdentifier;
  std::string ApiVersion;
  std::int64_t UserId = 0;
  std::string TimeZone;
  std::vector<std::string> Channels;
  template <class F> void Fields(F& f) {
    f("id", Id);
    f("device_id", DeviceId);
    f("app_identifier", AppIdentifier);
    f("app_name", AppName);
    f("app_version", AppVersion);
    f("device_type", DeviceType);
    f("device_token", DeviceToken);
    f("locale_identifier", LocaleIdentifier);
    f("api_version", ApiVersion);
    f("user_id", UserId);
    f("time_zone", TimeZone);
    f("channels", Channels);
  }
};

struct NotificationData {
  std::string NotificationType;
  std::string Name;
  std::int64_t FriendId = 0;
  template <class F> void Fields(F& f) {
    f("type", NotificationType);
    f("name", Name);
    f("friend_id", FriendId);
  }
};

struct Notification {
  std::int64_t Id = 0;
  std::int64_t SenderId = 0;
  std::int64_t ReceiverId = 0;
  std::string Channel;
  std::string Alert;
  std::string Priority;
  NotificationData Data;
  template <class F> void Fields(F& f) {
    f("id", Id);
    f("sender_id", SenderId);
    f("receiver_id", ReceiverId);
    f("channel", Channel);
    f("alert", Alert);
    f("priority", Priority);
    f("data", Data);
  }
};

struct NotificationResponse {
  std::string LastSyncTime;  // the cursor for the next request
  std::vector<Notification> Notifications;
  template <class F> void Fields(F& f) {
    f("last_sync_time", LastSyncTime);
    f("notifications", Notifications);
  }
};

}  // namespace qvx::service
