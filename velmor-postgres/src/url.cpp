#include "velmor/postgres/url.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "messages.h"

namespace velmor::postgres {

namespace {

constexpr std::string_view kMask = "***";
constexpr std::string_view kSecretKeys[] = {"password", "sslpassword"};

bool is_secret_key(std::string_view key) {
  return std::ranges::find(kSecretKeys, key) != std::ranges::end(kSecretKeys);
}

// The length of the URI prefix the client recognises, or 0 for a key=value
// string. The client compares it exactly: case and leading spaces count.
std::size_t uri_prefix_length(std::string_view url) {
  for (std::string_view prefix : {"postgresql://", "postgres://"}) {
    if (url.starts_with(prefix)) return prefix.size();
  }
  return 0;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Where the user information of a URI ends: just past its "@", or at the
// start of the authority when there is none. The client looks for the "@"
// only up to the first "/", so a password holding "/" is not taken as one.
std::size_t user_info_end(std::string_view url, std::size_t authority) {
  const std::size_t stop = url.find_first_of("@/", authority);
  return stop != std::string_view::npos && url[stop] == '@' ? stop + 1 : authority;
}

// Where the query of a URI starts: at its first "?" outside the brackets of
// an IPv6 host, which the client reads up to the "]" whatever they hold.
std::size_t query_start(std::string_view url, std::size_t from) {
  bool in_brackets = false;
  for (std::size_t i = from; i < url.size(); ++i) {
    if (url[i] == '[') in_brackets = true;
    if (url[i] == ']') in_brackets = false;
    if (url[i] == '?' && !in_brackets) return i;
  }
  return std::string_view::npos;
}

// A span of the URL that holds a secret value: [begin, end).
struct Span {
  std::size_t begin;
  std::size_t end;
};

// Where the secret values of a URI or key=value string lie, in order.
std::vector<Span> secret_spans(std::string_view url) {
  std::vector<Span> spans;
  if (const std::size_t authority = uri_prefix_length(url); authority != 0) {
    const std::size_t info_end = user_info_end(url, authority);
    if (info_end != authority) {
      const std::size_t colon = url.find(':', authority);
      if (colon < info_end - 1) spans.push_back({colon + 1, info_end - 1});
    }
    const std::size_t query = query_start(url, info_end);
    if (query != std::string_view::npos) {
      std::size_t start = query + 1;
      while (start <= url.size()) {
        std::size_t amp = url.find('&', start);
        if (amp == std::string_view::npos) amp = url.size();
        const std::string_view pair = url.substr(start, amp - start);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && is_secret_key(percent_decode(pair.substr(0, eq)))) {
          spans.push_back({start + eq + 1, amp});
        }
        start = amp + 1;
      }
    }
    return spans;
  }
  // key = value pairs; values may be single-quoted with backslash escapes.
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < url.size() && is_space(url[i])) ++i;
  };
  while (i < url.size()) {
    skip_space();
    const std::size_t key_begin = i;
    while (i < url.size() && url[i] != '=' && !is_space(url[i])) ++i;
    const std::string_view key = url.substr(key_begin, i - key_begin);
    skip_space();
    if (i >= url.size() || url[i] != '=') break;
    ++i;
    skip_space();
    const std::size_t value_begin = i;
    if (i < url.size() && url[i] == '\'') {
      ++i;
      while (i < url.size() && url[i] != '\'') i += url[i] == '\\' ? 2 : 1;
      if (i < url.size()) ++i;
    } else {
      while (i < url.size() && !is_space(url[i])) i += url[i] == '\\' ? 2 : 1;
    }
    i = std::min(i, url.size());
    if (is_secret_key(key)) spans.push_back({value_begin, i});
  }
  return spans;
}

