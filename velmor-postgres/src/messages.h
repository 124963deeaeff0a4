#pragma once
// User-visible texts of the PostgreSQL store that are its own (the client's
// and the server's texts are passed on as they come).
//
// Immutable: share freely across threads.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::postgres::messages {

// Refusals of a connection URL, made before anything connects. None of them
// repeats any text of the URL, which may hold a password.
inline constexpr std::string_view kUrlHoldsNul = "invalid connection URL: it holds a NUL character";
inline constexpr std::string_view kUrlScheme =
    "invalid connection URL: it must begin with \"postgresql://\" or \"postgres://\", in lower "
    "case and with nothing before it";
inline constexpr std::string_view kUrlStrayAt =
    "invalid connection URL: it holds an \"@\" after the user name and password (write an \"@\" "
    "or \"/\" of a password as %40 or %2F)";
inline constexpr std::string_view kUrlPortNotNumber =
    "invalid connection URL: a port is not a number";
// Why the client could not parse a URL, in its own words but without the
// parts it quotes from the URL.
inline constexpr std::string_view kUrlBadPercent =
    "a \"%\" is not followed by two hexadecimal digits (write \"%\" itself as %25)";
inline constexpr std::string_view kUrlPercentNul = "it holds %00";
inline constexpr std::string_view kUrlUnknownOption = "it names an option the client does not know";
inline constexpr std::string_view kUrlQueryExtraEquals = "a query parameter holds a second \"=\"";
inline constexpr std::string_view kUrlQueryNoEquals = "a query parameter has no \"=\"";
inline constexpr std::string_view kUrlUnclosedIpv6 = "an IPv6 address has no closing \"]\"";
inline constexpr std::string_view kUrlEmptyIpv6 = "an IPv6 address is empty";
inline constexpr std::string_view kUrlAfterHost =
    "an IPv6 address is followed by an unexpected character";
inline constexpr std::string_view kUrlNoEquals =
    "a word is not written keyword=value (quote a value that holds spaces)";
inline constexpr std::string_view kUrlUnclosedQuote = "a quoted value has no closing quote";
inline constexpr std::string_view kUrlUnreadable = "the PostgreSQL client cannot parse it";

// A claim renewal that gave up at its caller's deadline before it was sent
// (the server not answering is told in the client's own words).
inline constexpr std::string_view kRenewalTurnTimedOut =
    "claim renewal gave up at its deadline: the renewal before it held the renewal session until "
    "then";
inline constexpr std::string_view kRenewalTooLate =
    "claim renewal gave up: its deadline passed before the renewal could be sent";

// A call on a session that a process this one was forked from opened.
inline constexpr std::string_view kSessionOfAnotherProcess =
    "the session belongs to the process this one was forked from: a forked process opens its own";

inline std::string url_unparsable(std::string_view reason) {
  return "invalid connection URL: " + std::string(reason);
}

// A count with its thousands grouped by commas, as the refusals below show
// their sizes: "1,234,567,890".
inline std::string grouped(std::size_t count) {
  const std::string digits = std::to_string(count);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// A checkpoint refused before it was sent, its document being `size` bytes
// long where the store takes at most `limit`; `step` names the node (a task,
// a branch, a signal wait, a delay) whose output it would have recorded,
// when it records one.
inline std::string checkpoint_too_large(std::size_t size, std::size_t limit,
                                        std::optional<std::string_view> step = std::nullopt) {
  std::string what = "the checkpoint";
  if (step) what += " that records the output of \"" + std::string(*step) + "\"";
  return what + " is " + grouped(size) + " bytes, more than the " + grouped(limit) +
         " bytes PostgreSQL can store and read back";
}

// An event refused before it was sent, its payload being `size` bytes long
// where a checkpoint takes at most `limit`.
inline std::string payload_too_large(std::size_t size, std::size_t limit) {
  return "the signal's payload is " + grouped(size) + " bytes, more than the " + grouped(limit) +
         " bytes PostgreSQL can store and read back in a checkpoint";
}

}  // namespace velmor::postgres::messages
