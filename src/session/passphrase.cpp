/*
 * Keeps an encrypted copy of the passphrase in a file and, except for "reboot", in the settings
 * row as well, and hands it back while the duration allows. SetPassphraseValue encrypts once,
 * writes the file and then updates the row; GetPassphraseValue reads the file for "reboot" and the
 * row for the other durations. The row's file name is the one link to the file, so a file is
 * removed before its name is cleared or replaced. Changes are made on the caller's row and stored
 * by Save, under PassphraseLock; KeepPassphraseAcrossDurations edits the row alone and leaves
 * saving to its caller.
 */
#include "session/passphrase.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string_view>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "session/locks.hpp"
#include "session/services.hpp"

namespace qvx::session {

namespace log = base::log;

namespace {

// Any duration other than the three words is a number of seconds: the whole text, decimal
// with an optional sign; a number beyond the 64-bit range stands for its end of the range.
// A text that is not a number counts as 0.
std::int64_t Seconds(std::string_view duration) {
  // from_chars accepts a minus but no plus, so the plus is taken off by hand. "+-5" is refused
  // here, as it would otherwise read as -5.
  const bool plus = duration.starts_with('+');
  if (plus) duration.remove_prefix(1);
  if (duration.empty() || (plus && duration.front() == '-')) return 0;
  std::int64_t n = 0;
  const char* end = duration.data() + duration.size();
  const auto [p, ec] = std::from_chars(duration.data(), end, n);
  // An overflowing number still moves `p` past its last digit, so this test can come first: "12x"
  // gives 0, while "99999999999999999999" goes on and becomes the maximum.
  if (p != end) return 0;
  if (ec == std::errc::result_out_of_range) {
    return duration.front() == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return ec == std::errc() ? n : 0;
}

// Shifts eight random bytes into one number, first byte highest, and writes it in decimal. The
// unsigned loop variable keeps bytes above 127 from spreading their sign bit over the number.
std::string RandomNumber() {
  const std::string bytes = base::SecureRandomBytes(8);
  std::uint64_t n = 0;
  for (unsigned char c : bytes) n = (n << 8) | c;
  return std::to_string(n);
}

void RemoveFile(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);  // a file already gone is fine
}

// The file goes first, while its name is still known. This changes the row object only; the caller
// holds the lock and saves.
void Forget(store::AccountSettings& row) {
  RemoveFile(row.PassphraseFileName);
  row.PassphraseFileName.clear();
  row.EncryptedPassphrase.clear();
  row.PassphraseExpiresIn = 0;
}

void Save(const store::AccountSettings& row) {
  if (row.Id <= 0) return;  // not stored yet: the caller saves it
  if (auto st = store::UpdateAccountSettingsById(row); !st) log::Error("account settings update failed", st.error());
}

// A failure is logged and returned as the empty text, which callers cannot tell from having no
// passphrase.
std::string Decrypt(const SecretSeal& seal, const store::AccountSettings& row, const std::string& armored,
                    const char* failure) {
  auto plain = seal.Open(row.QvxAccountId, armored);
  if (!plain) {
    log::Error(failure, plain.error());
    return {};
  }
  return *plain;
}

}  // namespace

// Nothing is decrypted or encrypted again: file and row hold the same encrypted text, so dropping
// or copying it is enough. An unreadable file leaves the row's copy as it is.
void KeepPassphraseAcrossDurations(store::AccountSettings& row, const std::string& old_duration) {
  const std::string& now = row.RememberPassphraseDuration;
  if (now == old_duration || now == store::kRememberNever) return;
  if (now == store::kRememberReboot) {
    row.EncryptedPassphrase.clear();
  } else if (old_duration == store::kRememberReboot && !row.PassphraseFileName.empty()) {
    if (auto content = base::ReadFile(row.PassphraseFileName)) row.EncryptedPassphrase = *content;
  }
}

base::Result<std::string> PassphraseFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return std::string(runtime);
  constexpr const char* kMemory = "/dev/shm";
  struct statfs fs {};
  // The path alone proves nothing, since it could be a plain directory on disk. Only tmpfs is
  // accepted, whose content does not survive a reboot.
  if (::statfs(kMemory, &fs) != 0 || fs.f_type != TMPFS_MAGIC)
    return base::MakeError("no folder in memory for the passphrase file");
  const uid_t uid = ::getuid();
  const std::string dir = base::JoinPath(kMemory, "quorvex-" + std::to_string(uid));
  // An existing folder is the usual case after the first call; whether it can be used is decided
  // by the check that follows.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::MakeError("cannot create " + dir);
  // Anyone may create names there: the folder must be ours, private and no link.
  struct stat st {};
  // lstat looks at the name itself, so a link fails the directory test. The mask 077 refuses any
  // right for group or others: 0700 passes, 0750 does not.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
    return base::MakeError(dir + " is not a private folder of this user");
  return dir;
}

