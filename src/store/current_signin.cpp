/*
 * Holds the process's current sign-in as a shared pointer to a const record, together with a
 * generation number, both under one mutex. Writers never edit the published record: they build a
 * copy and swap the pointer, so a reader keeps a consistent snapshot for as long as it holds it.
 * SetLocked decides whether a record continues the current sign-in or starts a new one, and a new
 * one raises the generation. Database look-ups and updates run outside the mutex.
 */
#include "store/current_signin.hpp"

#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace qvx::store {

namespace {

std::mutex g_mu;  // guards g_current and g_generation
std::shared_ptr<const OauthAccessToken> g_current;
std::uint64_t g_generation = 1;

// Both must match: a record with the same id but another client token counts as a different
// sign-in.
bool SameSignin(const OauthAccessToken& a, const OauthAccessToken& b) {
  return a.Id == b.Id && a.ClientToken == b.ClientToken;
}

// g_mu held.
void SetLocked(const OauthAccessToken& record) {
  // The generation stays the same here, so copies cached under it remain acceptable to
  // RestoreCurrentOauthAccessToken.
  if (g_current && SameSignin(*g_current, record)) {
    auto copy = std::make_shared<OauthAccessToken>(record);
    copy->ServerToken = g_current->ServerToken;
    copy->ServerRefreshToken = g_current->ServerRefreshToken;
    g_current = std::move(copy);
    return;
  }
  g_current = std::make_shared<const OauthAccessToken>(record);
  // The count starts at 1, so a first sign-in makes it 2 and clearing that makes it 3; a copy
  // cached with 2 is refused from then on.
  ++g_generation;
}

}  // namespace

CurrentSignin GetCurrentSignin() {
  std::lock_guard lock(g_mu);
  return {g_current, g_generation};
}

std::shared_ptr<const OauthAccessToken> CurrentOauthAccessToken() {
  std::lock_guard lock(g_mu);
  return g_current;
}

std::int64_t CurrentQvxUserId() {
  auto t = CurrentOauthAccessToken();
  return t ? t->ResourceOwnerId : 0;
}

void SetCurrentOauthAccessToken(const OauthAccessToken& record) {
  std::lock_guard lock(g_mu);
  SetLocked(record);
}

bool RestoreCurrentOauthAccessToken(const OauthAccessToken& record, std::uint64_t generation) {
  std::lock_guard lock(g_mu);
  // Checked under the same lock that SetLocked runs under, so a logout cannot slip in between the
  // check and the replacement.
  if (generation != g_generation || !g_current || !SameSignin(*g_current, record)) return false;
  SetLocked(record);
  return true;
}

void ClearOauthAccessToken() {
  std::lock_guard lock(g_mu);
  g_current.reset();
  ++g_generation;
}

bool EnsureCurrentOauthAccessToken() {
  if (CurrentOauthAccessToken()) return true;
  ListQuery q;
  q.limit = 1;
  auto rows = GetAllOauthAccessToken(q);
  if (!rows || rows->empty()) return false;
  // The row was read without the lock, so another thread may have signed in meanwhile; its sign-in
  // wins over the stored row.
  std::lock_guard lock(g_mu);
  if (!g_current) SetLocked(rows->front());
  return true;
}

std::optional<std::string> BearerToken(std::string_view authorization) {
  auto parts = base::Split(authorization, " ");
  if (parts.size() != 2 || base::ToLower(parts[0]) != "bearer") return std::nullopt;
  return parts[1];
}

bool CheckOauthAccessToken(std::string_view authorization) {
  auto token = BearerToken(authorization);
  if (!token || token->empty()) return false;
  auto row = GetOauthAccessTokenByClientToken(*token);
  if (!row || !row->ValidAt(base::NowUnix())) return false;
  // The row may hold an older service token pair than memory does; for the same sign-in, SetLocked
  // keeps the one in memory.
  SetCurrentOauthAccessToken(*row);
  return true;
}

void UpdateQvxAPIAccessToken(std::string_view access_token, std::string_view refresh_token) {
  std::int64_t user_id = 0;
  {
    std::lock_guard lock(g_mu);
    if (!g_current) return;
    // One replacement: no reader sees the new access token with the old refresh token.
    auto copy = std::make_shared<OauthAccessToken>(*g_current);
    copy->ServerToken = std::string(access_token);
    copy->ServerRefreshToken = std::string(refresh_token);
    g_current = std::move(copy);
    user_id = g_current->ResourceOwnerId;
  }
  // From here on the lock is free, so readers do not wait for the database. If the look-up or the
  // update fails, the failure is only logged and the renewed pair stays in memory alone.
  auto row = GetOauthAccessTokenByQvxUserId(user_id);
  if (!row) {
    base::log::Info("GetOauthAccessTokenByQvxUserId failed", user_id, row.error());
    return;
  }
  row->ServerToken = std::string(access_token);
  row->ServerRefreshToken = std::string(refresh_token);
  if (auto s = UpdateOauthAccessTokenById(*row); !s) {
    base::log::Error("UpdateOauthAccessTokenById failed", user_id, s.error());
  }
}

}  // namespace qvx::store
