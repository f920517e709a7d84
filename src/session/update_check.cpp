#include "session/update_check.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include <pugixml.hpp>

#include "base/config.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "net/http_client.hpp"
#include "session/answers.hpp"
#include "store/current_signin.hpp"
#include "store/notification.hpp"

namespace qvx::session {

namespace log = base::log;

namespace {

// Start-up waits for the check, so the whole exchange is bounded.
constexpr std::chrono::seconds kFeedTimeout{10};
constexpr std::size_t kFeedBodyCap = 1 << 20;
constexpr std::int64_t kRecheckAfter = 86400;

// Start-up, the daily check, a re-check and the sign-in's follow-up may work on the version
// row at once: each read-change-write of it, and an announcement with its mark, happen under
// this lock, so a release is announced once.
std::mutex g_row_mu;

bool IsAlnumOrDash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool IsNumeric(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dot-separated identifiers of letters, digits and "-"; none may be empty.
std::optional<std::vector<std::string>> Identifiers(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!IsAlnumOrDash(c)) return std::nullopt;
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

struct FeedEntry {
  ReleaseVersion version;
  std::string type;
  std::string path;
};

// Only http on loopback may skip TLS: the feed comes from outside otherwise.
bool LoopbackHttp(const std::string& url) {
  for (const char* prefix : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                             "http://[::1]:", "http://[::1]/"}) {
    if (url.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The format is our own HTML; the two versions come from the feed and are escaped as they go
// in (the version grammar admits no markup today, but the field is shown as HTML).
std::string FormatContent(std::string format, const std::string& first, const std::string& second) {
  std::size_t from = 0;
  for (const std::string* value : {&first, &second}) {
    const auto at = format.find("%s", from);
    if (at == std::string::npos) break;
    const std::string text = base::HtmlText(*value);
    format.replace(at, 2, text);
    from = at + text.size();
  }
  return format;
}

}  // namespace

std::optional<ReleaseVersion> ReleaseVersion::Parse(std::string_view text) {
  ReleaseVersion v;
  std::size_t i = 0;
  if (!text.empty() && text[0] == 'v') i = 1;
  while (true) {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t k = start; k < i; ++k) {
      if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(text[k] - '0');
    }
    v.segments.push_back(n);
    if (i + 1 < text.size() && text[i] == '.' && text[i + 1] >= '0' && text[i + 1] <= '9') {
      ++i;
      continue;
    }
    break;
  }
  std::string_view rest = text.substr(i);
  const auto plus = rest.find('+');
  std::string_view pre = rest.substr(0, plus);
  if (plus != std::string_view::npos) {
    auto meta = Identifiers(rest.substr(plus + 1));
    if (!meta) return std::nullopt;
    v.metadata = std::string(rest.substr(plus + 1));
  }
  if (!pre.empty() && pre[0] == '-') pre.remove_prefix(1);
  else if (!pre.empty() && pre[0] == '.') return std::nullopt;
  if (!pre.empty() || (rest.size() > 0 && rest[0] == '-')) {
    auto ids = Identifiers(pre);
    if (!ids) return std::nullopt;
    v.prerelease = std::move(*ids);
  }
  return v;
}

std::string ReleaseVersion::Normalised() const {
  std::string out;
  const std::size_t count = std::max<std::size_t>(3, segments.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '.';
    out += std::to_string(i < segments.size() ? segments[i] : 0);
  }
  for (std::size_t i = 0; i < prerelease.size(); ++i) out += (i ? "." : "-") + prerelease[i];
  if (!metadata.empty()) out += "+" + metadata;
  return out;
}

int CompareVersions(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (a.Normalised() == b.Normalised()) return 0;
  const std::size_t count = std::max(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t x = i < a.segments.size() ? a.segments[i] : 0;
    const std::uint64_t y = i < b.segments.size() ? b.segments[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  // Ranks of one identifier position: numeric < exhausted < text.
  auto rank = [](const std::vector<std::string>& ids, std::size_t i) {
    if (i >= ids.size()) return 1;
    return IsNumeric(ids[i]) ? 0 : 2;
  };
  const std::size_t n = std::max(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int ra = rank(a.prerelease, i), rb = rank(b.prerelease, i);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra == 1) continue;
    const int c = a.prerelease[i].compare(b.prerelease[i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

namespace {

// Adds and marks the new-version notification (below).
std::optional<store::QvxNotification> AnnounceLocked(std::int64_t qvx_user_id);

// The version row, made on first use and told the running version.
base::Result<store::Version> CurrentRow() {
  const auto& config = base::Config();
  std::lock_guard lock(g_row_mu);
  store::Version row;
  if (auto first = store::GetFirstVersion()) {
    row = *first;
    if (row.AppVersion != config.Version) {
      row.AppVersion = config.Version;
      if (auto st = store::UpdateVersionById(row); !st) return st.error();
    }
  } else if (first.error().IsNotFound()) {
    row.AppVersion = config.Version;
    row.LatestVersion = config.Version;
    if (auto id = store::AddVersion(row); !id) return id.error();
  } else {
    return first.error();
  }
  return row;
}

// The feed's text, fetched within the exchange's bounds.
base::Result<std::string> FetchFeed() {
  net::HttpRequest request;
  request.url = base::Config().CheckForUpdateUrl;
  request.timeout = kFeedTimeout;
  request.max_body_bytes = kFeedBodyCap;
  request.https_only = !LoopbackHttp(request.url);
  auto answer = net::Perform(request);
  if (!answer) {
    log::Warning("Http error", answer.error().message);
    return answer.error();
  }
  if (answer->status != 200) return base::MakeError("Could not found the info");
  return std::move(answer->body);
}

// The feed read into `doc`; its root must be "updates".
base::Status ParseFeed(const std::string& body, pugi::xml_document& doc) {
  const auto parsed = doc.load_buffer(body.data(), body.size());
  std::string parse_error;
  if (!parsed) parse_error = parsed.description();
  else if (std::string_view(doc.document_element().name()) != "updates") parse_error = "the root element is not updates";
  if (!parse_error.empty()) {
    std::fprintf(stderr, "error: %s\n", parse_error.c_str());
    return base::MakeError(parse_error);
  }
  return {};
}

// The feed's releases that matter: the newest above the running version, and the highest.
struct FeedChoice {
  std::optional<FeedEntry> newest_above, highest;
};

FeedChoice ChooseReleases(const pugi::xml_document& doc, const ReleaseVersion& current) {
  FeedChoice choice;
  for (auto update : doc.document_element().children("update")) {
    auto version = ReleaseVersion::Parse(update.attribute("version").value());
    auto path = update.child("path");
    if (!version || !path) continue;
    FeedEntry entry{*version, update.attribute("type").value(), path.attribute("URL").value()};
    if (CompareVersions(entry.version, choice.newest_above ? choice.newest_above->version : current) > 0) {
      choice.newest_above = entry;
    }
    if (!choice.highest || CompareVersions(entry.version, choice.highest->version) > 0) choice.highest = entry;
  }
  return choice;
}

// Writes a release into the version row; the caller holds g_row_mu. The same release stays
// announced: notified belongs to latest_version.
base::Status RecordRelease(store::Version& row, const FeedEntry& entry, bool available,
                           const std::string& previous_latest, std::int64_t now) {
  const std::string latest = entry.version.Normalised();
  const std::int64_t notified = latest == previous_latest ? row.Notified : 0;
  row.AppVersion = base::Config().Version;
  row.LatestVersion = latest;
  row.LatestVersionType = entry.type;
  row.LatestVersionPath = entry.path;
  row.LastChecked = now;
  row.Notified = notified;
  row.UpdateAvailable = available;
  return store::UpdateVersionById(row);
}

}  // namespace

base::Result<store::Version> CheckForUpdate(bool force, const UpdateCheck& check) {
  auto current_row = CurrentRow();
  if (!current_row) return current_row.error();
  store::Version row = *current_row;

  if (!force && check.now() - row.LastChecked <= kRecheckAfter) {
    log::Warning("Already Checked.");
    return base::MakeError("Already Checked.");
  }
  auto body = FetchFeed();
  if (!body) return body.error();
  pugi::xml_document doc;
  if (auto st = ParseFeed(*body, doc); !st) return st.error();

  const auto current = ReleaseVersion::Parse(row.AppVersion);
  if (!current) return base::MakeError("the running version does not parse: " + row.AppVersion);
  const FeedChoice choice = ChooseReleases(doc, *current);

  // The feed took its time: the row is read again under the lock, and what another check or
  // an announcement wrote meanwhile is kept.
  std::unique_lock lock(g_row_mu);
  if (auto fresh = store::GetFirstVersion()) {
    row = *fresh;
  } else {
    return fresh.error();
  }
  const std::string previous_latest = row.LatestVersion;
  if (choice.newest_above) {
    log::Warning("!latestVersion.Equal(v1)");
    if (auto st = RecordRelease(row, *choice.newest_above, true, previous_latest, check.now()); !st) return st.error();
    const std::int64_t user = store::CurrentQvxUserId();
    std::optional<store::QvxNotification> note;
    if (user >= 1 && previous_latest != row.LatestVersion) note = AnnounceLocked(user);
    auto recorded = store::GetFirstVersion();
    lock.unlock();
    if (note) check.announce(*note);
    return recorded;
  }
  log::Warning("no update available!");
  if (force && choice.highest) {
    if (auto st = RecordRelease(row, *choice.highest, false, previous_latest, check.now()); !st) return st.error();
  }
  row.UpdateAvailable = false;
  return row;
}

namespace {

// Adds and marks the notification; the caller holds g_row_mu and pushes what comes back once
// it has let go of the lock.
std::optional<store::QvxNotification> AnnounceLocked(std::int64_t qvx_user_id) {
  auto found = store::GetFirstVersion();
  if (!found) return std::nullopt;
  store::Version row = *found;
  if (row.Notified == 1) {
    log::Info("Already Notified", row.Id);
    return std::nullopt;
  }
  const auto app = ReleaseVersion::Parse(row.AppVersion);
  const auto latest = ReleaseVersion::Parse(row.LatestVersion);
  if (!app || !latest || CompareVersions(*app, *latest) >= 0) return std::nullopt;
  const auto& config = base::Config();
  nlohmann::ordered_json params;
  params["event"] = store::ToJson(row);
  params["qvxUserId"] = qvx_user_id;
  store::QvxNotification note;
  note.Title = config.NewVersionAvailableHeader;
  note.Content = FormatContent(config.NewVersionAvailableContent, row.AppVersion, row.LatestVersion);
  note.NotificationType = "version_check";
  note.ResourceType = "Version";
  note.ResourceId = row.Id;
  note.Params = params.dump();
  note.QvxUserId = qvx_user_id;
  note.Status = 0;
  note.Icon = config.VersionUpdateIcon;
  note.Action = "/settings/about";
  if (auto id = store::AddQvxNotification(note); !id) {
    log::Error("version notification insert failed", id.error().message);
    return std::nullopt;
  }
  row.Notified = 1;
  if (auto st = store::UpdateVersionById(row); !st) log::Error("version row update failed", st.error().message);
  return note;
}

}  // namespace

void InsertVersionUpdateNotification(std::int64_t qvx_user_id, const UpdateCheck& check) {
  std::optional<store::QvxNotification> note;
  {
    std::lock_guard lock(g_row_mu);
    note = AnnounceLocked(qvx_user_id);
  }
  if (note) check.announce(*note);
}

void VersionGetAll(web::Request&, web::Response& response) {
  auto row = store::GetFirstVersion();
  if (!row) return response.Send(404, "", "");
  SendOrdered(response, 200, store::ToJson(*row));
}

void VersionRecheck(const UpdateCheck& check, web::Request&, web::Response& response) {
  auto row = CheckForUpdate(true, check);
  if (!row) return SendOrdered(response, 200, nullptr);
  SendOrdered(response, 200, store::ToJson(*row));
}

}  // namespace qvx::session
