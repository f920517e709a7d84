#pragma once
// The entry page at "/": the interface's configuration file filled in for the address the
// browser used, escaped, and placed into the page template with four more values.
#include <map>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "web/http.hpp"

namespace qvx::session {

// Where the installation files lie: "static", "views" and "conf" (and "swagger", served in
// run mode "dev" only).
struct InstallPaths {
  std::string static_dir;
  std::string views_dir;
  std::string conf_dir;
  std::string swagger_dir;
};
// Beside the executable, or for the "MacApp" build in "Resources" of the executable's
// folder's parent.
InstallPaths DefaultInstallPaths();
void SetInstallPaths(InstallPaths paths);
InstallPaths GetInstallPaths();

// Query-component escaping: letters, digits and "-_.~" stay, a blank becomes "+", every
// other byte "%XX" with upper-case hexadecimal digits.
std::string EscapeQueryComponent(std::string_view text);

// Steps 2 to 4: placeholders filled for the request's Host, the whole text escaped, and an
// empty "scope" member given Google's full-mail scope.
std::string FillEmberConf(std::string conf_text, std::string_view host, const base::Configuration& config);

// Puts each value into "{{.Name}}" of the template, HTML-escaped.
std::string RenderTemplate(std::string_view template_text, const std::map<std::string, std::string>& values);

// MainController: GET answers the page; every other method 405.
void MainController(web::Request& request, web::Response& response);

}  // namespace qvx::session
