/*
 * Parses absolute URL text into a Url along the WHATWG basic parser, writes a Url back out, and
 * masks secrets in URL text before it is shown. parse trims the input, reads the scheme, and
 * splits off an authority for special and "//" URLs. It hands each host to parse_host, which sends
 * it to the IPv6 reader, to the opaque-host encoder, or to IDNA through ICU and then the IPv4
 * reader when the last label is a number. host, is_loopback and to_file_path read the parsed host
 * afterwards, while mask_secrets and mask_query share append_masked_query and never parse. Each
 * function works on its arguments alone.
 */
#include "support/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <vector>

namespace tandemix::url {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only ASCII letters change; bytes of multibyte UTF-8 sequences pass through, so lower-casing a
// host before ICU keeps its UTF-8 intact.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Callers test is_hex first; any other byte would give a meaningless value.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Bytes refused in any host; the opaque host of a non-special URL is checked against this set
// alone.
bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// A domain also refuses every C0 control, "%" and DEL. It is checked after decoding and IDNA, so
// "%41" has already become "A" and passes, while "%25" leaves a "%" and fails.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// C0 control percent-encode set: C0 controls and everything above "~".
std::string percent_encode_c0(std::string_view s) {
  // Upper-case hex digits: byte 0xC3 becomes "%C3", so UTF-8 in an opaque host survives only as
  // escapes.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x1F || c > 0x7E) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ----- IPv6 -----

using Ipv6Address = std::array<std::uint16_t, 8>;

// Reads the eight 16-bit pieces of an unbracketed IPv6 text by the standard's IPv6 parser.
// piece_index is the next piece to fill and compress is where "::" sat. At the end, the pieces
// written after "::" move to the tail, leaving zeros in the gap. For "::1", the leading "::" sets
// compress and piece_index to 1, "1" lands in piece 1, and the final swap moves it to piece 7.
std::optional<Ipv6Address> parse_ipv6_address(std::string_view input) {
  Ipv6Address address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end yields NUL, so look-ahead at p + 1 needs no bounds test.
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  // A leading ":" must begin "::"; a lone one fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (p < input.size()) {
    // Text left after eight pieces makes the address too long.
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" fails.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0, length = 0;
    // At most four hex digits per piece; a fifth digit reaches the checks below and fails.
    while (length < 4 && p < input.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A "." means the digits just read begin an embedded IPv4 tail, so p rewinds over them and
    // they are reread as decimal. The tail needs two free pieces, so it may start no later than
    // piece 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        // Decimal only; a leading zero followed by more digits ("01") fails, as does any octet
        // above 255.
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // Exactly four octets are required, and the tail ends the address.
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      // A ":" after a piece needs more text after it; a trailing single ":" fails.
      ++p;
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // The pieces written after "::" are moved to the end of the array, last one first. For "1::2",
    // compress is 1 and piece_index is 2, so piece 1 swaps with piece 7.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// Returns the bracketed host in the standard's compressed form: lower-case hex without leading
// zeros, and the first longest run of zero pieces as "::".
std::optional<std::string> parse_ipv6(std::string_view input) {
  auto parsed = parse_ipv6_address(input);
  if (!parsed) return std::nullopt;
  const Ipv6Address& address = *parsed;
  // Serialise with the longest run of zero pieces compressed.
  int best_start = -1, best_len = 1;
  // best_len starts at 1, so a lone zero piece is written as "0". The strict ">" keeps the first
  // of equally long runs: [1,0,0,2,0,0,3,4] becomes "1::2:0:0:3:4".
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    // Skips the rest of the compressed run; the first non-zero piece after it clears the flag.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // A run at the start needs both colons; elsewhere the previous piece already wrote one. With
      // pieces 0 to 6 zero and piece 7 one, the result is "[::1]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    // A piece fits in four hex digits, so the eight-byte buffer never truncates.
    std::snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ----- IPv4 -----

std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // Reads one dotted part as the standard's IPv4 number. "0x" or "0X" selects hex, another leading
  // "0" selects octal, and anything else is decimal. "0x7f" gives 127, "010" gives 8, "09" fails,
  // and "0x" or "0" alone gives 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap is above 2^32, so a capped value still fails every limit in parse_ipv4_address, and
    // multiplying it by 16 cannot overflow 64 bits.
    if (value > 0xFFFFFFFFFFULL) value = 0xFFFFFFFFFFULL;  // saturate: only "too big" matters
  }
  return value;
}

// Always returns at least one part: "a..b." gives "a", "", "b", "", and "" gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is dropped, so "127.0.0.1." ends in a number while "." alone does not. "1.."
  // still leaves an empty last part and is judged by the final test only.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  // Beyond all-digit labels, only a well-formed hex label counts, "0x" alone included: "a.0x1f"
  // ends in a number, "a.0x1g" does not.
  return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

// Every part but the last must be at most 255, and the last part fills all remaining bytes. limit
// is 2^(8*(5-n)), so with n = 2 the last part may reach 2^24 - 1. "127.1" gives (127 << 24) + 1,
// which is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4_address(std::string_view host) {
  auto parts = split_dots(host);
  // Only one trailing empty part is dropped, so "1.2.3.4.." still fails.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto ipv4 = parse_ipv4_address(host);
  if (!ipv4) return std::nullopt;
  return std::to_string((*ipv4 >> 24) & 255) + "." + std::to_string((*ipv4 >> 16) & 255) + "." +
         std::to_string((*ipv4 >> 8) & 255) + "." + std::to_string(*ipv4 & 255);
}

// ----- domains -----

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // ASCII text without an "xn--" label skips ICU and is only lower-cased. Non-ASCII text, and text
  // already holding Punycode, goes through UTS #46 so that ICU validates it.
  bool plain_ascii = true;
  for (unsigned char c : domain) plain_ascii = plain_ascii && c < 0x80;
  std::string lowered;
  for (char c : domain) lowered += lower(c);
  bool punycode = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
  if (plain_ascii && !punycode) return lowered;

  UErrorCode status = U_ZERO_ERROR;
  // The converter is opened and closed on each call; its options ask for bidi and CONTEXTJ checks
  // and nontransitional processing.
  UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status);
  if (U_FAILURE(status)) return std::nullopt;
  // A result longer than this buffer makes ICU report a buffer-overflow status, and the call then
  // fails.
  std::vector<char> out(domain.size() * 4 + 64);
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t len =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  if (U_FAILURE(status)) return std::nullopt;
  // CheckHyphens and VerifyDnsLength are off in the URL standard.
  const uint32_t ignored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN |
                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_EMPTY_LABEL |
                           UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // Any processing error outside the ignored set refuses the domain.
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  std::string ascii(out.data(), static_cast<std::size_t>(len));
  // An empty ASCII result is refused, even though empty-label errors are ignored.
  if (ascii.empty()) return std::nullopt;
  return ascii;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (unsigned char c : input)
      if (forbidden_host_code_point(c)) return std::nullopt;
    // Non-special hosts keep their letter case and gain escapes only for controls and non-ASCII
    // bytes.
    return percent_encode_c0(input);
  }
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_code_point(c)) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// An empty key list treats every key as secret.
bool is_secret(std::string_view key, SecretKeys secret_keys) {
  if (secret_keys.empty()) return true;
  for (std::string_view secret : secret_keys)
    if (key == secret) return true;
  return false;
}

