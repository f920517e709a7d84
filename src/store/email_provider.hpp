#pragma once
// The device's copy of the service's mail-provider catalogue: providers, their mail domains,
// server candidates, the server-domain links and the setup texts shown beside the server
// fields. No row names a user. Rows refer to their provider by the provider's service id;
// links refer to domain and server rows by local id. One row per service id (or domain name)
// is kept by find-then-insert in the setup room, not by a unique index.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/mapper.hpp"

namespace qvx::store {

struct EmailProviderProvider {
  std::int64_t Id = 0;
  std::string Name;
  std::int64_t ServerId = 0;
  std::string CreatedAt;  // RFC 3339
  std::string UpdatedAt;
  static const Table<EmailProviderProvider>& Schema();
};

struct EmailProviderDomain {
  std::int64_t Id = 0;
  std::string Name;
  std::int64_t ServerId = 0;  // 0 for rows stored by a per-domain lookup
  std::int64_t EmailProviderProviderServerId = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  static const Table<EmailProviderDomain>& Schema();
};

struct EmailProviderServer {
  std::int64_t Id = 0;
  std::int64_t ServerId = 0;
  std::int64_t EmailProviderProviderServerId = 0;
  std::string ServerType;  // "imap", "smtp" (stored rows); "Incoming", "Outgoing" (proposals)
  std::string Host;
  std::int64_t Port = 0;
  std::string SocketType;
  std::string Authentications;
  std::string Usernames;
  std::string CreatedAt;
  std::string UpdatedAt;
  static const Table<EmailProviderServer>& Schema();
};

struct EmailProviderServerDomain {
  std::int64_t Id = 0;
  std::int64_t EmailProviderDomainId = 0;
  std::int64_t EmailProviderServerId = 0;
  static const Table<EmailProviderServerDomain>& Schema();
};

struct EmailProviderInstruction {
  std::int64_t Id = 0;
  std::int64_t ServerId = 0;
  std::int64_t EmailProviderProviderServerId = 0;
  std::string DeviceType;
  std::string ServerType;  // "both", "incoming", "outgoing"
  std::string Content;
  std::string CreatedAt;
  std::string UpdatedAt;
  static const Table<EmailProviderInstruction>& Schema();
};

Result<std::int64_t> AddEmailProviderProvider(EmailProviderProvider& row);
Result<EmailProviderProvider> GetEmailProviderProviderByServerId(std::int64_t server_id);
Result<EmailProviderProvider> GetEmailProviderProviderByName(const std::string& name);

Result<std::int64_t> AddEmailProviderDomain(EmailProviderDomain& row);
Result<EmailProviderDomain> GetEmailProviderDomainByName(const std::string& name);
Status UpdateEmailProviderDomainById(const EmailProviderDomain& row);

Result<std::int64_t> AddEmailProviderServer(EmailProviderServer& row);
Result<EmailProviderServer> GetEmailProviderServerByServerId(std::int64_t server_id);
Result<std::vector<EmailProviderServer>> GetAllEmailProviderServer(const ListQuery& query);
// The servers linked to a domain row, in the order the database yields them.
Result<std::vector<EmailProviderServer>> GetEmailProviderServersOfDomain(std::int64_t domain_id);

// A failed link insert is not reported.
void AddEmailProviderServerDomain(EmailProviderServerDomain& row);
Result<EmailProviderServerDomain> GetEmailProviderServerDomainByDomainIdServerId(std::int64_t server_id,
                                                                                 std::int64_t domain_id);

Result<std::int64_t> AddEmailProviderInstruction(EmailProviderInstruction& row);
Result<EmailProviderInstruction> GetEmailProviderInstructionByServerId(std::int64_t server_id);
Status UpdateEmailProviderInstructionById(const EmailProviderInstruction& row);
// The provider's instructions for device types "any" and "web", in the database's order.
Result<std::vector<EmailProviderInstruction>> GetWebInstructionsOfProvider(std::int64_t provider_server_id);
// Deletes the provider's instructions whose service id is not kept; an empty keep-list
// deletes nothing.
Status DeleteEmailProviderInstructionsByEmailProviderProviderServerId(std::int64_t provider_server_id,
                                                                      const std::vector<std::int64_t>& keep);

}  // namespace qvx::store
