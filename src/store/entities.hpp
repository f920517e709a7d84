#pragma once
// The store's tables, registered in one place so that start-up's schema sync and the
// template database see every one of them regardless of which code has run.

namespace qvx::store {

void RegisterStoreEntities();

}  // namespace qvx::store
