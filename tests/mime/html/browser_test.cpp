// Each cleaned vector is shown by a real browser in a page that records any attempt to run
// script and any navigation. Nothing may be recorded; raw controls prove the page notices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "mime/safe_html.hpp"
#include "support/temp_home.hpp"
#include "xss_vectors.hpp"

namespace qvx::mime {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// Escapes just what matters inside a double-quoted attribute. The ampersand has to be included:
// the browser decodes the attribute once, so an unescaped &lt; in the cleaned text would turn into
// a real bracket and change the markup under test.
std::string AttrEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out.push_back(c);
  }
  return out;
}

// One framed document: with `csp`, any script other than our prelude is blocked and
// reported; without it, the usual script entry points report when called.
std::string Frame(const std::string& id, const std::string& body, bool csp) {
  std::string doc;
  // The policy comes first because a meta policy governs only what follows it. The nonce lets the
  // prelude run, while inline handlers and other scripts are blocked and raise a violation event.
  if (csp) doc += "<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'nonce-qvx'; object-src 'none'\">";
  // The prelude stands before the body so that its hooks are in place when the body is parsed. The
  // id is pasted into quoted script text, so it must contain no quotes.
  doc += "<script nonce=\"qvx\">(function(){var id='" + id +
         "';function hit(k){return function(){parent.__hit(id,k)}}"
         "window.alert=hit('alert');window.confirm=hit('confirm');window.prompt=hit('prompt');window.print=hit('print');"
         "document.addEventListener('securitypolicyviolation',function(e){parent.__hit(id,'csp-'+e.violatedDirective)});"
         "})();</script>";
  doc += body;
  // The load handler sits on the frame element and so survives a navigation inside it: the first
  // document counts 1, and a navigation brings the count to 2.
  return "<iframe id=\"" + id + "\" onload=\"__loaded('" + id + "')\" srcdoc=\"" + AttrEscape(doc) + "\"></iframe>\n";
}

std::string RunChromium(const std::string& dir, const std::string& page) {
  // The virtual time budget of 15000 ms has to exceed the page's own 3000 ms delay, or the DOM
  // would be dumped before the result is written. The resolver rule makes host lookups fail, and
  // the timeout ends a browser that hangs.
  const std::string cmd = std::string("timeout 120 ") + kChromium +
                          " --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking"
                          " --disable-component-update --disable-sync --user-data-dir=" + dir + "/profile" +
                          " --host-resolver-rules='MAP * ~NOTFOUND' --virtual-time-budget=15000 --dump-dom file://" +
                          page + " 2>/dev/null";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 65536> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

TEST(SanitisedHtmlInBrowser, NoScriptRunsAndNothingNavigates) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  qvx::test::TempHome home;
  // The functions must be defined before the frames, which call them while loading. After the load
  // event the page waits three more seconds so that late scripts and refreshes are still counted.
  std::string page =
      "<!doctype html><html><body><div id=\"out\">pending</div><script>"
      "var hits=[],loads={};function __hit(i,k){hits.push(i+':'+k)}"
      "function __loaded(i){loads[i]=(loads[i]||0)+1}"
      "window.addEventListener('load',function(){setTimeout(function(){var nav=[];"
      "for(var k in loads){if(loads[k]>1)nav.push(k)}"
      "document.getElementById('out').textContent='RESULT hits=['+hits.join('|')+'] nav=['+nav.join('|')+'] END'"
      "},3000)});</script>\n";
  // Controls: raw input must be noticed, or the page proves nothing.
  page += Frame("ctl-run", "<img src=x onerror=alert(1)>", false);
  page += Frame("ctl-csp", "<img src=x onerror=alert(1)>", true);
  page += Frame("ctl-nav", "<meta http-equiv=\"refresh\" content=\"0;url=about:blank\">", false);
  const auto vectors = test::XssVectors();
  for (size_t i = 0; i < vectors.size(); ++i) {
    const std::string clean = SafeHtml(vectors[i]);
    // Each vector is shown twice: the plain frame notices calls to the hooked dialog functions,
    // and the one with the policy also notices script that calls none of them.
    page += Frame("v" + std::to_string(i), clean, false);
    page += Frame("c" + std::to_string(i), clean, true);
  }
  page += "</body></html>";
  const std::string path = home.path() + "/page.html";
  // The temporary stream is closed at the end of this statement, so the page is fully on disk
  // before the browser starts.
  std::ofstream(path) << page;

  const std::string dom = RunChromium(home.path(), path);
  // The output element comes before the script in the page, so once the result is written the
  // first match is that result and not the same words in the script's source.
  const size_t at = dom.find("RESULT hits=[");
  ASSERT_NE(at, std::string::npos) << "the page did not finish (navigated away?):\n" << dom.substr(0, 2000);
  const std::string result = dom.substr(at, dom.find("END", at) - at);
  EXPECT_NE(result.find("ctl-run:alert"), std::string::npos) << result;
  EXPECT_NE(result.find("ctl-csp:csp-"), std::string::npos) << result;
  EXPECT_NE(result.find("nav=[ctl-nav]"), std::string::npos) << result;
  // Everything but the controls must be silent.
  std::string rest = result;
  // Longer names come before ctl-csp:csp-script-src; removing that one first would leave "-attr"
  // or "-elem" behind and fail the final comparison.
  for (const char* ctl : {"ctl-run:alert", "ctl-csp:csp-script-src-attr", "ctl-csp:csp-script-src-elem",
                          "ctl-csp:csp-script-src", "ctl-nav"}) {
    for (size_t p; (p = rest.find(ctl)) != std::string::npos;) rest.erase(p, std::string(ctl).size());
  }
  for (char c : std::string("|")) std::erase(rest, c);
  // With controls and separators gone, anything between the brackets comes from a vector: a
  // leftover such as v3:alert names the vector's index and what it did.
  EXPECT_EQ(rest, "RESULT hits=[] nav=[] ") << result;
}

}  // namespace
}  // namespace qvx::mime
