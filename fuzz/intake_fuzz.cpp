// A received message through the intake: parse, header mapping, part files, and the same
// message read as a decrypted payload. Files go to a private folder and are removed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "sync/intake.hpp"

namespace {

const std::string& MailDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qvx-fuzz-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) std::abort();
    setenv("HOME", made, 1);
    setenv("TMPDIR", made, 1);
    qvx::base::SetRuntimeKey("qvx_mail_dir", std::string(made) + "/mail");
    return std::string(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const std::string& root = MailDir();
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto parsed = qvx::sync::ReadEnvelopeWithRetry(raw);
  if (parsed) {
    const auto record = qvx::sync::NewQvxEmailDataWithEmailHeader(1, 1, *parsed, "fuzz");
    const auto parts = qvx::sync::ProcessEmailParts(*parsed, "FUZZ", record.Identifier, "[fuzz]");
    for (const auto& a : parts.Attachments) {
      // Every stored part stays inside the mail folder.
      if (a.AttachmentPath.rfind(root + "/mail/FUZZ/attachment/", 0) != 0) std::abort();
    }
  }
  qvx::sync::QvxEmailParts decrypted;
  (void)qvx::sync::ExtractNestedMailPartsByParser(decrypted, raw);
  for (const auto& a : decrypted.Attachments) std::filesystem::remove(a.AttachmentPath);
  std::error_code ec;
  std::filesystem::remove_all(root + "/mail/FUZZ", ec);
  return 0;
}
