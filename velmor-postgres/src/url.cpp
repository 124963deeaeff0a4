#include "velmor/postgres/url.h"

#include <cctype>

namespace velmor::postgres {

namespace {

constexpr std::string_view kMask = "***";

bool is_uri(std::string_view url) {
  return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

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

// A span of the URL that holds a password: [begin, end).
struct Span {
  std::size_t begin;
  std::size_t end;
};

// Where the password values of a URI or key=value string lie, in order.
std::vector<Span> password_spans(std::string_view url) {
  std::vector<Span> spans;
  if (is_uri(url)) {
    const std::size_t authority = url.find("://") + 3;
    // libpq ends the user info at the first '@' before any '/'.
    std::size_t p = authority;
    while (p < url.size() && url[p] != '@' && url[p] != '/') ++p;
    if (p < url.size() && url[p] == '@') {
      const std::size_t colon = url.find(':', authority);
      if (colon != std::string_view::npos && colon < p) spans.push_back({colon + 1, p});
    }
    const std::size_t query = url.find('?', authority);
    if (query != std::string_view::npos) {
      std::size_t start = query + 1;
      while (start <= url.size()) {
        std::size_t amp = url.find('&', start);
        if (amp == std::string_view::npos) amp = url.size();
        const std::string_view pair = url.substr(start, amp - start);
        if (pair.starts_with("password=")) spans.push_back({start + 9, amp});
        start = amp + 1;
      }
    }
    return spans;
  }
  // key = value pairs; values may be single-quoted with backslash escapes.
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < url.size() && std::isspace(static_cast<unsigned char>(url[i]))) ++i;
  };
  while (i < url.size()) {
    skip_space();
    const std::size_t key_begin = i;
    while (i < url.size() && url[i] != '=' && !std::isspace(static_cast<unsigned char>(url[i]))) {
      ++i;
    }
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
      if (i > url.size()) i = url.size();
    } else {
      while (i < url.size() && !std::isspace(static_cast<unsigned char>(url[i]))) {
        i += url[i] == '\\' ? 2 : 1;
      }
      if (i > url.size()) i = url.size();
    }
    if (key == "password") spans.push_back({value_begin, i});
  }
  return spans;
}

}  // namespace

std::string mask_url(std::string_view url) {
  std::string out;
  std::size_t at = 0;
  for (const Span& span : password_spans(url)) {
    out.append(url.substr(at, span.begin - at));
    out.append(kMask);
    at = span.end;
  }
  out.append(url.substr(at));
  return out;
}

std::vector<std::string> url_secrets(std::string_view url) {
  std::vector<std::string> secrets;
  for (const Span& span : password_spans(url)) {
    std::string raw(url.substr(span.begin, span.end - span.begin));
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      raw = raw.substr(1, raw.size() - 2);
    }
    if (raw.empty()) continue;
    std::string decoded = is_uri(url) ? percent_decode(raw) : raw;
    if (decoded != raw && !decoded.empty()) secrets.push_back(std::move(decoded));
    secrets.push_back(std::move(raw));
  }
  return secrets;
}

std::string scrub_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    text.replace(at, secret.size(), kMask);
    at += kMask.size();
  }
  return text;
}

}  // namespace velmor::postgres