// The query's pieces masked into `out`; the query ends at the text's end.
void append_masked_query(std::string& out, std::string_view query, SecretKeys secret_keys) {
  // Pieces end at "&" or "?", and each separator is copied through. With no keys, "a=1&b?c=2"
  // becomes "a=***&***?c=***". A masked piece keeps its key and the first "=", and an empty piece
  // passes unchanged.
  std::size_t start = 0;
  while (true) {
    std::size_t end = query.find_first_of("&?", start);
    std::string_view piece = query.substr(start, end == std::string_view::npos ? end : end - start);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && is_secret(piece.substr(0, eq), secret_keys)) {
      out.append(piece.substr(0, eq + 1)) += "***";
    } else if (eq == std::string_view::npos && !piece.empty() && secret_keys.empty()) {
      out += "***";
    } else {
      out += piece;
    }
    if (end == std::string_view::npos) return;
    out += query[end];
    start = end + 1;
  }
}

}  // namespace

// Other bytes are copied unchanged, and the output never grows, so one reserve of the input size
// is enough.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it, as in "%4" or "%zz", is copied as is.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Refused when the URL could name another machine or its slashes were irregular; a host of "" or
// "localhost" in any case passes. The whole path is decoded, so "%2F" becomes a real "/".
std::optional<std::string> to_file_path(const Url& url) {
  if (url.irregular_slashes || url.port || !url.username.empty() || !url.password.empty())
    return std::nullopt;
  if (url.host && !url.host->empty() && host(url) != "localhost") return std::nullopt;
  if (url.path.empty() || url.path.front() != '/') return std::nullopt;
  return percent_decode(url.path);
}

