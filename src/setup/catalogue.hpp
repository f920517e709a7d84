#pragma once
// The provider catalogue's behaviour: the default guess of a server, the setup texts of a
// provider, the server-settings lookup for a mail domain (catalogue first, then the service,
// then the guess) and the popular-provider sync.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "service/records.hpp"
#include "store/email_account.hpp"
#include "store/email_provider.hpp"

namespace qvx::setup {

// "incoming"/"imap" (any case): "Incoming", port 993; "outgoing"/"smtp": "Outgoing", port
// 465; host "mail." + domain and "SSL/TLS". Any other kind: an empty server.
store::EmailProviderServer GetDefaultEmailProviderServer(const std::string& kind, const std::string& domain);

// (incoming text, outgoing text) of the provider's "any" and "web" instructions.
std::pair<std::string, std::string> GetInstructionsForWeb(const store::EmailProviderProvider& provider);

// Adds, rewrites and deletes the provider's setup texts to match the service's list; an
// empty list changes nothing.
void SyncEmailProviderInstructions(const store::EmailProviderProvider& provider,
                                   const std::vector<service::EmailProviderInstruction>& instructions);

// One server per side: "incoming" and "outgoing".
using ServerMap = std::map<std::string, store::EmailProviderServer>;
base::Result<ServerMap> GetEmailProviderConfigByQvxApi(const std::string& domain);
// Ordered candidates per side.
struct ServerCandidates {
  std::vector<store::EmailProviderServer> incoming;
  std::vector<store::EmailProviderServer> outgoing;
};
base::Result<ServerCandidates> GetEmailProviderConfigsByQvxApi(const std::string& domain);

// The catalogue's answers from a known domain row alone.
ServerMap GetEmailProviderConfig(const store::EmailProviderDomain& domain);
ServerCandidates GetEmailProviderConfigs(const store::EmailProviderDomain& domain);

// Copies the service's popular providers into the catalogue.
void SyncPopularEmailProviders();
std::vector<std::int64_t> SyncEmailProviderDomains(const std::vector<service::EmailProviderDomain>& domains);
void SyncEmailProviderServers(const std::vector<std::int64_t>& domain_ids,
                              const std::vector<service::EmailProviderServer>& servers);

// The account JSON's provider name and setup texts (store::SetProviderSetupTextsHook).
std::optional<store::ProviderSetupTexts> ProviderSetupTexts(const std::string& provider_name,
                                                            const std::string& address);

}  // namespace qvx::setup
