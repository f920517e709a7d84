/*
 * Loads one settings row, sends its incoming and then its outgoing server to the service, and
 * writes back whichever record ids are new. An id of 0 means not yet registered and leads to a
 * POST; any other id leads to a PUT on that record. Both calls share one token pair, replaced in
 * place when a reply brings a renewed one, so the incoming call must finish before the outgoing
 * one starts.
 */
#include "setup/email_server_registration.hpp"

#include "base/log.hpp"
#include "service/json_codec.hpp"
#include "service/mail_api.hpp"
#include "store/email_settings.hpp"

namespace qvx::setup {
namespace {

// One direction of the settings row, held as references into the caller's copy, which must outlive
// it. record_id is writable: Register puts a new id straight into that copy, where the column
// update picks it up.
struct Side {
  const std::string& server_type;
  const std::string& hostname;
  const std::string& ssl_level;
  std::int64_t port;
  const std::string& username;
  std::int64_t& record_id;
};

// Runs after each service call before its status is judged, so a renewed pair is kept even when
// the registration itself fails. Without a callback the pair is still used for the next call, just
// not stored.
void TakeRenewed(const std::optional<service::AccessToken>& renewed, service::TokenPair& tokens,
                 const StoreRenewedTokens& store_renewed) {
  if (!renewed) return;
  tokens.Access = renewed->AccessToken;
  tokens.Refresh = renewed->RefreshToken;
  if (store_renewed) store_renewed(*renewed);
}

// Returns whether a new record id was obtained.
bool Register(const Side& side, const std::string& address, service::TokenPair& tokens,
              const StoreRenewedTokens& store_renewed) {
  int status = 0;
  // An update yields no new id, so this branch returns false even on success: the result tells the
  // caller which id column to write, not whether the call worked.
  if (side.record_id != 0) {
    auto r = service::UpdateEmailServer(tokens, side.record_id, address, side.server_type, side.hostname,
                                        side.ssl_level, side.port, side.username, status);
    TakeRenewed(r.Renewed, tokens, store_renewed);
    base::log::LogApiResponse(status == 204 ? "success" : "error", "PUT",
                              "/email_servers/" + std::to_string(side.record_id), "", status);
    return false;
  }
  auto r = service::AddEmailServer(tokens, address, side.server_type, side.hostname, side.ssl_level, side.port,
                                   side.username, status);
  TakeRenewed(r.Renewed, tokens, store_renewed);
  // A 201 without a decoded record is logged as an error, because there is no id to keep.
  if (status == 201 && r.Value) {
    side.record_id = r.Value->Id;
    base::log::LogApiResponse("success", "POST", "/email_servers", service::ToJson(*r.Value).dump(), status);
    return side.record_id != 0;
  }
  base::log::LogApiResponse("error", "POST", "/email_servers",
                            r.Error ? service::ToJson(*r.Error).dump() : std::string(), status);
  return false;
}

}  // namespace

void SetEmailSettingsIncomingOutgoingId(std::int64_t settings_id, const std::string& address,
                                        service::TokenPair tokens, const StoreRenewedTokens& store_renewed) {
  auto row = store::GetEmailSettingsById(settings_id);
  if (!row) return;
  store::EmailSettings s = *row;
  const bool incoming = Register({s.IncomingServerType, s.IncomingServerHost, s.IncomingSecurityType,
                                  s.IncomingServerPort, s.IncomingUsername, s.QvxIncomingId},
                                 address, tokens, store_renewed);
  const bool outgoing = Register({s.OutgoingServerType, s.OutgoingServerHost, s.OutgoingSecurityType,
                                  s.OutgoingServerPort, s.OutgoingUsername, s.QvxOutgoingId},
                                 address, tokens, store_renewed);
  // Only the new record ids are written: the two service calls take a while, and the failed
  // login count or the OAuth tokens that a connection stored meanwhile must stay.
  base::Status saved;
  if (incoming && outgoing) {
    saved = store::UpdateColumnsById(s, {"QvxIncomingId", "QvxOutgoingId"});
  } else if (incoming) {
    saved = store::UpdateColumnsById(s, {"QvxIncomingId"});
  } else if (outgoing) {
    saved = store::UpdateColumnsById(s, {"QvxOutgoingId"});
  }
  if (!saved) base::log::Error("SetEmailSettingsIncomingOutgoingId", "record ids not stored", saved.error());
}

}  // namespace qvx::setup
