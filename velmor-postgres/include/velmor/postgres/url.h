#pragma once
// Connection URLs without their secrets: what may be shown in a message or
// repr, and the password text that must be scrubbed from the client's messages.

#include <string>
#include <string_view>
#include <vector>

namespace velmor::postgres {

// The URL with every password replaced by "***": the userinfo password of a
// postgres:// or postgresql:// URL, a password= query parameter, and a
// password= entry of a key=value connection string. Other text is unchanged.
std::string mask_url(std::string_view url);

// The password texts the URL carries: as written and, for a URL,
// percent-decoded. Empty when it carries none.
std::vector<std::string> url_secrets(std::string_view url);

// `text` with every occurrence of `secret` replaced by "***". An empty secret
// leaves the text unchanged.
std::string scrub_secret(std::string text, std::string_view secret);

}  // namespace velmor::postgres
