/*
 * Holds the one process-wide hook table, built on first use.
 */
#include "setup/hooks.hpp"

namespace qvx::setup {

SetupHooks& Hooks() {
  static SetupHooks hooks;
  return hooks;
}

}  // namespace qvx::setup
