#pragma once
// The start-up check of the server's version number (server_version_num).

#include <string_view>

#include "velmor/persistence/errors.h"

namespace velmor::postgres {

// The oldest server release the store's SQL is written for.
inline constexpr unsigned kMinimumServerMajor = 13;

// Accepts the text of server_version_num when it reads as an unsigned 32-bit
// number (an optional "+", then digits) of release 13 or later; otherwise a
// Backend error saying why.
persistence::BackendResult<void> check_server_version(std::string_view text);

}  // namespace velmor::postgres
