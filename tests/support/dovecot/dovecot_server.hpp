#pragma once
// A private Dovecot for one test program: started from a config in a temporary folder, on
// free ports picked at run time, with a test CA, passwd-file users (alice/alicepw,
// bob/bobpw, carol/carolpw, dave/kDavePassword), an XOAUTH2 token for alice
// ("test-access-token-alice") and the special-use folders Sent, Drafts, Trash and Junk.
// Stopped and removed on destruction (QVX_KEEP_DOVECOT=1 keeps the folder for a look).
#include <memory>
#include <string>

namespace qvx::testing {

// dave's password needs quoting and a literal: a quote, a backslash, a blank, 8-bit text.
inline constexpr const char* kDavePassword = "qu\"o\\te w\xc3\xb6rd";

struct DovecotOptions {
  std::string separator = "/";  // the hierarchy delimiter
  bool special_use = true;      // false: INBOX only, no special-use attributes
  // The personal namespace's prefix: "INBOX." (with separator ".") keeps every folder below
  // the inbox, as Courier and older Cyrus layouts do.
  std::string prefix;
  bool archive = false;         // also an Archive folder with the \Archive attribute
  // Replaces the capabilities offered after login (Dovecot's imap_capability), to stand for
  // a server without MOVE or UIDPLUS; empty keeps Dovecot's own.
  std::string capabilities;

  // Every folder below "INBOX." with "." between levels and no special-use attributes, as
  // Courier, older Cyrus layouts and many providers keep them; `archive` adds an Archive
  // folder marked \Archive.
  static DovecotOptions PersonalPrefix(bool archive) {
    DovecotOptions o;
    o.separator = ".";
    o.special_use = false;
    o.prefix = "INBOX.";
    o.archive = archive;
    return o;
  }
};

class DovecotServer {
 public:
  // Empty with `error` set when Dovecot could not be started.
  static std::unique_ptr<DovecotServer> Start(std::string* error, const DovecotOptions& options = {});
  ~DovecotServer();

  int imap_port() const { return imap_port_; }    // plain text, STARTTLS offered
  int imaps_port() const { return imaps_port_; }  // implicit TLS
  std::string ca_file() const { return root_ + "/ca.pem"; }
  const std::string& root() const { return root_; }
  // The maildir of a user's folder ("INBOX" or a folder name such as "Sent").
  std::string Maildir(const std::string& user, const std::string& folder = "INBOX") const;
  // Writes `count` synthetic messages straight into a user's folder (seen, dated one minute
  // apart from 2023-11-14), faster than any protocol could.
  bool Seed(const std::string& user, const std::string& folder, int count) const;
  std::string Log() const;

 private:
  DovecotServer() = default;
  std::string root_;
  int imap_port_ = 0;
  int imaps_port_ = 0;
  int master_pid_ = 0;
};

}  // namespace qvx::testing
