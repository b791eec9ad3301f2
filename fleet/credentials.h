// The keys an S3 store is reached with, where they come from, and the one helper that keeps
// them out of every message: anything the store reports (errors, traces) passes Redact first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hv::fleet {

struct Credentials {
  std::string access_key;     // the key id: not secret, but named in messages only as given
  std::string secret_key;     // never in any message
  std::string session_token;  // temporary credentials only; never in any message
};

// The keys of the environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (both non-empty),
// and AWS_SESSION_TOKEN if set. nullopt when either key is missing.
std::optional<Credentials> CredentialsFromEnvironment();

// The keys given (both non-empty) or else those of the environment; nullopt with *why when
// there are none or only half of a pair is given.
std::optional<Credentials> ResolveCredentials(const Credentials& given, std::string* why);

// text with every secret of credentials (secret key, session token) replaced by
// "[redacted]", and with any signature or authorisation value, in the forms a request or a
// trace writes them (Authorization: ..., Signature=..., X-Amz-Signature=...,
// X-Amz-Security-Token: ...), replaced likewise.
std::string Redact(std::string_view text, const Credentials& credentials);

}  // namespace hv::fleet
