#include "reading/sender.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/text.hpp"
#include "store/db.hpp"
#include "store/friendship.hpp"
#include "store/qvx_user.hpp"
#include "store/reading_lookups.hpp"

namespace qvx::reading {

namespace {

constexpr const char* kAvatarPath = "/static/assets/images/branded_avatars/";
// Senders from any subdomain of this one (its notification hosts vary) count as it.
constexpr const char* kContainedDomain = "linkedin.com";

}  // namespace

const std::map<std::string, std::string>& BrandedAvatarTable() {
  static const std::map<std::string, std::string> table = {
      {"gmail.com", "gmail.svg"},          {"googlemail.com", "gmail.svg"},
      {"google.com", "google.svg"},        {"accounts.google.com", "google.svg"},
      {"yahoo.com", "yahoo.svg"},          {"ymail.com", "yahoo.svg"},
      {"pinterest.com", "pinterest.svg"},       {"outlook.com", "outlook.svg"},
      {"hotmail.com", "outlook.svg"},      {"live.com", "outlook.svg"},
      {"reddit.com", "reddit.svg"},        {"microsoft.com", "microsoft.svg"},
      {"icloud.com", "icloud.svg"},        {"me.com", "icloud.svg"},
      {"mac.com", "icloud.svg"},           {"apple.com", "apple.svg"},
      {"aol.com", "aol.svg"},              {"protonmail.com", "protonmail.svg"},
      {"proton.me", "protonmail.svg"},     {"zoho.com", "zoho.svg"},
      {"gmx.com", "gmx.svg"},              {"gmx.net", "gmx.svg"},
      {"web.de", "webde.svg"},             {"yandex.com", "yandex.svg"},
      {"yandex.ru", "yandex.svg"},         {"mail.ru", "mailru.svg"},
      {"fastmail.com", "fastmail.svg"},    {"tutanota.com", "tutanota.svg"},
      {"amazon.com", "amazon.svg"},        {"facebookmail.com", "facebook.svg"},
      {"linkedin.com", "linkedin.svg"},    {"twitter.com", "twitter.svg"},
      {"github.com", "github.svg"},        {"paypal.com", "paypal.svg"},
      {"ebay.com", "ebay.svg"},            {"netflix.com", "netflix.svg"},
      {"spotify.com", "spotify.svg"},      {"dropbox.com", "dropbox.svg"},
      {"slack.com", "slack.svg"},          {"mailchimp.com", "mailchimp.svg"},
      {"mcsv.net", "mailchimp.svg"},       {"sendgrid.net", "sendgrid.svg"},
      {"airbnb.com", "airbnb.svg"},        {"uber.com", "uber.svg"},
      {"booking.com", "booking.svg"},      {"instagram.com", "instagram.svg"},
  };
  return table;
}

std::string GetSenderAvatarByDomain(const std::string& address) {
  const auto at = address.find('@');
  if (at == std::string::npos) return "";
  const auto end = address.find('@', at + 1);
  std::string domain = address.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  std::transform(domain.begin(), domain.end(), domain.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (domain.find(kContainedDomain) != std::string::npos) domain = kContainedDomain;
  const auto& table = BrandedAvatarTable();
  auto it = table.find(domain);
  return it == table.end() ? "" : std::string(kAvatarPath) + it->second;
}

std::string FormatQvxEmailSenderAvatarText(const store::QvxEmailData& content) {
  std::string_view name = content.FromPersonalString;
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  auto word_char = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && (std::isalnum(u) || c == '_');
  };
  std::string initials;
  bool in_word = false;
  for (char c : name) {
    const bool w = word_char(c);
    if (w && !in_word) {
      initials += c;
      if (initials.size() == 2) break;
    }
    in_word = w;
  }
  if (!initials.empty()) return initials;
  if (content.FromEmailAddress.empty()) return "";
  // The address's first character, whole even when it takes several bytes.
  return base::MultibyteSubstr(content.FromEmailAddress, 0, 1);
}

namespace {

SenderContact ContactFromRow(const store::QueryResult& r, const store::Values& row) {
  auto text = [&](const char* c) {
    const int i = r.ColumnIndex(c);
    return i < 0 ? std::string() : row[static_cast<std::size_t>(i)].AsText();
  };
  auto num = [&](const char* c) {
    const int i = r.ColumnIndex(c);
    return i < 0 ? std::int64_t{0} : row[static_cast<std::size_t>(i)].AsInt();
  };
  SenderContact c;
  c.Id = num("id");
  c.QvxId = num("qvx_id");
  c.FirstName = text("first_name");
  c.LastName = text("last_name");
  c.PrimaryEmailAddress = text("primary_email_address");
  c.AvatarFileName = text("avatar_file_name");
  c.AvatarUrl = text("avatar_url");
  c.MediumAvatarUrl = text("medium_avatar_url");
  c.QvxUserStatus = text("qvx_user_status");
  c.UserId = num("user_id");
  c.FriendUserId = num("friend_user_id");
  c.ServerFriendUserId = num("server_friend_user_id");
  c.TrustLevel = text("trust_level");
  c.FriendshipStatus = text("friendship_status");
  c.NumMutualContacts = num("num_mutual_contacts");
  return c;
}

}  // namespace

std::map<std::string, SenderContact> GetEmailSendersDetails(std::int64_t user_id,
                                                            const std::vector<std::string>& addresses) {
  std::map<std::string, SenderContact> out;
  std::vector<std::string> wanted;
  std::set<std::string> seen;
  for (const auto& a : addresses) {
    if (!a.empty() && seen.insert(a).second) wanted.push_back(a);
  }
  if (wanted.empty()) return out;
  (void)store::EnsureTable(store::Friendship::Schema().schema());
  (void)store::EnsureTable(store::QvxUser::Schema().schema());
  auto r = store::GetSenderFriendshipRows(user_id, wanted);
  if (!r) return out;
  const int addr = r->ColumnIndex("sender_address");
  for (const auto& row : r->rows) {
    out.try_emplace(row[static_cast<std::size_t>(addr)].AsText(), ContactFromRow(*r, row));
  }
  return out;
}

std::optional<SenderContact> GetEmailSenderDetails(std::int64_t user_id, const std::string& address) {
  auto found = GetEmailSendersDetails(user_id, {address});
  if (found.empty()) return std::nullopt;
  return found.begin()->second;
}

}  // namespace qvx::reading