using Options = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// True when the text opens like a URI ("word:", or "postgres" in any case)
// that the client does not recognise as one: a misspelt or upper-case scheme,
// a missing colon or slash, or spaces before it. No key=value string the
// client accepts opens so: no keyword holds ":" or begins with "postgres".
bool looks_like_uri(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size() && is_space(url[i])) ++i;
  constexpr std::string_view kStem = "postgres";
  if (url.size() - i >= kStem.size() &&
      std::ranges::equal(url.substr(i, kStem.size()), kStem, [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    return true;
  }
  if (i == url.size() || !std::isalpha(static_cast<unsigned char>(url[i]))) return false;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  return i < url.size() && url[i] == ':';
}

// Why the client refused to parse `url`, from the fixed part of its message;
// its message itself quotes the URL and is not shown.
std::string_view parse_failure_reason(std::string_view url, std::string_view client_text) {
  if (uri_prefix_length(url) == 0 && looks_like_uri(url)) return {};
  struct Known {
    std::string_view opening;
    std::string_view reason;
  };
  static constexpr Known kKnown[] = {
      {"invalid percent-encoded token", messages::kUrlBadPercent},
      {"forbidden value %00", messages::kUrlPercentNul},
      {"invalid URI query parameter", messages::kUrlUnknownOption},
      {"invalid connection option", messages::kUrlUnknownOption},
      {"extra key/value separator", messages::kUrlQueryExtraEquals},
      {"missing key/value separator", messages::kUrlQueryNoEquals},
      {"end of string reached when looking for matching \"]\"", messages::kUrlUnclosedIpv6},
      {"IPv6 host address may not be empty", messages::kUrlEmptyIpv6},
      {"unexpected character", messages::kUrlAfterHost},
      {"missing \"=\" after", messages::kUrlNoEquals},
      {"unterminated quoted string", messages::kUrlUnclosedQuote},
  };
  for (const Known& known : kKnown) {
    if (client_text.starts_with(known.opening)) return known.reason;
  }
  // Another wording (a translated message, another client version).
  return messages::kUrlUnreadable;
}

// A port as the client reads it: spaces, an optional sign, digits, spaces.
bool is_port_number(std::string_view port) {
  std::size_t i = 0;
  while (i < port.size() && is_space(port[i])) ++i;
  if (i < port.size() && (port[i] == '+' || port[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < port.size() && std::isdigit(static_cast<unsigned char>(port[i]))) ++i;
  if (i == digits) return false;
  while (i < port.size() && is_space(port[i])) ++i;
  return i == port.size();
}

// Every entry of a comma-separated port list is empty (the default port) or
// a number. A text port is not refused by the parser, and the connect would
// quote it; it is where a password holding "/" ends up.
bool ports_are_numbers(std::string_view ports) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = ports.find(',', start);
    const std::string_view one = ports.substr(start, comma - start);
    if (!one.empty() && !is_port_number(one)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

void add_secret(std::vector<std::string>& secrets, std::string secret) {
  if (secret.empty() || std::ranges::find(secrets, secret) != secrets.end()) return;
  secrets.push_back(std::move(secret));
}

}  // namespace

std::expected<std::vector<std::string>, std::string> check_url(std::string_view url) {
  // The client reads a C string: past a NUL it would silently drop the rest
  // (a database name, or "?sslmode=require").
  if (url.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(messages::kUrlHoldsNul));
  }
  const std::string text(url);
  char* client_error = nullptr;
  Options options(PQconninfoParse(text.c_str(), &client_error), &PQconninfoFree);
  if (!options) {
    const std::string client_text = client_error != nullptr ? client_error : "";
    PQfreemem(client_error);
    const std::string_view reason = parse_failure_reason(url, client_text);
    if (reason.empty()) return std::unexpected(std::string(messages::kUrlScheme));
    return std::unexpected(messages::url_unparsable(reason));
  }
  const bool uri = uri_prefix_length(url) != 0;
  if (uri) {
    // An "@" past the user information lands in a host name (which the
    // client would try to resolve) or in the database name, taking the
    // password's tail with it.
    const std::size_t info_end = user_info_end(url, uri_prefix_length(url));
    const std::size_t at = url.find('@', info_end);
    if (at != std::string_view::npos && at < query_start(url, info_end)) {
      return std::unexpected(std::string(messages::kUrlStrayAt));
    }
  }
  std::vector<std::string> secrets;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "port" && !ports_are_numbers(option->val)) {
      return std::unexpected(std::string(messages::kUrlPortNotNumber));
    }
    if (is_secret_key(keyword)) add_secret(secrets, option->val);
  }
  // As written too: a repeated query parameter leaves only its last value
  // with the client, and a message may quote the encoded form.
  for (const Span& span : secret_spans(url)) {
    std::string raw(url.substr(span.begin, span.end - span.begin));
    if (!uri && raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      raw = raw.substr(1, raw.size() - 2);
    }
    if (uri) add_secret(secrets, percent_decode(raw));
    add_secret(secrets, std::move(raw));
  }
  std::ranges::stable_sort(
      secrets, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    std::size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
      text.replace(at, secret.size(), kMask);
      at += kMask.size();
    }
  }
  return text;
}

std::string mask_url(std::string_view url) {
  auto secrets = check_url(url);
  if (!secrets) return std::string(kMask);
  std::string out;
  std::size_t at = 0;
  for (const Span& span : secret_spans(url)) {
    out.append(url.substr(at, span.begin - at));
    out.append(kMask);
    at = span.end;
  }
  out.append(url.substr(at));
  // A password's text may stand elsewhere in the URL too.
  return scrub_secrets(std::move(out), *secrets);
}

}  // namespace velmor::postgres
