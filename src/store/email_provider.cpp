// GCC 12 reports a false maybe-uninitialized in the mapper's UpdateById at -O2 (the moved
// std::variant inside Value); the code is sound.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "store/email_provider.hpp"

#include "base/log.hpp"

namespace qvx::store {

// The table description is a local static, built on the first call and shared by all later ones.
// The two indexes match the two lookups of a provider, by service id and by name.
const Table<EmailProviderProvider>& EmailProviderProvider::Schema() {
  using S = EmailProviderProvider;
  static const Table<S> table("email_provider_providers", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, Name).Size(128),
      QVX_FIELD(S, ServerId),
      QVX_FIELD(S, CreatedAt).DateTime(),
      QVX_FIELD(S, UpdatedAt).DateTime(),
  }, {Index({"server_id"}), Index({"name"})});
  return table;
}

// Only the name is indexed, the one field a domain is looked up by here. ServerId can be 0 for
// several rows, so it cannot serve to tell domains apart.
const Table<EmailProviderDomain>& EmailProviderDomain::Schema() {
  using S = EmailProviderDomain;
  static const Table<S> table("email_provider_domains", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, Name).Size(128),
      QVX_FIELD(S, ServerId),
      QVX_FIELD(S, EmailProviderProviderServerId),
      QVX_FIELD(S, CreatedAt).DateTime(),
      QVX_FIELD(S, UpdatedAt).DateTime(),
  }, {Index({"name"})});
  return table;
}

// Id is the local row id that links point to, while ServerId is the service's id that
// GetEmailProviderServerByServerId looks for. The two must not be mixed up, as both are plain
// integers.
const Table<EmailProviderServer>& EmailProviderServer::Schema() {
  using S = EmailProviderServer;
  static const Table<S> table("email_provider_servers", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, ServerId),
      QVX_FIELD(S, EmailProviderProviderServerId),
      QVX_FIELD(S, ServerType),
      QVX_FIELD(S, Host),
      QVX_FIELD(S, Port),
      QVX_FIELD(S, SocketType),
      QVX_FIELD(S, Authentications),
      QVX_FIELD(S, Usernames),
      QVX_FIELD(S, CreatedAt).DateTime(),
      QVX_FIELD(S, UpdatedAt).DateTime(),
  }, {Index({"server_id"}), Index({"host"})});
  return table;
}

// Both link columns hold local row ids, so the domain and the server must have been stored, and
// their ids known, before a link row can be filled in.
const Table<EmailProviderServerDomain>& EmailProviderServerDomain::Schema() {
  using S = EmailProviderServerDomain;
  static const Table<S> table("email_provider_servers_domains", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, EmailProviderDomainId),
      QVX_FIELD(S, EmailProviderServerId),
  }, {Index({"email_provider_domain_id"}), Index({"email_provider_server_id"})});
  return table;
}

// The statements further down name this table and its columns in their text, so a renamed field or
// table must be changed there as well.
const Table<EmailProviderInstruction>& EmailProviderInstruction::Schema() {
  using S = EmailProviderInstruction;
  static const Table<S> table("email_provider_instructions", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, ServerId),
      QVX_FIELD(S, EmailProviderProviderServerId),
      QVX_FIELD(S, DeviceType).Size(128),
      QVX_FIELD(S, ServerType).Size(128),
      QVX_FIELD(S, Content).Size(128),
      QVX_FIELD(S, CreatedAt).DateTime(),
      QVX_FIELD(S, UpdatedAt).DateTime(),
  }, {Index({"server_id"}), Index({"email_provider_provider_server_id"})});
  return table;
}

namespace {
// The field is given by its member name as in the schema, such as "ServerId", not by the column
// name server_id that the written-out SQL uses. The name is a plain string, so a misspelt one is
// not caught by the compiler.
template <Entity E>
Result<E> ByField(const char* field, Value value) {
  std::vector<std::pair<std::string, Value>> fields;
  fields.emplace_back(field, std::move(value));
  return GetBy<E>(fields);
}
}  // namespace

Result<std::int64_t> AddEmailProviderProvider(EmailProviderProvider& row) { return Add(row); }
Result<EmailProviderProvider> GetEmailProviderProviderByServerId(std::int64_t server_id) {
  return ByField<EmailProviderProvider>("ServerId", Value(server_id));
}
Result<EmailProviderProvider> GetEmailProviderProviderByName(const std::string& name) {
  return ByField<EmailProviderProvider>("Name", Value(name));
}

