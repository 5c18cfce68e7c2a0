// The check of a downloaded update: its minisign signature by the build's
// key, and a trusted comment that names the offered version and no
// pre-release of it.
#include <cctype>

#include "support/encoding.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"
#include "updater/updater_common.hpp"

namespace tandemix::updater::detail {

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A word that marks a pre-release ("rc1", "Beta", "b2", "preview.2",
// "(nightly)", "Release Candidate"): a marker name, in any case, followed by
// nothing or by a non-letter.
bool pre_release_word(std::string_view word) {
  while (!word.empty() && std::ispunct(static_cast<unsigned char>(word.front())))
    word.remove_prefix(1);
  std::size_t letters = 0;
  while (letters < word.size() && std::isalpha(static_cast<unsigned char>(word[letters])))
    ++letters;
  std::string name = lower_ascii(word.substr(0, letters));
  for (const char* marker :
       {"alpha", "beta", "b", "rc", "pre", "preview", "dev", "nightly", "snapshot", "canary",
        "unstable", "insider", "insiders", "experimental", "candidate"})
    if (name == marker) return true;
  // "release candidate": the marker is the second word.
  if (name == "release") {
    std::string_view rest = word.substr(letters);
    std::size_t spaces = 0;
    while (spaces < rest.size() && ascii_space(rest[spaces])) ++spaces;
    if (spaces > 0) return pre_release_word(rest.substr(spaces));
  }
  return false;
}

// The signed comment must carry the offered version as a token of its own,
// so an older signed archive, or a pre-release of the same number
// ("0.7.2-rc.1", "0.7.2 beta", "0.7.2~rc1"), cannot be served under the
// offered version. Only white space may follow the number, and then no
// pre-release word; any other joint (a dash of any script, "~", "/", "+",
// "_", ",") could be read as part of the version. A comment naming the
// number as a pre-release anywhere is refused outright.
bool comment_names_version(std::string_view comment, std::string_view version) {
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  bool named = false;
  for (std::size_t at = comment.find(version); at != std::string_view::npos;
       at = comment.find(version, at + 1)) {
    // Not the tail of a longer number ("10.7.2", "0.0.7.2").
    if (at > 0 && (digit(comment[at - 1]) || comment[at - 1] == '.')) continue;
    std::size_t end = at + version.size();
    if (end == comment.size()) {
      named = true;
      continue;
    }
    if (!ascii_space(comment[end])) {
      // The head of a longer version ("0.7.20", "0.7.2.1", "0.7.2-rc.1",
      // "0.7.2‑rc1") or of a joined word: a pre-release when a marker word
      // follows the joint.
      std::size_t word = end;
      while (word < comment.size() && !std::isalnum(static_cast<unsigned char>(comment[word])) &&
             !ascii_space(comment[word]))
        ++word;
      if (word > end && pre_release_word(comment.substr(word))) return false;
      continue;
    }
    std::size_t word = end;
    while (word < comment.size() && ascii_space(comment[word])) ++word;
    if (pre_release_word(comment.substr(word))) return false;
    named = true;
  }
  return named;
}

}  // namespace

Result<void> verify_archive(const Settings& settings, const Update& update,
                            std::string_view archive) {
  auto key = TRY(minisign::public_key_from_base64(settings.pubkey));
  auto signature = TRY(minisign::signature_from_base64(update.signature));
  TRY(minisign::verify(key, signature, archive));
  if (!comment_names_version(signature.trusted_comment, update.version))
    return fail("The signed comment does not name version " + update.version,
                ErrorKind::kInvalidInput);
  return {};
}

}  // namespace tandemix::updater::detail
