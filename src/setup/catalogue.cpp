/*
 * Finds the mail servers of a domain and keeps the local provider, domain, server and instruction
 * rows filled from the service. A lookup reads the stored domain row first; an unknown domain goes
 * to the service, whose answer is stored so that the next lookup finds it locally. A side the
 * answer lacks gets a guessed server, but a stored domain without linked servers yields an empty
 * result. The popular-provider sync writes the same tables, domains before servers, because the
 * link rows need the domain ids. Each service call hands its renewed tokens to KeepRenewed before
 * the records are read.
 */
#include "setup/catalogue.hpp"

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "service/mail_api.hpp"
#include "service/signin_tokens.hpp"
#include "setup/internal.hpp"

namespace qvx::setup {
namespace {

// A time the service left unset becomes an empty string, not the text of Unix second 0.
std::string TimeText(const service::ServiceTime& t) { return t.Set ? base::FormatRfc3339(t.Unix) : std::string(); }

// The service's ids go into the two ServerId fields and the row's own Id keeps its default.
// ServerType keeps the service's words "imap" and "smtp", which GetEmailProviderConfig and
// GetEmailProviderConfigs match on later.
store::EmailProviderServer FromService(const service::EmailProviderServer& s) {
  store::EmailProviderServer row;
  row.ServerId = s.Id;
  row.EmailProviderProviderServerId = s.EmailProviderProviderId;
  row.ServerType = s.ServerType;
  row.Host = s.Host;
  row.Port = s.Port;
  row.SocketType = s.SocketType;
  row.Authentications = s.Authentications;
  row.Usernames = s.Usernames;
  row.CreatedAt = TimeText(s.CreatedAt);
  row.UpdatedAt = TimeText(s.UpdatedAt);
  return row;
}

// The provider row of a service record: the stored one, else a new one (a failed insert is
// logged and the caller goes on with the unsaved row).
store::EmailProviderProvider ProviderRow(const service::EmailProviderProvider& p, bool& inserted_or_found) {
  // False is set only by a failed insert. SyncPopularEmailProviders then skips the provider, while
  // AskService goes on with the unsaved row.
  inserted_or_found = true;
  // A stored provider is returned as it is: a name changed at the service is not written over it.
  if (auto found = store::GetEmailProviderProviderByServerId(p.Id)) return *found;
  store::EmailProviderProvider row;
  row.Name = p.Name;
  row.ServerId = p.Id;
  row.CreatedAt = TimeText(p.CreatedAt);
  row.UpdatedAt = TimeText(p.UpdatedAt);
  if (auto added = store::AddEmailProviderProvider(row); !added) {
    log::Error("Provider insertion error: ", added.error());
    inserted_or_found = false;
  }
  return row;
}

// Asks the service for an unknown domain and stores its answer. Both results are filled from
// the service's servers in the answer's order; nullopt when the service had nothing usable.
struct ServiceAnswer {
  std::vector<store::EmailProviderServer> incoming, outgoing;
};
base::Result<std::optional<ServiceAnswer>> AskService(const std::string& domain) {
  int status = 0;
  auto reply = service::GetEmailConfiguration(service::CurrentTokens(), domain, status);
  log::LogApiResponse("success", "GET", "email_configuration/base64(" + domain + ")", "", status);
  // A usable answer comes with status 201. Anything else gives nullopt instead of an error, so the
  // callers go on to guessed servers and no domain row is stored.
  if (status != 201 || !reply.Value) {
    service::KeepRenewed(reply.Renewed);
    return std::optional<ServiceAnswer>();
  }
  service::KeepRenewed(reply.Renewed);
  const service::EmailProvider& answer = *reply.Value;
  // An answer in which no server names its type counts as no answer. It is dropped before the
  // first write, so the domain stays unknown here and the next lookup asks the service again.
  bool typed = false;
  for (const auto& s : answer.Servers) typed = typed || !s.ServerType.empty();
  if (!typed) return std::optional<ServiceAnswer>();

  bool ok = true;
  store::EmailProviderProvider provider = ProviderRow(answer.Provider, ok);
  SyncEmailProviderInstructions(provider, answer.Provider.Instructions);

  // The row gets the provider's service id but no service id of its own; SyncEmailProviderDomains
  // fills that in when the popular list names the same domain.
  store::EmailProviderDomain row;
  row.Name = domain;
  row.EmailProviderProviderServerId = answer.Provider.Id;
  row.CreatedAt = row.UpdatedAt = base::FormatRfc3339(base::NowUnix());
  // The domain must be stored before the loop, since each link row below carries its id.
  auto domain_id = store::AddEmailProviderDomain(row);
  if (!domain_id) {
    log::Error("AddEmailProviderProvider failed. ", domain_id.error());
    return domain_id.error();
  }
  log::Info("AddEmailProviderProvider success. ", *domain_id);

  ServiceAnswer out;
  for (const auto& s : answer.Servers) {
    std::int64_t server_id = 0;
    // A server already stored, for instance through another domain of the same provider, is reused
    // and only gains a link to this domain.
    if (auto found = store::GetEmailProviderServerByServerId(s.Id)) {
      log::Info("GetEmailProviderServerByServerId found", s.Id);
      server_id = found->Id;
    } else {
      log::Info("AddEmailProviderServer found", s.Id);
      store::EmailProviderServer server = FromService(s);
      auto added = store::AddEmailProviderServer(server);
      if (!added) {
        log::Error("AddEmailProviderServer failed. ", added.error());
        return added.error();
      }
      server_id = *added;
    }
    store::EmailProviderServerDomain link;
    link.EmailProviderDomainId = *domain_id;
    link.EmailProviderServerId = server_id;
    store::AddEmailProviderServerDomain(link);
    // The caller gets a renamed copy ("Incoming" or "Outgoing") while the stored row keeps "imap"
    // or "smtp". A server of another type is stored and linked but proposed for neither side.
    store::EmailProviderServer proposal = FromService(s);
    if (s.ServerType == "imap") {
      proposal.ServerType = "Incoming";
      out.incoming.push_back(proposal);
    } else if (s.ServerType == "smtp") {
      proposal.ServerType = "Outgoing";
      out.outgoing.push_back(proposal);
    }
  }
  return std::optional<ServiceAnswer>(std::move(out));
}

// The domain's default server for each side the answer has none for.
void AddMissingDefaults(ServerMap& out, const std::string& domain) {
  // count() tests for a side without creating it; operator[] would insert an empty server.
  if (!out.count("incoming")) out["incoming"] = GetDefaultEmailProviderServer("Incoming", domain);
  if (!out.count("outgoing")) out["outgoing"] = GetDefaultEmailProviderServer("Outgoing", domain);
}
// The guess is added only to an empty side, so it never follows a real candidate as a last resort.
void AddMissingDefaults(ServerCandidates& out, const std::string& domain) {
  if (out.incoming.empty()) out.incoming.push_back(GetDefaultEmailProviderServer("Incoming", domain));
  if (out.outgoing.empty()) out.outgoing.push_back(GetDefaultEmailProviderServer("Outgoing", domain));
}

}  // namespace

// For example "IMAP" with "example.org" is lowered to "imap" and gives mail.example.org, port 993.
// The guess is not stored and names no provider, so its id fields keep their defaults.
store::EmailProviderServer GetDefaultEmailProviderServer(const std::string& kind, const std::string& domain) {
  const std::string k = base::ToLower(kind);
  store::EmailProviderServer s;
  if (k == "incoming" || k == "imap") {
    s.ServerType = "Incoming";
    s.Port = 993;
  } else if (k == "outgoing" || k == "smtp") {
    s.ServerType = "Outgoing";
    s.Port = 465;
  } else {
    return s;
  }
  s.Host = "mail." + domain;
  s.SocketType = "SSL/TLS";
  return s;
}

// The rows are applied in order and a later one replaces an earlier one. A "both" text A followed
// by an "outgoing" text B gives (A, B); in the reverse order the result is (A, A).
std::pair<std::string, std::string> GetInstructionsForWeb(const store::EmailProviderProvider& provider) {
  auto rows = store::GetWebInstructionsOfProvider(provider.ServerId);
  if (!rows) {
    log::Error("instruction fetch error", rows.error());
    return {"", ""};
  }
  std::string incoming, outgoing;
  for (const auto& r : *rows) {
    if (r.ServerType == "both") {
      incoming = outgoing = r.Content;
    } else if (r.ServerType == "incoming") {
      incoming = r.Content;
    } else if (r.ServerType == "outgoing") {
      outgoing = r.Content;
    }
  }
  return {incoming, outgoing};
}

void SyncEmailProviderInstructions(const store::EmailProviderProvider& provider,
                                   const std::vector<service::EmailProviderInstruction>& instructions) {
  // Without this return the delete at the end would run with an empty keep list.
  if (instructions.empty()) return;
  std::vector<std::int64_t> keep;
  for (const auto& i : instructions) {
    // The id is noted before the row is looked up, so updated, unchanged and new texts all escape
    // the final delete.
    keep.push_back(i.Id);
    if (auto found = store::GetEmailProviderInstructionByServerId(i.Id)) {
      // A row is written only when one of these three fields differs. Its stored times are not
      // refreshed.
      if (found->DeviceType != i.DeviceType || found->ServerType != i.ServerType || found->Content != i.Content) {
        found->DeviceType = i.DeviceType;
        found->ServerType = i.ServerType;
        found->Content = i.Content;
        (void)store::UpdateEmailProviderInstructionById(*found);
      }
      continue;
    }
    store::EmailProviderInstruction row;
    row.ServerId = i.Id;
    row.EmailProviderProviderServerId = i.EmailProviderProviderId;
    row.DeviceType = i.DeviceType;
    row.ServerType = i.ServerType;
    row.Content = i.Content;
    row.CreatedAt = TimeText(i.CreatedAt);
    row.UpdatedAt = TimeText(i.UpdatedAt);
    if (auto added = store::AddEmailProviderInstruction(row); !added) {
      log::Error("AddEmailProviderInstruction failed", added.error());
    } else {
      log::Info("AddEmailProviderInstruction success", *added);
    }
  }
  (void)store::DeleteEmailProviderInstructionsByEmailProviderProviderServerId(provider.ServerId, keep);
}

// The last row of each type wins: with imap rows A and B, "incoming" ends as B, where
// GetEmailProviderConfigs keeps both. A failed read and a domain without servers both give an
// empty map, without the default guesses.
ServerMap GetEmailProviderConfig(const store::EmailProviderDomain& domain) {
  ServerMap out;
  auto rows = store::GetEmailProviderServersOfDomain(domain.Id);
  if (!rows || rows->empty()) return out;
  // Each row is taken by value because its type is renamed for the caller; the catalogue itself is
  // not changed.
  for (auto s : *rows) {
    if (s.ServerType == "imap") {
      s.ServerType = "Incoming";
      out["incoming"] = s;
    } else if (s.ServerType == "smtp") {
      s.ServerType = "Outgoing";
      out["outgoing"] = s;
    }
  }
  AddMissingDefaults(out, domain.Name);
  return out;
}

// The rows keep their stored types "imap" and "smtp" here, while an added guess says "Incoming" or
// "Outgoing". A caller can therefore meet both spellings in the candidates.
ServerCandidates GetEmailProviderConfigs(const store::EmailProviderDomain& domain) {
  ServerCandidates out;
  auto rows = store::GetEmailProviderServersOfDomain(domain.Id);
  if (!rows || rows->empty()) return out;
  for (const auto& s : *rows) {
    if (s.ServerType == "imap") out.incoming.push_back(s);
    if (s.ServerType == "smtp") out.outgoing.push_back(s);
  }
  AddMissingDefaults(out, domain.Name);
  return out;
}

base::Result<ServerMap> GetEmailProviderConfigByQvxApi(const std::string& domain_in) {
  log::Info("GetEmailProviderConfigByQvxApi.Exe", domain_in);
  // The lowered name serves both for the lookup and for the row AskService stores, so
  // "Example.org" and "example.org" share one entry.
  const std::string domain = base::ToLower(domain_in);
  if (auto row = store::GetEmailProviderDomainByName(domain)) return GetEmailProviderConfig(*row);
  auto answer = AskService(domain);
  if (!answer) return answer.error();
  ServerMap out;
  // The answer has two levels: the Result carries a storage error, the optional inside it says
  // whether the service had anything usable. Only the first ends the lookup.
  if (*answer) {
    // back() takes the side's last server, the same choice GetEmailProviderConfig makes by
    // overwriting.
    if (!(*answer)->incoming.empty()) out["incoming"] = (*answer)->incoming.back();
    if (!(*answer)->outgoing.empty()) out["outgoing"] = (*answer)->outgoing.back();
  }
  AddMissingDefaults(out, domain);
  return out;
}

base::Result<ServerCandidates> GetEmailProviderConfigsByQvxApi(const std::string& domain_in) {
  log::Info("GetEmailProviderConfigsByQvxApi.Exe", domain_in);
  const std::string domain = base::ToLower(domain_in);
  if (auto row = store::GetEmailProviderDomainByName(domain)) return GetEmailProviderConfigs(*row);
  auto answer = AskService(domain);
  if (!answer) return answer.error();
  ServerCandidates out;
  if (*answer) {
    // The lists keep the service's order, so a caller trying them in turn starts with the
    // service's first server.
    out.incoming = (*answer)->incoming;
    out.outgoing = (*answer)->outgoing;
  }
  AddMissingDefaults(out, domain);
  return out;
}

// Returns the local row ids of the found and the newly added domains, for SyncEmailProviderServers
// to link to. A domain whose insert fails is left out, so the result can be shorter than the
// input.
std::vector<std::int64_t> SyncEmailProviderDomains(const std::vector<service::EmailProviderDomain>& domains) {
  std::vector<std::int64_t> ids;
  for (const auto& d : domains) {
    if (auto found = store::GetEmailProviderDomainByName(d.Name)) {
      ids.push_back(found->Id);
      // This is where a domain first stored by AskService, without a service id, receives one.
      if (found->ServerId != d.Id) {
        found->ServerId = d.Id;
        (void)store::UpdateEmailProviderDomainById(*found);
      }
      continue;
    }
    store::EmailProviderDomain row;
    row.Name = d.Name;
    row.ServerId = d.Id;
    row.EmailProviderProviderServerId = d.EmailProviderProviderId;
    row.CreatedAt = TimeText(d.CreatedAt);
    row.UpdatedAt = TimeText(d.UpdatedAt);
    if (auto added = store::AddEmailProviderDomain(row); !added) {
      log::Error("AddEmailProviderDomain failed", added.error());
    } else {
      ids.push_back(*added);
    }
  }
  return ids;
}

void SyncEmailProviderServers(const std::vector<std::int64_t>& domain_ids,
                              const std::vector<service::EmailProviderServer>& servers) {
  for (const auto& s : servers) {
    if (store::GetEmailProviderServerByServerId(s.Id)) continue;
    store::EmailProviderServer row = FromService(s);
    auto added = store::AddEmailProviderServer(row);
    if (!added) {
      log::Error("AddEmailProviderServer failed", added.error());
      // Without a stored row there is no id to link, so the loop moves on to the next server.
      continue;
    }
    for (std::int64_t domain_id : domain_ids) {
      if (store::GetEmailProviderServerDomainByDomainIdServerId(*added, domain_id)) continue;
      store::EmailProviderServerDomain link;
      link.EmailProviderDomainId = domain_id;
      link.EmailProviderServerId = *added;
      store::AddEmailProviderServerDomain(link);
    }
  }
}

void SyncPopularEmailProviders() {
  log::Info("SyncPopularEmailProviders started");
  int status = 0;
  auto reply = service::GetPopularEmailProviders(service::CurrentTokens(), status);
  service::KeepRenewed(reply.Renewed);
  // The list is expected with status 200, unlike the 201 of a single domain's configuration. Any
  // other outcome leaves the catalogue as it was.
  if (status != 200 || !reply.Value) return;
  for (const auto& record : *reply.Value) {
    bool ok = true;
    store::EmailProviderProvider provider = ProviderRow(record.Provider, ok);
    // Domains, servers and texts refer to the provider, so none are stored for a provider that
    // could not be saved.
    if (!ok) continue;
    const auto ids = SyncEmailProviderDomains(record.Domains);
    SyncEmailProviderServers(ids, record.Servers);
    SyncEmailProviderInstructions(provider, record.Provider.Instructions);
  }
  log::Info("SyncPopularEmailProviders completed");
}

// A given name is looked up directly. Without one the path runs from the address's domain to its
// incoming server, and from that server's provider id to the provider row.
std::optional<store::ProviderSetupTexts> ProviderSetupTexts(const std::string& provider_name,
                                                            const std::string& address) {
  store::EmailProviderProvider provider;
  if (!provider_name.empty()) {
    auto found = store::GetEmailProviderProviderByName(provider_name);
    if (!found) return std::nullopt;
    provider = *found;
  } else {
    // The last '@' separates the domain, since a quoted local part may contain one itself:
    // "a@b"@example.org gives example.org.
    const auto at = address.rfind('@');
    if (at == std::string::npos) return std::nullopt;
    // For a domain not yet stored this asks the service and saves its answer, so building the
    // texts can write to the catalogue.
    auto servers = GetEmailProviderConfigByQvxApi(address.substr(at + 1));
    // The count check is needed because a stored domain without servers gives an empty map, on
    // which at() would throw.
    if (!servers || !servers->count("incoming")) return std::nullopt;
    auto found = store::GetEmailProviderProviderByServerId(servers->at("incoming").EmailProviderProviderServerId);
    if (!found) return std::nullopt;
    provider = *found;
  }
  auto [incoming, outgoing] = GetInstructionsForWeb(provider);
  return store::ProviderSetupTexts{provider.Name, incoming, outgoing};
}

}  // namespace qvx::setup