Result<std::int64_t> AddEmailProviderDomain(EmailProviderDomain& row) { return Add(row); }
Result<EmailProviderDomain> GetEmailProviderDomainByName(const std::string& name) {
  return ByField<EmailProviderDomain>("Name", Value(name));
}
Status UpdateEmailProviderDomainById(const EmailProviderDomain& row) { return UpdateById(row); }

Result<std::int64_t> AddEmailProviderServer(EmailProviderServer& row) { return Add(row); }
Result<EmailProviderServer> GetEmailProviderServerByServerId(std::int64_t server_id) {
  return ByField<EmailProviderServer>("ServerId", Value(server_id));
}
Result<std::vector<EmailProviderServer>> GetAllEmailProviderServer(const ListQuery& query) {
  return List<EmailProviderServer>(query);
}
// Takes the local id of the domain row, not its ServerId. If domain 7 has links to servers 3 and
// 4, those two server rows come back; a domain without links gives no rows. Only the columns of
// email_provider_servers are selected, since the link table has an id column of its own that would
// clash with the server's. A pair linked twice would yield its server twice, so look for a link
// before adding one.
Result<std::vector<EmailProviderServer>> GetEmailProviderServersOfDomain(std::int64_t domain_id) {
  return QueryRows<EmailProviderServer>(
      "SELECT email_provider_servers.* FROM email_provider_servers INNER JOIN email_provider_servers_domains "
      "ON email_provider_servers_domains.email_provider_server_id = email_provider_servers.id "
      "WHERE email_provider_servers_domains.email_provider_domain_id = ?",
      {Value(domain_id)});
}

// The result is dropped on purpose with the cast. A caller that has to know whether the link is
// there can ask GetEmailProviderServerDomainByDomainIdServerId afterwards.
void AddEmailProviderServerDomain(EmailProviderServerDomain& row) { (void)Add(row); }
// The server id comes first and the domain id second. Both are 64-bit integers, so swapped
// arguments compile and simply look for another pair. Both are local row ids, and both must match.
Result<EmailProviderServerDomain> GetEmailProviderServerDomainByDomainIdServerId(std::int64_t server_id,
                                                                                 std::int64_t domain_id) {
  std::vector<std::pair<std::string, Value>> fields;
  fields.emplace_back("EmailProviderServerId", Value(server_id));
  fields.emplace_back("EmailProviderDomainId", Value(domain_id));
  return GetBy<EmailProviderServerDomain>(fields);
}

Result<std::int64_t> AddEmailProviderInstruction(EmailProviderInstruction& row) { return Add(row); }
Result<EmailProviderInstruction> GetEmailProviderInstructionByServerId(std::int64_t server_id) {
  return ByField<EmailProviderInstruction>("ServerId", Value(server_id));
}
Status UpdateEmailProviderInstructionById(const EmailProviderInstruction& row) { return UpdateById(row); }
// Takes the provider's service id, as stored in the instruction rows, not the local id of the
// provider row. Rows for other device types stay in the table but are left out here.
Result<std::vector<EmailProviderInstruction>> GetWebInstructionsOfProvider(std::int64_t provider_server_id) {
  return QueryRows<EmailProviderInstruction>(
      "SELECT * FROM email_provider_instructions WHERE email_provider_provider_server_id = ? "
      "AND device_type IN ('any', 'web')",
      {Value(provider_server_id)});
}

// Meant to run with the full set of service ids that should survive for this provider, since each
// of its instructions outside that set is removed. Other providers' rows are untouched.
Status DeleteEmailProviderInstructionsByEmailProviderProviderServerId(std::int64_t provider_server_id,
                                                                      const std::vector<std::int64_t>& keep) {
  // Without this return the statement would end in NOT IN (), which protects no row. The call
  // reports success, so it cannot be used to clear a provider's instructions.
  if (keep.empty()) return {};
  // The kept ids are integers, so the list can be written into the statement.
  std::string list;
  // The comma goes before each id but the first, so keeping 5 and 9 gives "5,9" and the statement
  // ends in NOT IN (5,9).
  for (std::int64_t id : keep) {
    if (!list.empty()) list += ",";
    list += std::to_string(id);
  }
  auto done = Exec("DELETE FROM email_provider_instructions WHERE email_provider_provider_server_id = ? AND server_id NOT IN (" +
                       list + ")",
                   {Value(provider_server_id)});
  // The failure is both logged and returned. The number of deleted rows is not passed on, so a
  // call that found nothing to delete looks the same as one that did.
  if (!done) {
    base::log::Error("DeleteEmailProviderInstructionsByEmailProviderProviderServerId:", done.error());
    return done.error();
  }
  return {};
}

}  // namespace qvx::store