std::string mask_query(std::string_view query, SecretKeys secret_keys) {
  std::string out;
  out.reserve(query.size());
  append_masked_query(out, query, secret_keys);
  return out;
}

std::string mask_secrets(std::string_view text, SecretKeys secret_keys) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  // A "://" inside the query or the fragment starts no authority of this text.
  if (auto scheme_end = text.find("://"); scheme_end < text.find_first_of("?#")) {
    std::size_t authority = scheme_end + 3;
    std::size_t authority_end = text.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = text.size();
    auto at = text.substr(authority, authority_end - authority).rfind('@');
    if (at != std::string_view::npos) {
      out.append(text.substr(0, authority)) += "***";
      done = authority + at;
    }
  }
  auto question = text.find('?', done);
  auto hash = text.find('#', done);
  // A "#" before any "?" means there is no query, so the rest, fragment included, is copied.
  if (question == std::string_view::npos || (hash != std::string_view::npos && hash < question))
    return out.append(text.substr(done));
  out.append(text.substr(done, question + 1 - done));
  std::size_t query_end = hash == std::string_view::npos ? text.size() : hash;
  append_masked_query(out, text.substr(question + 1, query_end - question - 1), secret_keys);
  return out.append(text.substr(query_end));
}

// A scheme is a letter followed by letters, digits, "+", "-" or "." and then ":". "c:\x" counts as
// one, while "1a:" and "://" do not.
bool starts_with_scheme(std::string_view input) {
  if (input.empty() || !is_alpha(input[0])) return false;
  std::size_t p = 1;
  while (p < input.size() && (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' ||
                              input[p] == '-' || input[p] == '.'))
    ++p;
  return p < input.size() && input[p] == ':';
}

// Lower-casing matters for non-special hosts, whose case the parser keeps; their percent escapes
// stay encoded.
std::string host(const Url& url) {
  if (!url.host) return {};
  std::string_view text = *url.host;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += lower(c);
  return out;
}

// Re-parses the stored host text rather than trusting its spelling. For a bracketed host, the
// first five pieces must be zero. Then [0,0,0,0,0,0,0,1] is ::1, and a sixth piece of 0xffff with
// 127 in the seventh piece's high byte is a mapped 127.x.y.z.
bool is_loopback(const Url& url) {
  if (!url.host || url.irregular_slashes) return false;
  const std::string& text = *url.host;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    auto address = parse_ipv6_address(std::string_view(text).substr(1, text.size() - 2));
    if (!address) return false;
    const auto& a = *address;
    const bool zero_prefix = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0;
    if (zero_prefix && a[5] == 0 && a[6] == 0 && a[7] == 1) return true;  // ::1
    return zero_prefix && a[5] == 0xffff && (a[6] >> 8) == 127;           // ::ffff:127.x.y.z
  }
  const std::string name = host(url);
  if (!name.empty() && ends_in_a_number(name)) {
    auto ipv4 = parse_ipv4_address(name);
    return ipv4 && (*ipv4 >> 24) == 127;
  }
  return name == "localhost";
}

