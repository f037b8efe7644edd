// Forwarding header: moved to tessaryn/webservice/credential_token_store.h, where the folder that owns it is. Kept so
// that hosts' includes of this path keep working; the framework includes the new path.
#pragma once

#include "tessaryn/webservice/credential_token_store.h"