void ForgetRebootPassphrase(std::int64_t qvx_user_id) {
  std::lock_guard lock(PassphraseLock());
  // Read under the lock, so the file name is the one the last SetPassphraseValue stored.
  auto row = store::GetAccountSettingsByQvxUserId(qvx_user_id);
  if (!row || row->RememberPassphraseDuration != store::kRememberReboot || row->PassphraseFileName.empty()) return;
  RemoveFile(row->PassphraseFileName);
  row->PassphraseFileName.clear();
  Save(*row);
}

std::string GetPassphraseValue(store::AccountSettings& row, const SecretSeal& seal, UnixNow clock) {
  log::Info("Passphrase requested");
  const std::string& duration = row.RememberPassphraseDuration;
  if (duration == store::kRememberNever) {
    log::Info("passphrase settings: REMEMBER_PASSPHRASE_NEVER");
    return {};
  }
  if (duration == store::kRememberReboot) {
    log::Info("passphrase settings: REMEMBER_PASSPHRASE_REBOOT");
    if (row.PassphraseFileName.empty()) {
      log::Error("PassphraseFileName is missing in DB.");
      return {};
    }
    auto content = base::ReadFile(row.PassphraseFileName);
    if (!content) {
      log::Error("PassphraseFile read error from tmp file.");
      return {};
    }
    return Decrypt(seal, row, *content, "passphrase decrypt failed from the tmp file: ");
  }
  log::Info("passphrase settings: Time elapsed.");
  const std::int64_t now = clock();
  // The second of the expiry itself still counts as valid: with 4600 stored, the passphrase is
  // returned at 4600 and forgotten at 4601.
  if (duration != store::kRememberForever && row.PassphraseExpiresIn < now) {
    log::Error("this.RememberPassphraseDuration ", duration);
    log::Error("passphrase expired ", now, row.PassphraseExpiresIn);
    // This mutex is not recursive, so Forget and Save must not take it themselves.
    std::lock_guard lock(PassphraseLock());
    Forget(row);  // the file goes too: it holds the same encrypted copy
    Save(row);
    return {};
  }
  return Decrypt(seal, row, row.EncryptedPassphrase, "passphrase decrypt failed: ");
}

void SetPassphraseValue(store::AccountSettings& row, const std::string& passphrase, const SecretSeal& seal,
                        UnixNow clock) {
  log::Info("SetPassphraseValue...");
  std::lock_guard lock(PassphraseLock());
  if (row.RememberPassphraseDuration == store::kRememberNever) {
    Forget(row);
    Save(row);
    return;
  }
  // Tested after "never", so that duration forgets the old passphrase even when the new one is
  // empty.
  if (passphrase.empty()) return;
  auto armored = seal.Seal(row.QvxAccountId, passphrase);
  if (!armored) {
    log::Error("passphrase encryption failed: ", armored.error());
    return;
  }
  auto folder = PassphraseFolder();
  if (!folder) {
    log::Error("passphrase file write failed", folder.error());
    return;
  }
  const std::string path = base::JoinPath(*folder, "passphrase.txt" + RandomNumber());
  if (auto st = base::WriteNewFile(path, *armored); !st) {
    log::Error("passphrase file write failed", st.error());
    return;
  }
  // The old file is removed only after the new one is written under its own random name; a failure
  // before this point leaves the earlier passphrase usable.
  RemoveFile(row.PassphraseFileName);
  row.PassphraseFileName = path;
  // In "reboot" mode the file is the only copy, so the passphrase ends with the reboot.
  row.EncryptedPassphrase = row.RememberPassphraseDuration == store::kRememberReboot ? std::string() : *armored;
  // "reboot" keeps 0, as its reading looks at no expiry. For a number it is the clock plus the
  // seconds: 1000 and "3600" give 4600. "forever" counts as 0 seconds, which does no harm because
  // its expiry is not tested.
  row.PassphraseExpiresIn = 0;
  if (row.RememberPassphraseDuration != store::kRememberReboot) {
    row.PassphraseExpiresIn = base::AddSeconds(clock(), Seconds(row.RememberPassphraseDuration));
  }
  Save(row);
}

}  // namespace qvx::session