// Joins the stored parts without re-encoding. User-info is written only with a host, and a
// password only when non-empty; a default port was never stored, so it is not written back.
std::string serialize(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // everywhere.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string input;
  for (char c : raw.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  Url url;
  // Scheme.
  if (!starts_with_scheme(input)) return std::nullopt;
  std::size_t p = 0;
  while (p < input.size() && (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' ||
                              input[p] == '-' || input[p] == '.'))
    url.scheme += lower(input[p++]);
  if (p >= input.size() || input[p] != ':') return std::nullopt;
  ++p;
  std::string_view rest = std::string_view(input).substr(p);
  const bool special = is_special_scheme(url.scheme);
  // A backslash counts as a slash only for special schemes.
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  // Fragment and query are cut off first; they never fail.
  auto split_tail = [&url](std::string_view& s) {
    // The fragment is cut first, so a "?" after "#" stays in it: "x?a#b?c" gives the query "a" and
    // the fragment "b?c".
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
      url.fragment = std::string(s.substr(hash + 1));
      s = s.substr(0, hash);
    }
    if (auto q = s.find('?'); q != std::string_view::npos) {
      url.query = std::string(s.substr(q + 1));
      s = s.substr(0, q);
    }
  };

  bool has_authority = false;
  if (url.scheme == "file") {
    // file: needs two slashes for an authority; "file:/x" or "file:x" gets an empty host and keeps
    // the rest as the path.
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      url.irregular_slashes = rest[0] != '/' || rest[1] != '/';
      rest.remove_prefix(2);
      has_authority = true;
    } else {
      url.host = "";
    }
  } else if (special) {
    std::size_t slashes = 0;
    while (!rest.empty() && is_slash(rest.front())) {
      url.irregular_slashes = url.irregular_slashes || rest.front() != '/';
      rest.remove_prefix(1);
      ++slashes;
    }
    url.irregular_slashes = url.irregular_slashes || slashes != 2;
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  } else if (rest.empty() || rest[0] != '/') {
    url.opaque_path = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    if (!rest.empty() && rest.front() == '\\') url.irregular_slashes = true;
    if (url.scheme != "file") {
      if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view creds = authority.substr(0, at);
        authority = authority.substr(at + 1);
        auto colon = creds.find(':');
        url.username = std::string(creds.substr(0, colon));
        if (colon != std::string_view::npos) url.password = std::string(creds.substr(colon + 1));
        if (authority.empty()) return std::nullopt;  // credentials without a host
      }
      // The port follows the last ":" outside brackets.
      std::string_view host_text = authority;
      std::optional<std::string_view> port_text;
      bool in_brackets = false;
      // Brackets shield an IPv6 literal's colons: "[::1]:8080" splits into "[::1]" and "8080".
      for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[')
          in_brackets = true;
        else if (authority[i] == ']')
          in_brackets = false;
        else if (authority[i] == ':' && !in_brackets) {
          host_text = authority.substr(0, i);
          port_text = authority.substr(i + 1);
          break;
        }
      }
      if (host_text.empty()) {
        if (special) return std::nullopt;
        if (port_text || !url.username.empty() || !url.password.empty()) return std::nullopt;
        url.host = "";
      } else {
        auto host = parse_host(host_text, special);
        if (!host) return std::nullopt;
        url.host = std::move(*host);
      }
      if (port_text && !port_text->empty()) {
        std::uint32_t port = 0;
        for (char c : *port_text) {
          if (!is_digit(c)) return std::nullopt;
          port = port * 10 + static_cast<std::uint32_t>(c - '0');
          if (port > 65535) return std::nullopt;
        }
        if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
      }
    } else {
      // file: a host of its own rules; "localhost" means none.
      if (authority.empty()) {
        url.host = "";
      } else {
        // file: hosts get no credential or port handling; an "@" or ":" reaches parse_host, which
        // refuses it.
        auto host = parse_host(authority, true);
        if (!host) return std::nullopt;
        url.host = *host == "localhost" ? "" : std::move(*host);
      }
    }
  }

  // What follows the authority, minus the query and fragment, is stored as the path without
  // normalising, "." and ".." segments included.
  split_tail(rest);
  url.path = std::string(rest);
  return url;
}

}  // namespace tandemix::url
