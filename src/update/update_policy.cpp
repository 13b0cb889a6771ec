/*
 * Allows self-update only for a non-empty directory the real user can write.
 */
#include "update/update_policy.h"

#include <unistd.h>

namespace kv {

bool SelfUpdateAllowed(const std::string& program_dir) {
  return !program_dir.empty() && access(program_dir.c_str(), W_OK) == 0;
}

}  // namespace kv
