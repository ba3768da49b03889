// The signature database the engine matches with, as get_signature_status answers it: its entry
// count (the one count the window shows) and why a database file that is there could not be
// loaded, or null. The last update's record can name another count, or a file since damaged.
#pragma once

#include "api/command_table.h"
#include "signatures/signature_db.h"

namespace korvanel::api {

Json signature_status_json(const signatures::SignatureDb& db);

}  // namespace korvanel::api
