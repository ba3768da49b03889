// The consents a user gives in the restore dialog, for tests that restore over a file on purpose.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "quarantine/quarantine_store.h"

namespace korvanel::quarantine {

// The Critical box ticked, and the file now at the destination (if any) shown and agreed to be
// replaced.
inline RestoreConsent agreed_restore(QuarantineStore& store, std::int64_t id,
                                     const std::optional<std::string>& target) {
  RestoreConsent consent;
  consent.critical = true;
  try {
    consent.replace = store.restore_destination(id, target);
  } catch (const std::exception&) {
    // A destination that cannot be looked at: the restore itself says why.
  }
  return consent;
}

}  // namespace korvanel::quarantine
