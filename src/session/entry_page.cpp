/*
 * Serves the interface's start page. MainController takes the folders from GetInstallPaths, reads
 * ember.json and index.tpl, has FillEmberConf put the host and client ids into the configuration,
 * and has RenderTemplate place the result in the page. The install paths are shared state behind a
 * mutex, either set by SetInstallPaths or worked out on first use.
 */
#include "session/entry_page.hpp"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace qvx::session {

namespace {

std::mutex g_paths_mu;  // guards g_paths
InstallPaths g_paths;
// Also accessed under g_paths_mu; it tells paths that were set from the empty initial value.
bool g_paths_set = false;

constexpr std::string_view kGoogleMailScope = "https://mail.google.com/";

}  // namespace

InstallPaths DefaultInstallPaths() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the executable's link cannot be read, the current directory serves as the base.
  std::filesystem::path base = ec ? std::filesystem::current_path(ec) : exe.parent_path();
  // For /a/bin/app the static folder is /a/bin/static, and in this build /a/Resources/static.
  if (base::GetRuntimeKey("BuildMode") == "MacApp") base = base.parent_path() / "Resources";
  return InstallPaths{(base / "static").string(), (base / "views").string(), (base / "conf").string(),
                      (base / "swagger").string()};
}

void SetInstallPaths(InstallPaths paths) {
  std::lock_guard lock(g_paths_mu);
  g_paths = std::move(paths);
  g_paths_set = true;
}

// Returns a copy, so callers use the paths without holding the lock. A later SetInstallPaths still
// replaces defaults worked out here.
InstallPaths GetInstallPaths() {
  std::lock_guard lock(g_paths_mu);
  if (!g_paths_set) {
    g_paths = DefaultInstallPaths();
    g_paths_set = true;
  }
  return g_paths;
}

std::string EscapeQueryComponent(std::string_view text) { return base::QueryEscape(text); }

std::string FillEmberConf(std::string conf, std::string_view host, const base::Configuration& config) {
  const std::string h(host);
  const auto& o = config.Oauth;
  const std::pair<std::string_view, std::string> replacements[] = {
      {"{{api_endpoint}}", "http://" + h},
      {"oauth_callback_url", "http://" + h},
      {"{{api_endpoint_host}}", h},
      {"{{google_client_id}}", o.Google.ClientId},
      {"{{microsoft_client_id}}", o.Microsoft.ClientId},
      {"{{twitter_client_id}}", o.Twitter.ConsumerKey},
      {"{{linkedin_client_id}}", o.Linkedin.ClientId},
      {"{{facebook_app_id}}", o.Facebook.AppId},
      {"{{yahoo_client_id}}", o.Yahoo.ClientId},
      {"{{yahoo_redirect_uri}}", o.Yahoo.AuthorizedCallbackUrl},
      {"{{aol_client_id}}", o.Aol.ClientId},
      {"{{aol_redirect_uri}}", o.Aol.AuthorizedCallbackUrl},
      {"{{email_per_page}}", std::to_string(config.EmailPerPage)},
  };
  // The closing braces belong to the search text, so {{api_endpoint}} does not match inside
  // {{api_endpoint_host}}.
  for (const auto& [from, to] : replacements) conf = base::ReplaceAll(std::move(conf), from, to);
  std::string escaped = EscapeQueryComponent(conf);
  // The search text is the escaped form of "scope":"", so it matches only when the file has no
  // blank after the colon. The replacement is escaped too, because the whole text already is.
  return base::ReplaceAll(std::move(escaped), "%22scope%22%3A%22%22",
                          EscapeQueryComponent("\"scope\":\"" + std::string(kGoogleMailScope) + "\""));
}

std::string RenderTemplate(std::string_view template_text, const std::map<std::string, std::string>& values) {
  std::string out(template_text);
  // A placeholder without an entry in values stays in the output as it stands.
  for (const auto& [name, value] : values) out = base::ReplaceAll(std::move(out), "{{." + name + "}}", base::HtmlEscape(value));
  return out;
}

void MainController(web::Request& request, web::Response& response) {
  if (request.method != "GET") {
    response.SendText(405, "Method Not Allowed");
    return;
  }
  const InstallPaths paths = GetInstallPaths();
  const auto& config = base::Config();
  const std::string host = request.Header("Host");
  // A missing ember.json only yields an empty configuration, whereas a missing page template
  // throws below.
  std::string conf = base::ReadFile(base::JoinPath(paths.conf_dir, "ember.json")).value_or("");
  auto page = base::ReadFile(base::JoinPath(paths.views_dir, "index.tpl"));
  if (!page) throw std::runtime_error("cannot read the page template: " + page.error().message);
  std::string commit = base::GetRuntimeKey("CommitId");
  const std::map<std::string, std::string> values = {
      {"Website", "http://" + host},
      {"Email", ""},
      {"version", config.Version},
      {"EmberConf", FillEmberConf(std::move(conf), host, config)},
      {"CommitId", commit.empty() ? config.Version : commit},
  };
  response.SetHeader("Cache-Control", "no-cache, no-store");
  response.SetHeader("Pragma", "no-cache");
  response.SetHeader("Expires", "Mon, 01 Jan 1990 00:00:00 GMT");
  response.Send(200, "text/html; charset=utf-8", RenderTemplate(*page, values));
}

}  // namespace qvx::session
