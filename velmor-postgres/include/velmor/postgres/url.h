#pragma once
// Connection URLs and their secrets: the check a URL passes before anything
// connects, the credentials to scrub from the client's messages, and the form
// of a URL that may be shown.
//
// The client (libpq) repeats in its error texts whatever it was given: the
// whole text of a URL it cannot parse, and the values of a URL it misreads
// (a password holding "/" or "@" ends up as a port, a host name or a database
// name). So a URL is first read the way the client reads it; one it cannot
// read, or would misread, is refused with a reason of our own that repeats
// none of its text, and the credentials it can read are scrubbed from every
// later message.
//
// Immutable: share freely across threads (free functions, no state).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::postgres {

// Reads `url` (a postgresql:// or postgres:// URI, or a key=value connection
// string) as the client will, and returns the secret texts to keep out of
// messages: each password and sslpassword as the client takes it and as it
// is written, longest first. Refuses, with a reason that holds none of the
// URL's text, a URL that holds a NUL character, that the client cannot parse,
// that holds an "@" past its user information (a password with an unescaped
// "/" or "@"), or whose port is not a number.
std::expected<std::vector<std::string>, std::string> check_url(std::string_view url);

// `text` with every occurrence of each secret replaced by "***". Requires:
// `secrets` longest first (as check_url gives them), so that no part of a
// longer secret is left behind by a shorter one inside it.
std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets);

// The URL with every password replaced by "***": the user information
// password of a URI, a password= or sslpassword= query parameter, and a
// password or sslpassword entry of a key=value string. A URL that check_url
// refuses is shown as "***" alone.
std::string mask_url(std::string_view url);

}  // namespace velmor::postgres
