/*
 * Finds the key pair for an S3 store and strips secrets from text. ResolveCredentials takes a
 * complete given pair or falls back to CredentialsFromEnvironment. Redact works on a copy in two
 * passes: first the known secret values wherever they stand, then whatever follows certain header
 * and query markers, which also catches signatures it was never told about.
 */
#include "fleet/credentials.h"

#include <strings.h>
#include <cstdlib>

namespace hv::fleet {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void ReplaceAll(std::string* text, std::string_view secret) {
  // An empty secret would match at every position, so the loop would insert text without end.
  if (secret.empty()) return;
  size_t at = 0;
  while ((at = text->find(secret, at)) != std::string::npos) {
    text->replace(at, secret.size(), kRedacted);
    // Going on behind the inserted text keeps a secret such as "red", itself part of "[redacted]",
    // from matching again forever.
    at += kRedacted.size();
  }
}

bool IsEndOfValue(char c) { return c == '\r' || c == '\n' || c == '&' || c == '"' || c == '\''; }

// Replaces the value after every (case-insensitive) occurrence of marker up to the end of
// the line, an '&', a quote or, when stop_at_comma, a ',' or a space.
void RedactAfter(std::string* text, std::string_view marker, bool stop_at_comma) {
  size_t at = 0;
  // The bound keeps the comparison inside the text, since a match needs marker.size() characters
  // from at.
  while (at + marker.size() <= text->size()) {
    if (strncasecmp(text->data() + at, marker.data(), marker.size()) != 0) {
      ++at;
      continue;
    }
    size_t start = at + marker.size();
    size_t end = start;
    while (end < text->size() && !IsEndOfValue((*text)[end]) &&
           !(stop_at_comma && ((*text)[end] == ',' || (*text)[end] == ' '))) {
      ++end;
    }
    text->replace(start, end - start, kRedacted);
    at = start + kRedacted.size();
  }
}

}  // namespace

std::optional<Credentials> CredentialsFromEnvironment() {
  Credentials c;
  c.access_key = Env("AWS_ACCESS_KEY_ID");
  c.secret_key = Env("AWS_SECRET_ACCESS_KEY");
  c.session_token = Env("AWS_SESSION_TOKEN");
  if (c.access_key.empty() || c.secret_key.empty()) return std::nullopt;
  return c;
}

std::optional<Credentials> ResolveCredentials(const Credentials& given, std::string* why) {
  // A half-given pair fails instead of being completed from the environment, so keys of two
  // sources never mix.
  if (!given.access_key.empty() || !given.secret_key.empty()) {
    if (given.access_key.empty() || given.secret_key.empty()) {
      *why = given.access_key.empty() ? "a secret key is given without its access key"
                                      : "an access key is given without its secret key";
      return std::nullopt;
    }
    return given;
  }
  std::optional<Credentials> env = CredentialsFromEnvironment();
  if (!env) {
    *why =
        "no S3 credentials: give an access key and a secret key, or set AWS_ACCESS_KEY_ID and "
        "AWS_SECRET_ACCESS_KEY";
  }
  return env;
}

std::string Redact(std::string_view text, const Credentials& credentials) {
  std::string out(text);
  ReplaceAll(&out, credentials.secret_key);
  ReplaceAll(&out, credentials.session_token);
  RedactAfter(&out, "Authorization: ", false);
  RedactAfter(&out, "X-Amz-Security-Token: ", false);
  RedactAfter(&out, "X-Amz-Security-Token=", false);
  RedactAfter(&out, "X-Amz-Signature=", false);
  // Commas end this value: "Signature=0011aa,SignedHeaders=host" becomes
  // "Signature=[redacted],SignedHeaders=host".
  RedactAfter(&out, "Signature=", true);
  return out;
}

}  // namespace hv::fleet
